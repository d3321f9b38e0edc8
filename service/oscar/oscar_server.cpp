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
#include "cluster/cluster.h"
#include "oscar/bos_requests.h"
#include "net/listener.h"
#include "base/log_text.h"
#include "base/names.h"
#include "wire/oscar_frames.h"
#include "core/passwords.h"
#include "core/password_checks.h"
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
    Cookies cookies;
    // Per normal name, how often its cookies were revoked (account changed):
    // a session that redeemed its cookie before a revocation and had not yet
    // joined the hub learns of it here.
    std::map<std::string, std::uint64_t, std::less<>> revocations;
    std::size_t open = 0;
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

// Whether the sign-on may go on after an await: not when the service is
// stopping or the client has gone.
bool Gone(const State &state, const FlapConnection &conn) { return state.stopping || !conn.IsOpen(); }

// The refusal as the client receives it, logged and counted.
std::vector<std::uint8_t> Refuse(State &state, const FlapConnection &conn, const oscar::Login &credentials,
                                 Refusal refusal, std::string_view detail = {}) {
    RefusalText text = Describe(refusal);
    std::string line = "refused " + LogText(credentials.name) + " from " + conn.Address() + ": " + text.log;
    if (!detail.empty())
        line += ": " + std::string(detail);
    state.services.log(line);
    state.services.metrics.SignedOn(text.metric);
    return oscar::AuthFailure(credentials.name, state.options.signin_url, text.code);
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

// Across the nodes of a cluster an address has its tries once, not once per
// node: each check is counted in Redis from its start. Nothing when the
// check may begin.
awaitable<std::optional<Refusal>> TakeClusterTry(Services &services, const std::string &address,
                                                 const std::string &token) {
    Cluster::TryResult taken = Cluster::TryResult::busy;
    try {
        auto asked = services.cluster->Try("signon", address, token, {});
        taken = co_await std::move(asked);
    } catch (const std::exception &) {
        co_return Refusal::redis_unavailable;
    }
    if (taken == Cluster::TryResult::allowed)
        co_return std::nullopt;
    co_return taken == Cluster::TryResult::held_off ? Refusal::held_off : Refusal::checks_waiting;
}

// A cookie for the member whose password checked out: on one node from this
// server's table, in a cluster from Redis for the node that takes the member.
awaitable<std::variant<std::vector<std::uint8_t>, Refusal>> Admit(State &state, const Account &account,
                                                                  const std::string &bos) {
    Services &services = state.services;
    Cookies::Holder holder{account.name, account.generation};
    if (services.cluster == nullptr)
        co_return oscar::AuthSuccess(account.name, bos, state.cookies.Issue(std::move(holder)));
    std::optional<Cluster::Handout> handout;
    try {
        auto asked = services.cluster->HandOut(std::move(holder));
        handout = co_await std::move(asked);
    } catch (const std::exception &) {
    }
    if (!handout)
        co_return Refusal::no_node;
    co_return oscar::AuthSuccess(account.name, handout->bos, handout->cookie);
}

awaitable<void> Authorize(std::shared_ptr<State> state, tcp::socket socket, Admission::Ticket ticket) {
    Counted counted(*state);
    Services &services = state->services;
    std::optional<std::string> bos = BosAddress(*state, socket);
    auto conn = std::make_shared<FlapConnection>(std::move(socket), state->options.flap);
    ticket.OnEvict([weak = std::weak_ptr<FlapConnection>(conn)] {
        if (auto c = weak.lock())
            c->Close(EndReason::evicted);
    });
    conn->Start();
    conn->Deadline(kSignOnTime, EndReason::sign_on_timeout);
    auto frame = co_await conn->Read();
    if (!frame || frame->channel != oscar::kChannelSignon || !bos) {
        conn->Close(frame ? EndReason::malformed_frame : conn->Reason());
        co_return;
    }
    auto login = oscar::ParseLogin(frame->payload, frame->size);
    if (!login) {
        conn->Close(EndReason::malformed_frame);
        co_return;
    }
    // A copy: the frame's bytes belong to the reader's buffer.
    oscar::Login credentials = *login;
    const std::string &address = conn->Address();
    // A refusal that the service's state caused rather than the client's
    // tries: the connection ends as a store failure.
    auto unavailable = [&](Refusal refusal, std::string_view detail = {}) {
        conn->End(EndReason::store_failure, Refuse(*state, *conn, credentials, refusal, detail));
    };

    if (services.throttle.Refused(address)) {
        conn->End(EndReason::answered, Refuse(*state, *conn, credentials, Refusal::held_off));
        co_await conn->Closed();
        co_return;
    }
    std::string detail;
    auto found = co_await ReadAccount(services, credentials.name, &detail);
    if (Gone(*state, *conn)) {
        conn->Close(EndReason::shutdown);
        co_return;
    }
    if (auto *refusal = std::get_if<Refusal>(&found)) {
        unavailable(*refusal, detail);
        co_await conn->Closed();
        co_return;
    }
    std::optional<Account> account = std::get<std::optional<Account>>(std::move(found));
    std::string try_token;
    if (services.cluster != nullptr) {
        try_token = RandomHex(16);
        std::optional<Refusal> refused = co_await TakeClusterTry(services, address, try_token);
        if (Gone(*state, *conn)) {
            if (!refused)
                services.cluster->Finish("signon", address, try_token, false, {});
            conn->Close(EndReason::shutdown);
            co_return;
        }
        if (refused) {
            if (*refused == Refusal::held_off)
                conn->End(EndReason::answered, Refuse(*state, *conn, credentials, *refused));
            else
                unavailable(*refused);
            co_await conn->Closed();
            co_return;
        }
    }
    // An unknown name costs a check too, so that timing does not tell names
    // apart; either counts against the address unless the password is right.
    std::string hash = account ? account->password_hash : UnusableHash();
    std::string password = credentials.password;
    auto verified = std::make_shared<bool>(false);
    std::function<bool()> check = [hash, password, verified, known = account.has_value()] {
        *verified = IsValidPassword(password) && VerifyPassword(hash, password);
        return !(known && *verified);
    };
    PasswordChecks::Verdict verdict = co_await services.checks.Run(services.throttle, address, std::move(check));
    if (!try_token.empty())
        services.cluster->Finish("signon", address, try_token,
                                 verdict == PasswordChecks::Verdict::done && !(account && *verified), {});
    if (Gone(*state, *conn)) {
        conn->Close(EndReason::shutdown);
        co_return;
    }
    std::vector<std::uint8_t> reply;
    if (verdict == PasswordChecks::Verdict::held_off) {
        reply = Refuse(*state, *conn, credentials, Refusal::held_off);
    } else if (verdict == PasswordChecks::Verdict::busy) {
        reply = Refuse(*state, *conn, credentials, Refusal::checks_waiting);
    } else if (!account || !*verified) {
        reply = Refuse(*state, *conn, credentials, Refusal::wrong_password);
    } else {
        // The password was right for the account as it was read; an account
        // changed during the check must not be signed on as it was.
        auto again = co_await ReadAccount(services, credentials.name, &detail);
        if (Gone(*state, *conn)) {
            conn->Close(EndReason::shutdown);
            co_return;
        }
        if (auto *refusal = std::get_if<Refusal>(&again)) {
            unavailable(*refusal, detail);
            co_await conn->Closed();
            co_return;
        }
        if (!StillTheAccount(account->generation, std::get<std::optional<Account>>(again))) {
            unavailable(Refusal::account_changed);
            co_await conn->Closed();
            co_return;
        }
        if (account->suspended) {
            // Only the right password learns of the suspension: to a guesser
            // a suspended account looks like any other.
            reply = Refuse(*state, *conn, credentials, Refusal::suspended);
        } else {
            auto admitted = co_await Admit(*state, *account, *bos);
            if (Gone(*state, *conn)) {
                conn->Close(EndReason::shutdown);
                co_return;
            }
            if (auto *refusal = std::get_if<Refusal>(&admitted)) {
                reply = Refuse(*state, *conn, credentials, *refusal);
            } else {
                reply = std::get<std::vector<std::uint8_t>>(std::move(admitted));
                services.metrics.SignedOn(Metrics::SignOn::ok);
            }
        }
    }
    conn->End(EndReason::answered, std::move(reply));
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
        Services &services = state_->services;
        conn_->Start();
        conn_->Deadline(kSignOnTime, EndReason::sign_on_timeout);
        auto frame = co_await conn_->Read();
        if (!frame || frame->channel != oscar::kChannelSignon) {
            conn_->Close(frame ? EndReason::malformed_frame : conn_->Reason());
            co_return;
        }
        auto cookie = oscar::ParseCookie(frame->payload, frame->size);
        std::optional<Cookies::Holder> account;
        if (cookie && services.cluster != nullptr) {
            std::string presented(*cookie);
            bool reachable = true;
            try {
                auto redeemed = services.cluster->Redeem(std::move(presented));
                account = co_await std::move(redeemed);
            } catch (const std::exception &) {
                reachable = false;
            }
            if (!reachable) {
                services.log("refused a BOS connection from " + conn_->Address() + ": temporarily unavailable (redis)");
                conn_->End(EndReason::refused);
                co_await conn_->Closed();
                co_return;
            }
        } else if (cookie) {
            account = state_->cookies.Redeem(*cookie);
        }
        if (!account || state_->stopping) {
            services.log("refused a BOS connection from " + conn_->Address() + ": unknown, used or expired cookie");
            conn_->End(EndReason::refused);
            co_await conn_->Closed();
            co_return;
        }
        conn_->CancelDeadline();
        ticket.SignedOn();
        account_ = account->account;
        since_ = std::chrono::system_clock::now();
        const std::string normal = NormalName(account_);
        const std::uint64_t revoked = Revocations(normal);
        services.log("sign-on " + account_ + " from " + conn_->Address());
        Hub &hub = services.hub;
        // The buddy list, and the account as it is now: one that changed
        // since its password was checked does not get this session.
        struct Found {
            std::vector<std::string> buddies;
            std::optional<Account> account;
        };
        std::optional<Found> found;
        try {
            auto read = services.store.Call(normal, [name = account_](Store &store) {
                return Found{store.Buddies(name), store.FindAccount(name)};
            });
            found = co_await std::move(read);
        } catch (const StoreError &e) {
            if (!dynamic_cast<const StoreUnreachable *>(&e))
                services.log("store failure while reading the buddy list of " + account_ + ": " + LogText(e.what()));
        }
        if (!found || !conn_->IsOpen() || state_->stopping) {
            conn_->End(found ? EndReason::shutdown : EndReason::store_failure);
        } else if (Revocations(normal) != revoked || !StillTheAccount(account->generation, found->account)) {
            // The account changed after its password was checked, or while
            // its buddy list was read: this session would go on under what
            // no longer holds.
            services.log("refused " + account_ + " from " + conn_->Address() + ": " +
                         Describe(Refusal::account_changed).log);
            conn_->End(EndReason::account_changed);
        } else {
            std::vector<std::string> buddies = std::move(found->buddies);
            if (services.cluster != nullptr) {
                // A session of this name on another node ends first: its
                // watchers see it depart before this one arrives.
                auto claimed = services.cluster->Claim(normal);
                co_await std::move(claimed);
                if (!conn_->IsOpen() || state_->stopping || Revocations(normal) != revoked) {
                    conn_->End(conn_->IsOpen() && !state_->stopping ? EndReason::account_changed : EndReason::shutdown);
                    co_await conn_->Closed();
                    Finish();
                    co_return;
                }
            }
            hub.Begin(*this, account_, buddies);
            begun_ = true;
            conn_->StartKeepAlive();
            while (conn_->IsOpen()) {
                frame = co_await conn_->Read();
                if (!frame)
                    break;
                if (HandleBosFrame(hub, *this, *frame) == BosAction::close) {
                    conn_->Close(EndReason::closed_by_client);
                    break;
                }
                // The next frame waits for this one's answer from the store.
                if (hub.Busy(*this)) {
                    asio::steady_timer idle(co_await asio::this_coro::executor,
                                            asio::steady_timer::time_point::max());
                    hub.WhenIdle(*this, [&idle] { idle.cancel(); });
                    co_await idle.async_wait(kAsTuple);
                }
            }
        }
        co_await conn_->Closed();
        Finish();
    }

    // The session is over: watchers see it leave, and whatever its client had
    // not acknowledged becomes mail. The one way out of every BOS session.
    void Finish() {
        if (finished_)
            return;
        finished_ = true;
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
    bool begun_ = false, finished_ = false;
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
    state_->cookies.Revoke(name);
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

std::uint16_t OscarServer::AuthPort() const { return state_->options.auth_port; }

std::uint16_t OscarServer::BosPort() const { return state_->options.bos_port; }

}  // namespace bwl
