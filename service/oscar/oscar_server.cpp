#include "oscar/oscar_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <stdexcept>
#include <variant>

#include "base/as_tuple.h"
#include "net/accept_loop.h"
#include "oscar/bos_requests.h"
#include "net/listener.h"
#include "base/log_text.h"
#include "base/names.h"
#include "wire/oscar_frames.h"
#include "core/passwords.h"
#include "core/password_checks.h"
#include "core/sign_on_gate.h"
#include "core/sign_on_refusals.h"
#include "base/spawn.h"

namespace bwl {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kSignOnTime{30};

}  // namespace

struct OscarServer::State {
    Services &services;
    OscarOptions options;
    tcp::acceptor auth;
    tcp::acceptor bos;
    // Per normal name, how often its cookies were revoked (account changed):
    // a session that redeemed its cookie before a revocation and had not yet
    // joined the hub learns of it here.
    std::map<std::string, std::uint64_t, std::less<>> revocations;
    std::size_t open = 0;
    // Sessions whose cookie was redeemed here and that have not ended: the
    // hub counts a session only once its buddy list is read, and a cluster
    // hands out sign-ons by this node's load in the meantime too.
    std::size_t redeemed = 0;
    bool stopping = false;

    State(Services &s, OscarOptions o) : services(s), options(std::move(o)), auth(s.io), bos(s.io) {}
};

namespace {

using State = OscarServer::State;

// Counts a connection as open for the shutdown's wait, whatever way it ends.
struct Counted {
    State &state;
    explicit Counted(State &s) : state(s) { ++state.open; }
    ~Counted() { --state.open; }
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;
};

// The BOS address handed to this client: the advertised host, or the address
// on which it reached us.
std::optional<std::string> BosAddress(const State &state, const tcp::socket &socket) {
    std::string host = state.options.advertise;
    if (host.empty()) {
        boost::system::error_code ec;
        auto local = socket.local_endpoint(ec);
        if (ec)
            return std::nullopt;
        host = local.address().to_string();
    }
    return host + ":" + std::to_string(state.options.bos_port);
}

// A sign-on under way, from the credentials it sent to its answer.
struct SignOn {
    State &state;
    FlapConnection &conn;
    oscar::Login credentials;  // a copy: the frame's bytes belong to the reader's buffer
    std::string bos;           // this node's BOS as the client reached it
    std::optional<Account> account;
    SignOnGate::Ticket ticket;
    bool verified = false;
};

// After each step: go on, or the client was answered (the connection ends
// once it has its answer), or the sign-on was dropped without one.
enum class Next { go_on, answered, dropped };

// Whether the sign-on may go on after an await: not when the service is
// stopping or the client has gone. Then the connection closes unanswered.
bool Dropped(SignOn &s) {
    if (!s.state.stopping && s.conn.IsOpen())
        return false;
    s.conn.Close(EndReason::shutdown);
    return true;
}

// The refusal as the client receives it, logged and counted.
std::vector<std::uint8_t> Refuse(SignOn &s, Refusal refusal, std::string_view detail = {}) {
    RefusalText text = Describe(refusal);
    std::string line = "refused " + LogText(s.credentials.name) + " from " + s.conn.Address() + ": " + text.log;
    if (!detail.empty())
        line += ": " + std::string(detail);
    s.state.services.log(line);
    s.state.services.metrics.SignedOn(text.metric);
    return oscar::AuthFailure(s.credentials.name, s.state.options.signin_url, text.code);
}

// A refusal the client's tries earned.
Next Answer(SignOn &s, Refusal refusal) {
    s.conn.End(EndReason::answered, Refuse(s, refusal));
    return Next::answered;
}

// A refusal that the service's state caused rather than the client's tries:
// the connection ends as a store failure.
Next Unavailable(SignOn &s, Refusal refusal, std::string_view detail = {}) {
    s.conn.End(EndReason::store_failure, Refuse(s, refusal, detail));
    return Next::answered;
}

// The account as the store has it now; a refusal when the store failed.
awaitable<std::variant<std::optional<Account>, Refusal>> ReadAccount(Services &services, std::string name,
                                                                      std::string *detail) {
    try {
        // Named, not a temporary inside the co_await: GCC 12 destroys the
        // captures of such temporaries wrongly.
        auto lookup = services.store.Call(NormalName(name), [name](Store &store) { return store.FindAccount(name); });
        co_return co_await std::move(lookup);
    } catch (const StoreUnreachable &) {
        // The outage is in the log once already, by the store's threads.
        co_return Refusal::unavailable;
    } catch (const StoreError &e) {
        *detail = LogText(e.what());
        co_return Refusal::store_failure;
    }
}

// The first frame: the sign-on's credentials, or nothing (the connection
// closed) when it is not one.
awaitable<std::optional<oscar::Login>> ReadLogin(FlapConnection &conn, bool bos_known) {
    auto frame = co_await conn.Read();
    if (!frame || frame->channel != oscar::kChannelSignon || !bos_known) {
        conn.Close(frame ? EndReason::malformed_frame : conn.Reason());
        co_return std::nullopt;
    }
    auto login = oscar::ParseLogin(frame->payload, frame->size);
    if (!login) {
        conn.Close(EndReason::malformed_frame);
        co_return std::nullopt;
    }
    co_return *login;
}

// The account the name belongs to, if any.
awaitable<Next> FindAccount(SignOn &s) {
    std::string detail;
    auto found = co_await ReadAccount(s.state.services, s.credentials.name, &detail);
    if (Dropped(s))
        co_return Next::dropped;
    if (auto *refusal = std::get_if<Refusal>(&found))
        co_return Unavailable(s, *refusal, detail);
    s.account = std::get<std::optional<Account>>(std::move(found));
    co_return Next::go_on;
}

// A try at the gate: across the nodes of a cluster an address has its tries
// once, not once per node.
awaitable<Next> TakeTry(SignOn &s) {
    auto begun = s.state.services.gate.Begin(SignOnGate::Kind::sign_on, s.conn.Address());
    SignOnGate::Taken taken = co_await std::move(begun);
    s.ticket = std::move(taken.ticket);
    if (Dropped(s)) {
        s.ticket.Finish(false);
        co_return Next::dropped;
    }
    if (taken.verdict == SignOnGate::Verdict::allowed)
        co_return Next::go_on;
    Refusal refusal = RefusalOf(taken.verdict);
    co_return refusal == Refusal::held_off ? Answer(s, refusal) : Unavailable(s, refusal);
}

// The password, checked in turn on the pool. An unknown name costs a check
// too, so that timing does not tell names apart; either counts against the
// address unless the password is right.
awaitable<Next> CheckPassword(SignOn &s) {
    Services &services = s.state.services;
    std::string hash = s.account ? s.account->password_hash : UnusableHash();
    std::string password = s.credentials.password;
    auto verified = std::make_shared<bool>(false);
    std::function<bool()> check = [hash, password, verified, known = s.account.has_value()] {
        *verified = IsValidPassword(password) && VerifyPassword(hash, password);
        return !(known && *verified);
    };
    PasswordChecks::Verdict verdict = co_await services.checks.Run(
        services.gate.Local(SignOnGate::Kind::sign_on), s.conn.Address(), std::move(check));
    s.verified = *verified;
    s.ticket.Finish(verdict == PasswordChecks::Verdict::done && !(s.account && s.verified));
    if (Dropped(s))
        co_return Next::dropped;
    if (verdict == PasswordChecks::Verdict::held_off)
        co_return Answer(s, Refusal::held_off);
    if (verdict == PasswordChecks::Verdict::busy)
        co_return Answer(s, Refusal::checks_waiting);
    if (!s.account || !s.verified)
        co_return Answer(s, Refusal::wrong_password);
    co_return Next::go_on;
}

// The password was right for the account as it was read; an account changed
// during the check must not be signed on as it was.
awaitable<Next> ConfirmAccount(SignOn &s) {
    std::string detail;
    auto again = co_await ReadAccount(s.state.services, s.credentials.name, &detail);
    if (Dropped(s))
        co_return Next::dropped;
    if (auto *refusal = std::get_if<Refusal>(&again))
        co_return Unavailable(s, *refusal, detail);
    if (!SignOnGate::StillTheAccount(s.account->generation, std::get<std::optional<Account>>(again)))
        co_return Unavailable(s, Refusal::account_changed);
    // Only the right password learns of the suspension: to a guesser a
    // suspended account looks like any other.
    if (s.account->suspended)
        co_return Answer(s, Refusal::suspended);
    co_return Next::go_on;
}

// A cookie for the member whose password checked out, for the node that
// takes the member.
awaitable<Next> Admit(SignOn &s) {
    Services &services = s.state.services;
    std::optional<CookieDesk::Handout> handout;
    try {
        auto asked = services.others.cookies.HandOut({s.account->name, s.account->generation}, s.bos);
        handout = co_await std::move(asked);
    } catch (const std::exception &) {
    }
    if (Dropped(s))
        co_return Next::dropped;
    if (!handout)
        co_return Answer(s, Refusal::no_node);
    s.conn.End(EndReason::answered, oscar::AuthSuccess(s.account->name, handout->bos, handout->cookie));
    services.metrics.SignedOn(Metrics::SignOn::ok);
    co_return Next::answered;
}

awaitable<void> Authorize(std::shared_ptr<State> state, tcp::socket socket, Admission::Ticket ticket) {
    Counted counted(*state);
    std::optional<std::string> bos = BosAddress(*state, socket);
    auto conn = std::make_shared<FlapConnection>(std::move(socket), state->options.flap);
    ticket.OnEvict([weak = std::weak_ptr<FlapConnection>(conn)] {
        if (auto c = weak.lock())
            c->Close(EndReason::evicted);
    });
    conn->Start();
    conn->Deadline(kSignOnTime, EndReason::sign_on_timeout);
    std::optional<oscar::Login> login = co_await ReadLogin(*conn, bos.has_value());
    if (!login)
        co_return;
    SignOn s{*state, *conn, std::move(*login), std::move(*bos), {}, {}};
    // Held off before anything costs: the store is not read for such an address.
    Next next = state->services.gate.HeldOff(SignOnGate::Kind::sign_on, conn->Address())
                    ? Answer(s, Refusal::held_off)
                    : Next::go_on;
    // A node fenced off its cluster, or not yet in it, checks no password.
    if (next == Next::go_on && !state->services.others.cookies.TakesSignOns())
        next = Unavailable(s, Refusal::not_in_cluster);
    if (next == Next::go_on)
        next = co_await FindAccount(s);
    if (next == Next::go_on)
        next = co_await TakeTry(s);
    if (next == Next::go_on)
        next = co_await CheckPassword(s);
    if (next == Next::go_on)
        next = co_await ConfirmAccount(s);
    if (next == Next::go_on)
        next = co_await Admit(s);
    if (next == Next::answered)
        co_await conn->Closed();
}

// One signed-on BOS connection as the hub sees it.
class BosSession final : public Peer {
public:
    BosSession(std::shared_ptr<State> state, std::shared_ptr<FlapConnection> conn)
        : state_(std::move(state)), conn_(std::move(conn)) {}

    bool Deliver(OutFrame frame) override { return conn_->Send(std::move(frame)); }
    bool HasUndelivered() override { return conn_->HasUndelivered(); }
    void End(EndReason reason) override { conn_->End(reason); }
    std::string Address() const override { return conn_->Address(); }
    std::chrono::system_clock::time_point Since() const override { return since_; }

    awaitable<void> Run(Admission::Ticket ticket) {
        conn_->Start();
        conn_->Deadline(kSignOnTime, EndReason::sign_on_timeout);
        auto frame = co_await conn_->Read();
        if (!frame || frame->channel != oscar::kChannelSignon) {
            conn_->Close(frame ? EndReason::malformed_frame : conn_->Reason());
            co_return;
        }
        auto account = co_await RedeemCookie(*frame);
        if (!account) {
            conn_->End(EndReason::refused);
            co_await conn_->Closed();
            co_return;
        }
        conn_->CancelDeadline();
        ticket.SignedOn();
        redeemed_ = true;
        state_->redeemed++;
        account_ = account->account;
        since_ = std::chrono::system_clock::now();
        const std::string normal = NormalName(account_);
        const std::uint64_t revoked = Revocations(normal);
        state_->services.log("sign-on " + account_ + " from " + conn_->Address());
        auto found = co_await ReadAccount();
        if (!found || !conn_->IsOpen() || state_->stopping) {
            conn_->End(found ? EndReason::shutdown : EndReason::store_failure);
        } else if (Revocations(normal) != revoked ||
                   !SignOnGate::StillTheAccount(account->generation, found->account)) {
            // The account changed after its password was checked, or while
            // its buddy list was read: this session would go on under what
            // no longer holds.
            state_->services.log("refused " + account_ + " from " + conn_->Address() + ": " +
                                 Describe(Refusal::account_changed).log);
            conn_->End(EndReason::account_changed);
        } else if (co_await TakeOver(normal, revoked)) {
            state_->services.hub.Begin(*this, account_, found->buddies);
            begun_ = true;
            conn_->StartKeepAlive();
            co_await ServeFrames();
        }
        co_await conn_->Closed();
        Finish();
    }

private:
    // The account a cookie was handed out for, used up either way; nothing
    // (with the refusal logged) for no cookie, an unknown, used or expired one,
    // or when the place that keeps cookies cannot be reached.
    awaitable<std::optional<Cookies::Holder>> RedeemCookie(const oscar::Frame &frame) {
        Services &services = state_->services;
        auto cookie = oscar::ParseCookie(frame.payload, frame.size);
        std::optional<Cookies::Holder> account;
        if (cookie && !services.others.cookies.TakesSignOns()) {
            // Left unused: it lapses, and the member signs on again elsewhere.
            services.log("refused a BOS connection from " + conn_->Address() + ": " +
                         Describe(Refusal::not_in_cluster).log);
            co_return std::nullopt;
        }
        if (cookie) {
            bool reachable = true;
            try {
                auto redeemed = services.others.cookies.Redeem(std::string(*cookie));
                account = co_await std::move(redeemed);
            } catch (const std::exception &) {
                reachable = false;
            }
            if (!reachable) {
                services.log("refused a BOS connection from " + conn_->Address() + ": temporarily unavailable (redis)");
                co_return std::nullopt;
            }
        }
        if (!account || state_->stopping) {
            services.log("refused a BOS connection from " + conn_->Address() + ": unknown, used or expired cookie");
            co_return std::nullopt;
        }
        co_return account;
    }

    // The buddy list, and the account as it is now: one that changed since
    // its password was checked does not get this session. Nothing when the
    // store failed.
    struct Found {
        std::vector<std::string> buddies;
        std::optional<Account> account;
    };
    awaitable<std::optional<Found>> ReadAccount() {
        Services &services = state_->services;
        std::optional<Found> found;
        try {
            auto read = services.store.Call(NormalName(account_), [name = account_](Store &store) {
                return Found{store.Buddies(name), store.FindAccount(name)};
            });
            found = co_await std::move(read);
        } catch (const StoreError &e) {
            if (!dynamic_cast<const StoreUnreachable *>(&e))
                services.log("store failure while reading the buddy list of " + account_ + ": " + LogText(e.what()));
        }
        co_return found;
    }

    // A session of this name on another node ends first: its watchers see it
    // depart before this one arrives. False (the connection told why) when
    // this one must not begin after all.
    awaitable<bool> TakeOver(const std::string &normal, std::uint64_t revoked) {
        auto claim = state_->services.others.claims.Claim(normal);
        bool claimed = co_await std::move(claim);
        if (!claimed && conn_->IsOpen() && !state_->stopping) {
            state_->services.log("ended the session of " + account_ + " from " + conn_->Address() +
                                 ": signed on again at the same moment elsewhere");
            conn_->End(EndReason::newer_sign_on);
            co_return false;
        }
        if (!conn_->IsOpen() || state_->stopping || Revocations(normal) != revoked) {
            conn_->End(conn_->IsOpen() && !state_->stopping ? EndReason::account_changed : EndReason::shutdown);
            co_return false;
        }
        co_return true;
    }

    // Each frame in turn; the next waits for this one's answer from the store.
    awaitable<void> ServeFrames() {
        Hub &hub = state_->services.hub;
        while (conn_->IsOpen()) {
            auto frame = co_await conn_->Read();
            if (!frame)
                break;
            if (HandleBosFrame(hub, *this, *frame) == BosAction::close) {
                conn_->Close(EndReason::closed_by_client);
                break;
            }
            if (hub.Busy(*this)) {
                asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                hub.WhenIdle(*this, [&idle] { idle.cancel(); });
                co_await idle.async_wait(kAsTuple);
            }
        }
    }

public:
    // The session is over: watchers see it leave, and whatever its client had
    // not acknowledged becomes mail. The one way out of every BOS session.
    void Finish() {
        if (finished_)
            return;
        finished_ = true;
        if (redeemed_)
            state_->redeemed--;
        Services &services = state_->services;
        std::vector<OutFrame::Im> undelivered = conn_->TakeUndelivered();
        if (begun_)
            services.hub.Leave(*this);
        if (!undelivered.empty()) {
            services.hub.KeepAsMail(account_, undelivered);
            services.log("kept " + std::to_string(undelivered.size()) + " undelivered message(s) as mail for " + account_);
        }
        services.log("sign-off " + account_ + " from " + conn_->Address() + ": " + Describe(conn_->Reason()));
    }

    std::shared_ptr<FlapConnection> Connection() const { return conn_; }

private:
    std::uint64_t Revocations(std::string_view normal) const {
        auto it = state_->revocations.find(normal);
        return it == state_->revocations.end() ? 0 : it->second;
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<FlapConnection> conn_;
    std::string account_;
    std::chrono::system_clock::time_point since_;
    bool redeemed_ = false, begun_ = false, finished_ = false;
};

awaitable<void> ServeBos(std::shared_ptr<State> state, tcp::socket socket, Admission::Ticket ticket) {
    Counted counted(*state);
    auto conn = std::make_shared<FlapConnection>(std::move(socket), state->options.flap);
    ticket.OnEvict([weak = std::weak_ptr<FlapConnection>(conn)] {
        if (auto c = weak.lock())
            c->Close(EndReason::evicted);
    });
    BosSession session(state, conn);
    try {
        co_await session.Run(std::move(ticket));
    } catch (const std::exception &e) {
        // Nothing may leave a session in the hub after its connection is gone.
        state->services.log("BOS connection from " + conn->Address() + " failed: " + LogText(e.what()));
        conn->Close(EndReason::internal_error);
        session.Finish();
    }
}

}  // namespace

OscarServer::OscarServer(Services &services, OscarOptions options)
    : state_(std::make_shared<State>(services, std::move(options))) {
    Listen(state_->auth, tcp::endpoint(state_->options.listen, state_->options.auth_port), "sign-on");
    Listen(state_->bos, tcp::endpoint(state_->options.listen, state_->options.bos_port), "BOS");
    state_->options.auth_port = state_->auth.local_endpoint().port();
    state_->options.bos_port = state_->bos.local_endpoint().port();
    // Each listener hands every connection it admits to a coroutine of its own.
    auto listen = [&services, state = state_](tcp::acceptor &acceptor, auto serve, const char *what) {
        Spawn(services.io,
              AcceptLoop(acceptor, services.admission, Admission::Kind::oscar,
                         [state, serve, what](tcp::socket socket, Admission::Ticket ticket) {
                             Spawn(state->services.io, serve(state, std::move(socket), std::move(ticket)),
                                   state->services.log, std::string("a ") + what + " connection");
                         }),
              services.log, std::string("the ") + what + " listener");
    };
    listen(state_->auth, Authorize, "sign-on");
    listen(state_->bos, ServeBos, "BOS");
}

OscarServer::~OscarServer() = default;

void OscarServer::RevokeCookies(std::string_view name) {
    state_->services.others.cookies.Revoke(name);
    state_->revocations[NormalName(name)]++;
}

void OscarServer::Shutdown() {
    state_->stopping = true;
    boost::system::error_code ignored;
    state_->auth.close(ignored);
    state_->bos.close(ignored);
    state_->services.hub.EndAll();
}

std::size_t OscarServer::OpenConnections() const { return state_->open; }
std::size_t OscarServer::Sessions() const { return state_->redeemed; }

std::uint16_t OscarServer::AuthPort() const { return state_->options.auth_port; }

std::uint16_t OscarServer::BosPort() const { return state_->options.bos_port; }

}  // namespace bwl
