#include "oscar/flap_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "base/as_tuple.h"
#include "core/passwords.h"
#include "net/tcp_acknowledged.h"

namespace bwl {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr std::size_t kWriteBatch = 64 << 10;
constexpr std::chrono::seconds kEndGrace{2};
constexpr std::chrono::milliseconds kAckPoll{10};
// A modest send buffer keeps what is written but unacknowledged short, so the
// queue in memory (and its bound) sees a client that stops reading soon.
constexpr int kSendBuffer = 128 << 10;

std::uint16_t FirstSequence() {
    std::string r = RandomBytes(2);
    return static_cast<std::uint16_t>((static_cast<unsigned char>(r[0]) << 8) | static_cast<unsigned char>(r[1]));
}

std::string PeerAddress(const tcp::socket &socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string("?") : endpoint.address().to_string();
}

// TCP's own keep-alive as well, so that a peer that vanished is noticed even
// where no keep-alive of ours is due.
void TuneSocket(tcp::socket &socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    int fd = socket.native_handle();
    int idle = 60, interval = 10, count = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::size_t Weight(const OutFrame::Im &im) { return im.from.size() + im.text.size(); }

std::size_t Weight(const OutFrame &frame) { return frame.payload.size() + (frame.im ? Weight(*frame.im) : 0); }

}  // namespace

FlapConnection::FlapConnection(tcp::socket socket, FlapLimits limits)
    : socket_(std::move(socket)), limits_(limits), address_(PeerAddress(socket_)), wake_(socket_.get_executor()),
      keepalive_(socket_.get_executor()), deadline_(socket_.get_executor()), closed_signal_(socket_.get_executor()),
      in_(2 * (oscar::kFlapHeader + oscar::kMaxPayload)), last_heard_(Clock::now()), sequence_(FirstSequence()) {
    TuneSocket(socket_);
    closed_signal_.expires_at(asio::steady_timer::time_point::max());
    if (limits_.budget)
        limits_.budget->Join(*this);
}

FlapConnection::~FlapConnection() {
    if (limits_.budget) {
        limits_.budget->Shrink(held_);
        limits_.budget->Leave(*this);
    }
}

void FlapConnection::Hold(std::size_t bytes) {
    held_ += bytes;
    if (limits_.budget)
        limits_.budget->Grow(bytes);
}

void FlapConnection::Release(std::size_t bytes) {
    bytes = bytes < held_ ? bytes : held_;
    held_ -= bytes;
    if (limits_.budget)
        limits_.budget->Shrink(bytes);
}

void FlapConnection::Start() {
    if (started_)
        return;
    started_ = true;
    Send(OutFrame{oscar::kChannelSignon, oscar::Greeting(), {}});
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), Writer(self), [self](std::exception_ptr e) {
        if (e)
            self->Close(EndReason::internal_error);
    });
}

awaitable<std::optional<oscar::Frame>> FlapConnection::Read() {
    for (;;) {
        if (!IsOpen())
            co_return std::nullopt;
        oscar::Frame frame;
        std::size_t used = 0;
        switch (oscar::NextFrame(in_.data() + in_start_, in_end_ - in_start_, frame, used)) {
        case oscar::Split::frame:
            in_start_ += used;
            co_return frame;
        case oscar::Split::broken:
            Close(EndReason::malformed_frame);
            co_return std::nullopt;
        case oscar::Split::more:
            break;
        }
        if (in_start_ > 0) {
            std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
            in_end_ -= in_start_;
            in_start_ = 0;
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + in_end_, in_.size() - in_end_), kAsTuple);
        if (ec || n == 0) {
            Close(EndReason::closed_by_client);
            co_return std::nullopt;
        }
        in_end_ += n;
        last_heard_ = Clock::now();
        if (limits_.counters)
            limits_.counters->bytes_in += n;
    }
}

bool FlapConnection::Send(OutFrame frame) {
    if (!IsOpen())
        return false;
    std::size_t weight = Weight(frame);
    if (queue_.size() >= limits_.queue_frames || held_ + weight > limits_.queue_bytes) {
        Close(EndReason::not_reading);
        return false;
    }
    Hold(weight);
    if (frame.im)
        queued_ims_++;
    queue_.push_back(std::move(frame));
    wake_.cancel_one();
    // Over the budget of all queues, the connections holding the most go
    // first; this one among them, maybe, and then the frame just queued is
    // kept as mail with the rest.
    if (limits_.budget)
        limits_.budget->Enforce();
    return true;
}

void FlapConnection::StartKeepAlive() {
    last_heard_ = Clock::now();
    asio::co_spawn(socket_.get_executor(), KeepAlive(shared_from_this()), [self = shared_from_this()](std::exception_ptr e) {
        if (e)
            self->Close(EndReason::internal_error);
    });
}

void FlapConnection::Deadline(std::chrono::milliseconds after, EndReason reason) {
    deadline_.expires_after(after);
    deadline_.async_wait([weak = weak_from_this(), reason](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec)
            self->Close(reason);
    });
}

void FlapConnection::CancelDeadline() { deadline_.cancel(); }

void FlapConnection::End(EndReason reason, std::vector<std::uint8_t> farewell) {
    if (!IsOpen())
        return;
    Send(OutFrame{oscar::kChannelClose, std::move(farewell), {}});
    ending_ = true;
    reason_ = reason;
    wake_.cancel_one();
    // A client that does not read cannot hold its connection open.
    deadline_.expires_after(kEndGrace);
    deadline_.async_wait([weak = weak_from_this(), reason](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec)
            self->Close(reason);
    });
}

void FlapConnection::Close(EndReason reason) {
    if (closed_)
        return;
    if (!ending_)
        reason_ = reason;
    closed_ = true;
    if (limits_.counters && reason_ == EndReason::not_reading)
        limits_.counters->not_reading++;
    if (limits_.counters && reason_ == EndReason::malformed_frame)
        limits_.counters->malformed++;
    // Before the socket goes: what the peer acknowledged decides what was delivered.
    std::uint64_t acknowledged = Acknowledged();
    for (auto &[end, im] : unacknowledged_)
        if (end > acknowledged)
            undelivered_.push_back(std::move(im));
    unacknowledged_.clear();
    for (OutFrame &f : queue_)
        if (f.im)
            undelivered_.push_back(std::move(*f.im));
    queue_.clear();
    queued_ims_ = 0;
    // What is handed back now belongs to the hub's outboxes.
    Release(held_);
    if (limits_.budget)
        limits_.budget->Leave(*this);
    boost::system::error_code ignored;
    if (acknowledged < written_ + in_flight_) {
        // What is still unacknowledged is kept as mail: the kernel must not
        // go on delivering it after the close, or it would arrive twice.
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    socket_.close(ignored);
    wake_.cancel();
    keepalive_.cancel();
    deadline_.cancel();
    closed_signal_.cancel();
}

bool FlapConnection::HasUndelivered() {
    if (queued_ims_ > 0)
        return true;
    // The writer notes acknowledgements only after its writes: ask the
    // kernel now.
    if (!unacknowledged_.empty() && !closed_) {
        std::uint64_t acknowledged = Acknowledged();
        while (!unacknowledged_.empty() && unacknowledged_.front().first <= acknowledged) {
            Release(Weight(unacknowledged_.front().second));
            unacknowledged_.pop_front();
        }
    }
    return !unacknowledged_.empty();
}

awaitable<void> FlapConnection::Closed() {
    while (!closed_)
        co_await closed_signal_.async_wait(kAsTuple);
}

std::uint64_t FlapConnection::Acknowledged() {
    if (!socket_.is_open())
        return 0;
    return AcknowledgedBytes(socket_.native_handle(), written_, in_flight_);
}

awaitable<void> FlapConnection::Writer([[maybe_unused]] std::shared_ptr<FlapConnection> self) {
    std::vector<std::uint8_t> out;
    while (!closed_) {
        if (queue_.empty()) {
            if (ending_)
                break;
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(kAsTuple);
            continue;
        }
        out.clear();
        while (!queue_.empty() && out.size() < kWriteBatch) {
            OutFrame &f = queue_.front();
            oscar::AppendFrame(out, f.channel, sequence_++, f.payload.data(), f.payload.size());
            Release(f.payload.size());
            if (f.im) {
                queued_ims_--;
                unacknowledged_.emplace_back(written_ + out.size(), std::move(*f.im));
            }
            queue_.pop_front();
        }
        in_flight_ = out.size();
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kAsTuple);
        in_flight_ = 0;
        written_ += n;
        if (limits_.counters)
            limits_.counters->bytes_out += n;
        if (ec) {
            Close(EndReason::closed_by_client);
            break;
        }
        if (!unacknowledged_.empty()) {
            std::uint64_t acknowledged = Acknowledged();
            while (!unacknowledged_.empty() && unacknowledged_.front().first <= acknowledged) {
                Release(Weight(unacknowledged_.front().second));
                unacknowledged_.pop_front();
            }
        }
    }
    if (ending_ && !closed_) {
        // Everything went out: say so, and close once the client has it all.
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        asio::steady_timer poll(socket_.get_executor());
        while (!closed_ && Acknowledged() < written_) {
            poll.expires_after(kAckPoll);
            co_await poll.async_wait(kAsTuple);
        }
        Close(reason_);
    }
}

awaitable<void> FlapConnection::KeepAlive([[maybe_unused]] std::shared_ptr<FlapConnection> self) {
    while (IsOpen()) {
        keepalive_.expires_after(limits_.keepalive);
        auto [ec] = co_await keepalive_.async_wait(kAsTuple);
        if (ec || !IsOpen())
            break;
        if (limits_.idle_keepalives > 0 && Clock::now() - last_heard_ >= limits_.idle_keepalives * limits_.keepalive) {
            Close(EndReason::idle);
            break;
        }
        Send(OutFrame{oscar::kChannelKeepAlive, {}, {}});
    }
}

}  // namespace bwl
