#include "app/node.h"

#include <boost/asio/ip/tcp.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <list>
#include <stdexcept>

#include "app/systemd_notify.h"
#include "base/log_text.h"
#include "cluster/shared_state.h"
#include "wire/out_frame.h"

namespace bwl {

namespace asio = boost::asio;

namespace {

// Descriptors kept back from connections: the store, its journal, the
// listeners, the control socket, TLS files and the like.
constexpr rlim_t kDescriptorHeadroom = 64;
// Connections to a PostgreSQL store, each with a thread of its own.
constexpr int kPostgresConnections = 4;
// How often the connection that holds the claim on the database is probed
// when it has nothing else to do.
constexpr std::chrono::seconds kClaimProbe{2};

// Raises the soft descriptor limit to the hard one and returns how many
// connections fit well inside it.
std::size_t ConnectionsThatFit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1000;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
    return usable > 2 * kDescriptorHeadroom ? static_cast<std::size_t>(usable - kDescriptorHeadroom)
                                            : static_cast<std::size_t>(usable / 2);
}

// The queue budgets of the nodes on one io_context live as long as it does:
// connections that its handlers still hold when it is destroyed leave their
// budget as they go.
class QueueBudgets : public asio::execution_context::service {
public:
    using key_type = QueueBudgets;
    static inline asio::execution_context::id id;

    explicit QueueBudgets(asio::execution_context &owner) : service(owner) {}
    QueueBudget &Add(std::size_t limit) { return budgets_.emplace_back(limit); }

private:
    void shutdown() override {}

    std::list<QueueBudget> budgets_;
};

QueueBudget &NewQueueBudget(asio::io_context &io, std::size_t limit) {
    return asio::use_service<QueueBudgets>(io).Add(limit == 0 ? DefaultQueueBudget() : limit);
}

}  // namespace

Node::Node(asio::io_context &io, const ServeOptions &options, std::unique_ptr<Store> store, Logger log)
    : io_(io),
      options_(options),
      log_(std::move(log)),
      queue_budget_(NewQueueBudget(io, options.queue_budget)),
      signals_(io, SIGINT, SIGTERM),
      reload_signal_(io, SIGHUP),
      store_metrics_(RegisterStoreMetrics(metrics_.Registry())),
      // The store's threads: one for a SQLite file (one writer at a time is
      // all it allows), a few for PostgreSQL, each with a connection of its
      // own; the first holds the claim on the database.
      store_workers_(
          io.get_executor(), OpenStoreConnections(std::move(store)), log_,
          [this](double seconds, bool failed) { store_metrics_.Count(seconds, failed); },
          options.data.cluster_redis ? std::chrono::milliseconds{0} : std::chrono::milliseconds{kClaimProbe},
          [this](std::string_view why) { LoseClaim(why); }),
      hub_(
          store_workers_,
          [this](std::chrono::milliseconds delay, std::function<void()> task) { Schedule(delay, std::move(task)); },
          log_, HubOptionsWithMetrics()),
      admission_(ConnectionCaps(), log_),
      checks_(io.get_executor(), workers_, kWorkers),
      drain_(io) {
    RegisterCoreMetrics(metrics_.Registry(), hub_, admission_, flap_counters_, store_workers_, checks_);
    ResolveAddresses();
    JoinCluster();
    RegisterQueueMetrics(metrics_.Registry(), queue_budget_);
    OpenControlChannel();
    BuildSignOn();
    const Admission::Limits &caps = admission_.Caps();
    log_("serving sign-on on " + options_.oscar.listen.to_string() + ":" + std::to_string(options_.oscar.auth_port) +
         ", BOS on port " + std::to_string(options_.oscar.bos_port) + ", data in " + options_.data.dir.string() +
         "; at most " + std::to_string(caps.total) + " connections, " + std::to_string(caps.pending_per_address) +
         " not signed on per address");
}

Node::~Node() = default;

std::vector<std::unique_ptr<Store>> Node::OpenStoreConnections(std::unique_ptr<Store> first) const {
    std::vector<std::unique_ptr<Store>> stores;
    stores.push_back(std::move(first));
    // The others need no built-in accounts checked again, only a connection.
    bool postgres = ParseStoreUrl(options_.data.store).kind == StoreUrl::Kind::postgresql;
    for (int i = 1; postgres && i < kPostgresConnections; i++)
        stores.push_back(OpenStore(options_.data.store, Store::kBusyTimeout, kServeStoreWaitLimit));
    return stores;
}

void Node::Schedule(std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    timer->async_wait([this, timer, task = std::move(task)](boost::system::error_code ec) {
        if (ec)
            return;
        try {
            task();
        } catch (const std::exception &e) {
            log_("a timed task failed: " + LogText(e.what()));
        }
    });
}

HubOptions Node::HubOptionsWithMetrics() {
    HubOptions hub = options_.hub;
    hub.metrics = &metrics_;
    return hub;
}

Admission::Limits Node::ConnectionCaps() const {
    Admission::Limits caps = options_.admission;
    std::size_t fit = ConnectionsThatFit();
    caps.total = options_.max_connections == 0 ? fit : std::min(options_.max_connections, fit);
    return caps;
}

asio::ip::address Node::ResolveV4(const std::string &host, const char *what) {
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(io_);
    auto results = resolver.resolve(asio::ip::tcp::v4(), host, "", ec);
    if (ec || results.empty())
        throw std::runtime_error(std::string("cannot resolve the ") + what + " address \"" + host + "\" to IPv4");
    return results.begin()->endpoint().address();
}

// The one listen address of every listener; the advertised host must be one
// that clients can reach.
void Node::ResolveAddresses() {
    options_.oscar.listen = ResolveV4(options_.listen, "listen");
    options_.web.listen = options_.oscar.listen;
    if (!options_.oscar.advertise.empty())
        ResolveV4(options_.oscar.advertise, "advertised");
}

void Node::JoinCluster() {
    if (!options_.data.cluster_redis)
        return;
    // Clients of every node are sent here by this address.
    const OscarOptions &oscar = options_.oscar;
    std::string bos_host = oscar.advertise.empty() ? oscar.listen.to_string() : oscar.advertise;
    if (oscar.listen.is_unspecified() && oscar.advertise.empty())
        throw std::runtime_error("a node listening on every address needs --advertise: the BOS host handed to clients");
    ClusterOptions cluster = options_.cluster;
    cluster.redis = *options_.data.cluster_redis;
    cluster.bos = bos_host + ":" + std::to_string(oscar.bos_port);
    cluster_ = std::make_unique<Cluster>(io_.get_executor(), cluster, hub_, log_);
    hub_.SetElsewhere(cluster_.get());
    RegisterClusterMetrics(metrics_.Registry(), *cluster_);
}

// `account remove`, `account passwd` and `account suspend` in another
// process: the member's sessions end at once, so nobody goes on under a
// password that changed, an account that is gone or a suspension.
void Node::AccountChanged(std::string_view name) {
    if (server_)
        server_->RevokeCookies(name);
    if (hub_.EndMember(name, EndReason::account_changed))
        log_("ended the session of " + LogText(name) + ": account changed");
    if (site_)
        site_->EndMember(name);
}

void Node::OpenControlChannel() {
    // In a cluster the other nodes are told too (each then acts as above).
    control_ = std::make_unique<ControlChannel>(
        io_, options_.data.dir,
        [this](std::string_view name) {
            if (cluster_)
                cluster_->AccountChanged(name);
            else
                AccountChanged(name);
        },
        log_);
    if (cluster_) {
        cluster_->on_account_changed = [this](std::string_view name) { AccountChanged(name); };
        // Two processes under one name would each take the other's members
        // and cookies: the one that came second gives way.
        cluster_->on_name_taken = [this](const std::string &why) {
            if (stopping_)
                return;
            exit_status_ = kExitAnotherService;
            Stop(why + "; stopping with exit status " + std::to_string(kExitAnotherService));
        };
        cluster_->Start();
    }
    // `bwl-service sessions` in another process.
    control_->OnSessions([this] {
        std::vector<std::string> lines;
        for (const SessionInfo &session : hub_.Sessions()) {
            auto since = std::chrono::duration_cast<std::chrono::seconds>(session.since.time_since_epoch());
            lines.push_back(session.name + "\t" + std::to_string(since.count()) + "\t" + session.address);
        }
        return lines;
    });
}

void Node::BuildSignOn() {
    other_nodes_ = OtherNodesFor(cluster_.get());
    gate_ = std::make_unique<SignOnGate>(throttle_, other_nodes_->Get().tries);
    services_ = std::make_unique<Services>(Services{io_, workers_, store_workers_, hub_, *gate_, checks_, admission_,
                                                    metrics_, options_.data.dir, log_, other_nodes_->Get()});
    OscarOptions oscar = options_.oscar;
    oscar.flap.counters = &flap_counters_;
    oscar.flap.budget = &queue_budget_;
    const web::WebOptions &web = options_.web;
    oscar.signin_url = "http://" + web.host +
                       (web.http_port == 80 || web.http_port == 0 ? "" : ":" + std::to_string(web.http_port)) +
                       "/lite/signin";
    // The sign-on port last: a client that reaches it finds the rest bound.
    site_ = std::make_unique<web::WebSite>(*services_, web);
    OpenMetricsListener();
    server_ = std::make_unique<OscarServer>(*services_, oscar);
    if (cluster_)
        cluster_->CountSessionsBy([server = server_.get()] { return server->Sessions(); });
}

void Node::OpenMetricsListener() {
    const std::string &at_text = options_.metrics;
    if (at_text.empty())
        return;
    auto colon = at_text.rfind(':');
    asio::ip::tcp::endpoint at(ResolveV4(at_text.substr(0, colon), "metrics"),
                               static_cast<std::uint16_t>(std::stoi(at_text.substr(colon + 1))));
    metrics_listener_ = std::make_unique<MetricsListener>(io_, at, [this] { return metrics_.Render(); }, log_);
    log_("metrics on http://" + at.address().to_string() + ":" + std::to_string(metrics_listener_->Port()) +
         "/metrics");
}

int Node::Run() {
    // Under systemd (Type=notify): every listener is bound, the service is up.
    NotifyReady();
    WaitForReload();
    WaitForSignals();
    // Whatever a handler throws is logged and the service goes on: no fault
    // of one request ends everybody's sessions.
    for (;;) {
        try {
            io_.run();
            break;
        } catch (const std::exception &e) {
            log_("a handler failed: " + LogText(e.what()));
        }
    }
    if (cluster_)
        cluster_->Stop();
    workers_.join();
    // Whatever the store threads had not begun is dropped with its answer.
    store_workers_.Stop();
    log_("stopped");
    return exit_status_;
}

// SIGHUP (systemctl reload): the HTTPS certificate and key are read again;
// every connection stays.
void Node::WaitForReload() {
    reload_signal_.async_wait([this](boost::system::error_code ec, int) {
        if (ec)
            return;
        log_("reloading on SIGHUP");
        NotifyReloading();
        site_->ReloadTls();
        NotifyReady();
        WaitForReload();
    });
}

void Node::WaitForSignals() {
    signals_.async_wait([this](boost::system::error_code ec, int signal) {
        if (ec)
            return;
        Stop(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    });
}

// A signal ends every session with a channel-4 frame, waits briefly for the
// frames to go out, and stops.
void Node::Stop(const std::string &why) {
    if (stopping_)
        return;
    stopping_ = true;
    log_(why);
    NotifyStopping();
    signals_.cancel();
    reload_signal_.cancel();
    control_->Close();
    site_->Close();
    if (metrics_listener_)
        metrics_listener_->Close();
    if (cluster_)
        cluster_->Leave();
    server_->Shutdown();
    WaitDrained(100);
}

// The wait covers the mail that the ended sessions owe, too: it is written
// before the service stops, unless the store cannot take it.
void Node::WaitDrained(int rounds) {
    if ((server_->OpenConnections() == 0 && hub_.MailWaiting() == 0) || rounds == 0) {
        if (hub_.MailWaiting() > 0)
            log_("stopping with " + std::to_string(hub_.MailWaiting()) +
                 " accepted message(s) the store did not take: they are lost");
        io_.stop();
        return;
    }
    drain_.expires_after(std::chrono::milliseconds(50));
    drain_.async_wait([this, rounds](boost::system::error_code) { WaitDrained(rounds - 1); });
}

// Two services on one database would each sign the same member on: the one
// that lost the claim stops at once.
void Node::LoseClaim(std::string_view why) {
    if (stopping_)
        return;
    exit_status_ = kExitAnotherService;
    Stop("lost the claim on the database: " + LogText(why) + "; stopping with exit status " +
         std::to_string(kExitAnotherService));
}

}  // namespace bwl
