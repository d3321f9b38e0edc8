/*
 * Runs two TCP listeners as coroutines: the first checks a name and password and answers with the
 * BOS address and a cookie, the second redeems that cookie and carries the session that follows.
 * The shared State links the two, and coroutines keep it alive through their own shared_ptr. A BOS
 * connection has a reading coroutine that passes frames to the hub and a writing one that sends
 * what the hub queued. Losing the socket ends both, and the reader then leaves the hub and saves
 * unsent messages as mail. Flags and queues have no locks, so the coroutines must stay on one
 * network thread.
 */
#include "oscar_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <deque>

#include "bos_requests.h"
#include "listener.h"
#include "names.h"
#include "oscar_frames.h"
#include "passwords.h"
#include "workers.h"

namespace bwl {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
// Awaited operations return their error code as a value instead of throwing, so a dropped
// connection is an ordinary branch in the loops below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// In Authorize this covers the whole exchange, password check and reply included; in
// BosConnection::Run only the wait for the first frame.
constexpr std::chrono::seconds kSignOnTime{30};
constexpr std::chrono::seconds kEndGrace{2};
// A client that lets this much pile up has stopped reading.
constexpr std::size_t kQueueFrames = 4096;
// 2 << 20 is 2,097,152 bytes, counted over payloads without their frame headers.
constexpr std::size_t kQueueBytes = 2 << 20;
constexpr std::size_t kWriteBatch = 64 << 10;

// The lookup fails when the peer is already gone; "?" then stands in for the address in the log
// and as the throttle's key.
std::string PeerAddress(const tcp::socket &socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string("?") : endpoint.address().to_string();
}

// The bytes 0x12 and 0x34 give 0x1234. Without the unsigned casts a byte from 0x80 up could be
// sign-extended and overwrite the high half.
std::uint16_t FirstSequence() {
    std::string r = RandomBytes(2);
    return static_cast<std::uint16_t>((static_cast<unsigned char>(r[0]) << 8) | static_cast<unsigned char>(r[1]));
}

// Splits a connection's bytes into frames. The buffer holds the largest frame
// whole, so a frame handed out stays valid until the next call.
class FrameReader {
public:
    // Twice the largest frame leaves room to read behind an incomplete one. A read into no space
    // would return 0 bytes, which Next takes for the end of the stream.
    explicit FrameReader(tcp::socket &socket) : socket_(socket), buffer_(2 * (oscar::kFlapHeader + oscar::kMaxPayload)) {}

    // The next frame; null when the connection ended or its stream broke.
    awaitable<std::optional<oscar::Frame>> Next() {
        // Suppose 25 bytes are buffered and the first frame takes 10: it is returned with start_
        // at 10. The next call finds the other 15 incomplete, moves them to the front (start_ 0,
        // end_ 15) and reads on from offset 15.
        for (;;) {
            oscar::Frame frame;
            std::size_t used = 0;
            switch (oscar::NextFrame(buffer_.data() + start_, end_ - start_, frame, used)) {
            case oscar::Split::frame:
                start_ += used;
                co_return frame;
            case oscar::Split::broken:
                co_return std::nullopt;
            case oscar::Split::more:
                break;
            }
            // Bytes move only once no complete frame is left, so several frames from one read cost
            // at most one move. The ranges can overlap, hence memmove.
            if (start_ > 0) {
                std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
                end_ -= start_;
                start_ = 0;
            }
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_), kTuple);
            if (ec || n == 0)
                co_return std::nullopt;
            end_ += n;
        }
    }

private:
    tcp::socket &socket_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0, end_ = 0;
};

// Writes directly to the socket, without a queue, so it suits Authorize, where a single coroutine
// does the sending. `out` lives in the coroutine frame and so outlasts the suspended write.
awaitable<bool> SendFrame(tcp::socket &socket, std::uint8_t channel, std::uint16_t sequence,
                          const std::vector<std::uint8_t> &payload) {
    std::vector<std::uint8_t> out;
    oscar::AppendFrame(out, channel, sequence, payload.data(), payload.size());
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
    co_return !ec;
}

// Closes `socket` unless cancelled first: the sign-on time limit.
void ArmDeadline(asio::steady_timer &timer, tcp::socket &socket) {
    timer.expires_after(kSignOnTime);
    // The error code tells expiry from cancellation. Only expiry closes the socket, which makes
    // the pending read or write fail and so ends the exchange waiting on it.
    timer.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    });
}

}  // namespace

// Held by the accept loops and the connections as well as by OscarServer. `services` is a plain
// reference and must outlive them all.
struct OscarServer::State {
    Services &services;
    OscarOptions options;
    tcp::acceptor auth;
    tcp::acceptor bos;
    Cookies cookies;
    // Counts BosConnection objects; connections to the authorization port are not included.
    std::size_t open = 0;
    // Goes from false to true once, in Shutdown. Coroutines test it again after a wait, since it
    // can change while they are suspended.
    bool stopping = false;

    State(Services &s, OscarOptions o) : services(s), options(std::move(o)), auth(s.io), bos(s.io) {}
};

namespace {

using State = OscarServer::State;

void Bind(tcp::acceptor &acceptor, const tcp::endpoint &endpoint, const char *what) {
    if (boost::system::error_code ec = OpenListener(acceptor, endpoint))
        throw std::runtime_error(std::string("cannot listen for ") + what + " on " + endpoint.address().to_string() +
                                 ":" + std::to_string(endpoint.port()) + ": " + ec.message());
}

awaitable<void> Authorize(std::shared_ptr<State> state, tcp::socket socket) {
    Services &services = state->services;
    asio::steady_timer deadline(socket.get_executor());
    ArmDeadline(deadline, socket);
    std::string address = PeerAddress(socket);
    std::uint16_t sequence = FirstSequence();

    if (!co_await SendFrame(socket, oscar::kChannelSignon, sequence++, oscar::Greeting()))
        co_return;
    FrameReader reader(socket);
    auto frame = co_await reader.Next();
    if (!frame || frame->channel != oscar::kChannelSignon)
        co_return;
    auto login = oscar::ParseLogin(frame->payload, frame->size);
    if (!login)
        co_return;
    // A copy: the frame's bytes belong to the reader's buffer.
    oscar::Login credentials = *login;

    std::vector<std::uint8_t> reply;
    // Tested before the account lookup and the password hash, so an address held off costs
    // neither. This refusal is not counted as a further failure.
    if (services.throttle.Refused(address)) {
        services.log("refused " + credentials.name + " from " + address + ": too many failures, held off");
        reply = oscar::AuthFailure(credentials.name, state->options.signin_url, oscar::kAuthHeldOff);
    } else {
        std::optional<Account> account = services.store.FindAccount(credentials.name);
        // An unknown name costs a check too, so that timing does not tell names apart.
        std::string hash = account ? account->password_hash : UnusableHash();
        std::string password = credentials.password;
        // Argon2id takes tens of milliseconds: a worker checks it. The job is a
        // named local, not a temporary inside the co_await: GCC 12 destroys
        // such temporaries' captures wrongly.
        auto check = [hash, password] { return IsValidPassword(password) && VerifyPassword(hash, password); };
        bool ok = co_await OnWorkers(services.workers, std::move(check));
        // Shutdown may have run while the worker was hashing; no cookie is issued after that.
        if (state->stopping)
            co_return;
        if (account && ok) {
            std::string bos = state->options.advertise;
            if (bos.empty()) {
                boost::system::error_code ec;
                auto local = socket.local_endpoint(ec);
                // Fails when the socket was closed in the meantime, for instance by the deadline
                // during the password check; nobody is left to answer.
                if (ec)
                    co_return;
                bos = local.address().to_string();
            }
            bos += ":" + std::to_string(state->options.bos_port);
            // The cookie is issued for the stored spelling of the name, not the one typed at
            // sign-on.
            reply = oscar::AuthSuccess(account->name, bos, state->cookies.Issue(account->name));
        } else {
            // An unknown name and a wrong password take this same path, so neither the reply nor
            // the log tells which it was.
            services.throttle.Failed(address);
            services.log("refused " + credentials.name + " from " + address + ": wrong screen name or password");
            reply = oscar::AuthFailure(credentials.name, state->options.signin_url, oscar::kAuthBadPassword);
        }
    }
    co_await SendFrame(socket, oscar::kChannelClose, sequence++, reply);
    boost::system::error_code ignored;
    // Ends the sending side after the reply, so the client reads the close frame and then the end
    // of the stream.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// One BOS connection: a reader that hands frames to the hub, and a writer that
// drains the bounded queue the hub fills.
class BosConnection final : public Peer, public std::enable_shared_from_this<BosConnection> {
public:
    // Members are initialised in the order of their declaration: socket_ must stay ahead of the
    // timers and address_, which are built from it.
    BosConnection(std::shared_ptr<State> state, tcp::socket socket)
        : state_(std::move(state)), socket_(std::move(socket)), wake_(socket_.get_executor()),
          keepalive_(socket_.get_executor()), end_timer_(socket_.get_executor()), address_(PeerAddress(socket_)),
          sequence_(FirstSequence()) {
        state_->open++;
    }
    ~BosConnection() override { state_->open--; }

    awaitable<void> Run() {
        // Keeps the object alive across the waits below. The writer and the keepalive loop get
        // their own copies, so the last one to end destroys it.
        auto self = shared_from_this();
        asio::co_spawn(socket_.get_executor(), Writer(self), asio::detached);
        Queue(OutFrame{oscar::kChannelSignon, oscar::Greeting(), {}});

        asio::steady_timer deadline(socket_.get_executor());
        ArmDeadline(deadline, socket_);
        FrameReader reader(socket_);
        auto frame = co_await reader.Next();
        // Without the cancel, the deadline would close a working session 30 seconds after it
        // connected.
        deadline.cancel();
        if (!frame || frame->channel != oscar::kChannelSignon) {
            Close();
            co_return;
        }
        auto cookie = oscar::ParseCookie(frame->payload, frame->size);
        auto account = cookie ? state_->cookies.Redeem(*cookie) : std::nullopt;
        // A cookie that arrives during shutdown is refused, because Hub::EndAll has already run
        // and would miss this session. Nothing suspends between this test and hub.Begin.
        if (!account || state_->stopping) {
            state_->services.log("refused a BOS connection from " + address_ + ": unknown, used or expired cookie");
            End();
            co_return;
        }
        account_ = *account;
        Hub &hub = state_->services.hub;
        hub.Begin(*this, account_);
        begun_ = true;
        state_->services.log("sign-on " + account_ + " from " + address_);
        asio::co_spawn(socket_.get_executor(), KeepAlive(self), asio::detached);

        while (!closed_) {
            frame = co_await reader.Next();
            // closed_ is tested again because Deliver, the writer or the end timer may have closed
            // the connection during the read. The frame points into the reader's buffer and must
            // be handled before the next call to Next.
            if (!frame || closed_ || HandleBosFrame(hub, *this, *frame) == BosAction::close)
                break;
        }
        Finish();
    }

    // Takes a frame for sending, or returns false. A refused frame never enters the queue, so
    // Finish will not save its message; the result is the caller's only sign. With 2,097,000 bytes
    // queued, a payload of 200 passes the limit and drops the client.
    bool Deliver(OutFrame frame) override {
        if (closed_ || ending_)
            return false;
        if (queue_.size() >= kQueueFrames || queued_bytes_ + frame.payload.size() > kQueueBytes) {
            // Disconnected without a word: it is not reading anyway. Its
            // reader ends and keeps what was queued as mail.
            state_->services.log("dropping " + account_ + " from " + address_ + ": not reading its messages");
            Close();
            return false;
        }
        Queue(std::move(frame));
        return true;
    }

    void End() override {
        if (closed_ || ending_)
            return;
        // Goes straight to Queue, past the limits in Deliver. Once ending_ is set Deliver refuses
        // frames, so this one is the last on the wire, behind those already waiting.
        Queue(OutFrame{oscar::kChannelClose, {}, {}});
        ending_ = true;
        // A client that does not read cannot hold its connection open.
        end_timer_.expires_after(kEndGrace);
        end_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec)
                self->Close();
        });
    }

private:
    void Queue(OutFrame frame) {
        queued_bytes_ += frame.payload.size();
        queue_.push_back(std::move(frame));
        // Cancelling the timer is the signal to the writer. If it is busy sending instead, this
        // does nothing, and the writer finds the frame when it next looks at the queue.
        wake_.cancel_one();
    }

    awaitable<void> Writer([[maybe_unused]] std::shared_ptr<BosConnection> self) {
        std::vector<std::uint8_t> out;
        while (!closed_) {
            if (queue_.empty()) {
                if (ending_)
                    break;
                // A time that never comes: the wait ends only by cancellation, from Queue or
                // Close. Its result is ignored because the loop tests its conditions again.
                wake_.expires_at(asio::steady_timer::time_point::max());
                co_await wake_.async_wait(kTuple);
                continue;
            }
            out.clear();
            // The size is tested before a frame is added, so the last may overshoot: payloads of
            // 30 KiB each go out three at a time, about 90 KiB.
            while (!queue_.empty() && out.size() < kWriteBatch) {
                OutFrame &f = queue_.front();
                // Numbers are given here, as frames leave the queue, so they follow the order on
                // the wire; after 65535 comes 0.
                oscar::AppendFrame(out, f.channel, sequence_++, f.payload.data(), f.payload.size());
                queued_bytes_ -= f.payload.size();
                // The message moves to writing_ before its frame is popped, so it can still be
                // saved if the write fails.
                if (f.im)
                    writing_.push_back(std::move(*f.im));
                queue_.pop_front();
            }
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kTuple);
            // Leaves before writing_ is cleared, so that Finish finds the interrupted batch.
            if (ec)
                break;
            writing_.clear();
        }
        if (ending_ && !closed_) {
            boost::system::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
        }
        // Also makes the reader's pending read fail, which brings Run to Finish.
        Close();
    }

    awaitable<void> KeepAlive([[maybe_unused]] std::shared_ptr<BosConnection> self) {
        while (!closed_ && !ending_) {
            keepalive_.expires_after(state_->options.keepalive);
            auto [ec] = co_await keepalive_.async_wait(kTuple);
            if (ec || closed_)
                break;
            // An empty payload adds no bytes, but the frame still counts towards kQueueFrames.
            Deliver(OutFrame{oscar::kChannelKeepAlive, {}, {}});
        }
    }

    // Cancels what the coroutines wait on, so that each wakes, leaves its loop and releases its
    // reference. The hub is not called from here, because Deliver can get here in the middle of a
    // hub operation; Run does that later through Finish.
    void Close() {
        if (closed_)
            return;
        closed_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        wake_.cancel();
        keepalive_.cancel();
        end_timer_.cancel();
    }

    // The session is over: watchers see it leave, and whatever it had not
    // received becomes mail.
    void Finish() {
        Close();
        if (!begun_ || finished_)
            return;
        finished_ = true;
        Hub &hub = state_->services.hub;
        hub.Leave(*this);
        // The interrupted batch is older than the queue and goes first, which keeps the messages
        // in order. All of it counts as undelivered, so a message that got out before the failure
        // can also appear as mail.
        std::vector<OutFrame::Im> undelivered = std::move(writing_);
        for (OutFrame &f : queue_)
            if (f.im)
                undelivered.push_back(std::move(*f.im));
        queue_.clear();
        if (!undelivered.empty()) {
            hub.KeepAsMail(account_, undelivered);
            state_->services.log("kept " + std::to_string(undelivered.size()) + " undelivered message(s) as mail for " + account_);
        }
        state_->services.log("sign-off " + account_ + " from " + address_);
    }

    std::shared_ptr<State> state_;
    tcp::socket socket_;
    asio::steady_timer wake_, keepalive_, end_timer_;
    std::string address_;
    std::string account_;
    std::uint16_t sequence_;
    std::deque<OutFrame> queue_;
    // Payload bytes in queue_ only; the batch being written has already been subtracted.
    std::size_t queued_bytes_ = 0;
    std::vector<OutFrame::Im> writing_;
    bool begun_ = false, ending_ = false, closed_ = false, finished_ = false;
};

awaitable<void> AcceptAuth(std::shared_ptr<State> state) {
    while (!state->stopping) {
        auto [ec, socket] = co_await state->auth.async_accept(kTuple);
        if (ec) {
            // Shutdown closes the acceptor, which completes the pending accept with
            // operation_aborted. Other errors concern a single attempt, and the loop accepts
            // again.
            if (ec == asio::error::operation_aborted || state->stopping)
                co_return;
            continue;
        }
        asio::co_spawn(state->services.io, Authorize(state, std::move(socket)), asio::detached);
    }
}

awaitable<void> AcceptBos(std::shared_ptr<State> state) {
    while (!state->stopping) {
        auto [ec, socket] = co_await state->bos.async_accept(kTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || state->stopping)
                co_return;
            continue;
        }
        auto connection = std::make_shared<BosConnection>(state, std::move(socket));
        asio::co_spawn(state->services.io, connection->Run(), asio::detached);
    }
}

}  // namespace

OscarServer::OscarServer(Services &services, OscarOptions options)
    : state_(std::make_shared<State>(services, std::move(options))) {
    // Both ports are bound before either loop starts, so a failure throws with no coroutine
    // running.
    Bind(state_->auth, tcp::endpoint(state_->options.listen, state_->options.auth_port), "sign-on");
    Bind(state_->bos, tcp::endpoint(state_->options.listen, state_->options.bos_port), "BOS");
    asio::co_spawn(services.io, AcceptAuth(state_), asio::detached);
    asio::co_spawn(services.io, AcceptBos(state_), asio::detached);
}

// Drops one reference to State. The accept loops hold their own and run until Shutdown closes the
// acceptors.
OscarServer::~OscarServer() = default;

void OscarServer::Shutdown() {
    // Set before EndAll, which reaches only sessions the hub knows. A connection still waiting for
    // its cookie sees the flag when the cookie arrives.
    state_->stopping = true;
    boost::system::error_code ignored;
    state_->auth.close(ignored);
    state_->bos.close(ignored);
    state_->services.hub.EndAll();
}

std::size_t OscarServer::OpenConnections() const { return state_->open; }

}  // namespace bwl
