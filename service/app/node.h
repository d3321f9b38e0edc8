// One process of the service: the store's threads, presence, the password
// checks, the connection caps, the link to the other nodes of a cluster, the
// sign-on, BOS and web listeners, /metrics and the control socket, wired
// together on the caller's io_context.
//
// Constructing a Node binds every listener (the sign-on port last) or throws
// std::runtime_error with a message for the user. Run() serves until SIGINT
// or SIGTERM, a claim on the database lost to another service, or Stop():
// every session is ended with a channel-4 frame, the frames and the mail the
// ended sessions owe are given a little time to go out, and the io_context is
// stopped. SIGHUP reads the HTTPS certificate and key again. Run() returns
// the process's exit status.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/control_channel.h"
#include "app/node_metrics.h"
#include "app/serve_options.h"
#include "cluster/cluster.h"
#include "core/hub.h"
#include "core/other_nodes.h"
#include "core/password_checks.h"
#include "core/services.h"
#include "core/sign_on_gate.h"
#include "core/throttle.h"
#include "metrics/metrics.h"
#include "metrics/metrics_listener.h"
#include "net/admission.h"
#include "net/queue_budget.h"
#include "oscar/flap_connection.h"
#include "oscar/oscar_server.h"
#include "store/store.h"
#include "store/store_workers.h"
#include "web/web_site.h"

namespace bwl {

// A node's longest wait for its PostgreSQL server, per connection attempt to
// a host and per statement: a sign-on is answered well within a client's
// patience, as unavailable, when the server hangs.
inline constexpr std::chrono::seconds kServeStoreWaitLimit{3};

// The exit status when another service serves the database, at the start or
// later (the claim taken by another while this one was disconnected), or
// another process serves as this node of a cluster; the packaged unit does
// not restart the service into that conflict.
inline constexpr int kExitAnotherService = 4;

class Node {
public:
    // `store` is the first of the store's connections, the one that holds the
    // claim on the database (a node of a cluster holds none). `options` are
    // read as they are: a cluster's node name is set, the data directory exists.
    Node(boost::asio::io_context &io, const ServeOptions &options, std::unique_ptr<Store> store, Logger log);
    ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Runs the io_context until the node has stopped; handlers that throw are
    // logged and the node goes on.
    int Run();
    // Begins to stop, as a signal does; on the network thread.
    void Stop(const std::string &why);

    // The ports bound (the options may ask for any free one with 0).
    std::uint16_t AuthPort() const { return server_->AuthPort(); }
    std::uint16_t BosPort() const { return server_->BosPort(); }
    // The pool that checks passwords.
    boost::asio::thread_pool &Workers() { return workers_; }

private:
    // Threads hashing passwords.
    static constexpr std::size_t kWorkers = 2;

    std::vector<std::unique_ptr<Store>> OpenStoreConnections(std::unique_ptr<Store> first) const;
    void Schedule(std::chrono::milliseconds delay, std::function<void()> task);
    HubOptions HubOptionsWithMetrics();
    Admission::Limits ConnectionCaps() const;
    boost::asio::ip::address ResolveV4(const std::string &host, const char *what);
    void ResolveAddresses();
    void JoinCluster();
    void OpenControlChannel();
    void AccountChanged(std::string_view name);
    // The sign-on and BOS servers and the web site, with what they share:
    // the sign-on gate and what is asked of the other nodes.
    void BuildSignOn();
    void OpenMetricsListener();
    void WaitForReload();
    void WaitForSignals();
    void WaitDrained(int rounds);
    void LoseClaim(std::string_view why);

    boost::asio::io_context &io_;
    ServeOptions options_;
    Logger log_;
    QueueBudget &queue_budget_;  // kept by the io_context
    // Before any port is bound: a signal that comes as soon as a client could
    // connect is already ours (Asio keeps it until it is waited for).
    boost::asio::signal_set signals_;
    boost::asio::signal_set reload_signal_;
    boost::asio::thread_pool workers_{kWorkers};
    Metrics metrics_;
    StoreMetrics store_metrics_;
    StoreWorkers store_workers_;
    FlapCounters flap_counters_;
    Hub hub_;
    Throttle throttle_;
    Admission admission_;
    PasswordChecks checks_;
    std::unique_ptr<Cluster> cluster_;
    std::unique_ptr<OtherNodesSet> other_nodes_;
    std::unique_ptr<SignOnGate> gate_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<OscarServer> server_;
    std::unique_ptr<web::WebSite> site_;
    std::unique_ptr<ControlChannel> control_;
    std::unique_ptr<MetricsListener> metrics_listener_;
    boost::asio::steady_timer drain_;
    int exit_status_ = 0;
    bool stopping_ = false;
};

}  // namespace bwl
