/*
 * Connects the node's parts to the metric registry in two ways. Numbers that a part already keeps
 * are read through a lambda whenever the registry asks for them, so the parts do no extra work as
 * they change. Durations and store failures have no such running value and are pushed as they
 * happen, through StoreMetrics::Count() and the on_checked hook. A password check answered before
 * RegisterCoreMetrics() has set that hook is not timed.
 */
#include "app/node_metrics.h"

namespace bwl {

// A failed job is counted in both metrics, so failures divided by the histogram's count gives the
// share that failed. The method can be const because the members are references: it changes the
// metrics, not the struct.
void StoreMetrics::Count(double job_seconds, bool failed) const {
    seconds.Observe(job_seconds);
    if (failed)
        failures.Add();
}

StoreMetrics RegisterStoreMetrics(MetricRegistry &registry) {
    // The bounds are in seconds, from half a millisecond to one second, in rising order.
    Histogram &seconds = registry.AddHistogram("bwl_store_operation_seconds",
                                               "Store jobs by their duration on a store thread.",
                                               {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1});
    Counter &failures = registry.AddCounter("bwl_store_failures_total", "Store jobs that failed.");
    // The struct holds references, so every copy of it counts into the same two metrics.
    return {seconds, failures};
}

void RegisterCoreMetrics(MetricRegistry &registry, Hub &hub, Admission &admission, const FlapCounters &flap,
                         StoreWorkers &store, PasswordChecks &checks) {
    // The parameters are references, so a lambda that captures one by reference refers to the
    // caller's object and still works after this function has returned.
    registry.AddGauge("bwl_members_signed_on", "Members signed on now (the bot not counted).",
                      [&hub] { return static_cast<double>(hub.SessionCount()); });
    registry.AddGauge("bwl_connections_open", "Connections open now, by kind.",
                      [&admission] { return static_cast<double>(admission.Open(Admission::Kind::oscar)); },
                      {{"kind", "oscar"}});
    // Same name and help as the gauge above: the kind label alone tells the two series apart, so
    // the texts must be changed together.
    registry.AddGauge("bwl_connections_open", "Connections open now, by kind.",
                      [&admission] { return static_cast<double>(admission.Open(Admission::Kind::web)); },
                      {{"kind", "web"}});
    // The transport adds to these totals itself. As a double a total stays exact up to 2^53, about
    // 9 petabytes.
    registry.AddCounterFunction("bwl_received_bytes_total", "Bytes received on OSCAR connections.",
                                [&flap] { return static_cast<double>(flap.bytes_in); });
    registry.AddCounterFunction("bwl_sent_bytes_total", "Bytes sent on OSCAR connections.",
                                [&flap] { return static_cast<double>(flap.bytes_out); });
    registry.AddCounterFunction("bwl_dropped_not_reading_total",
                                "OSCAR connections ended because their client stopped reading.",
                                [&flap] { return static_cast<double>(flap.not_reading); });
    registry.AddCounterFunction("bwl_malformed_frames_total", "OSCAR connections ended for a malformed frame.",
                                [&flap] { return static_cast<double>(flap.malformed); });
    registry.AddGauge("bwl_store_jobs_waiting", "Store jobs handed to the store threads and not yet begun.",
                      [&store] { return static_cast<double>(store.Waiting()); });
    registry.AddGauge("bwl_mail_waiting_for_store", "Accepted messages the store has not yet taken as mail.",
                      [&hub] { return static_cast<double>(hub.MailWaiting()); });
    registry.AddGauge("bwl_password_checks_waiting", "Password checks waiting for their turn.",
                      [&checks] { return static_cast<double>(checks.Waiting()); });
    registry.AddGauge("bwl_password_checks_running", "Password checks under way.",
                      [&checks] { return static_cast<double>(checks.Running()); });
    Histogram &check_seconds = registry.AddHistogram(
        "bwl_password_check_seconds", "Password checks by the time from request to answer, waiting included.",
        {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
    // check_seconds is itself a reference, so the lambda keeps the registry's histogram and not a
    // local variable. The assignment replaces any handler set on on_checked before.
    checks.on_checked = [&check_seconds](double seconds) { check_seconds.Observe(seconds); };
}

void RegisterClusterMetrics(MetricRegistry &registry, Cluster &cluster) {
    // RemoteCount() walks the whole watch list at each reading and counts those online on another
    // node. With three members watched, one online elsewhere, one online here and one offline,
    // this shows 1 and the next gauge 3.
    registry.AddGauge("bwl_cluster_members_elsewhere",
                      "Members online on the other nodes of the cluster that members of this node watch.",
                      [&cluster] { return static_cast<double>(cluster.RemoteCount()); });
    registry.AddGauge("bwl_cluster_watched", "Members whose presence this node follows: those its members watch, wherever they are.",
                      [&cluster] { return static_cast<double>(cluster.Watched()); });
    // A node subscribes to two channels of its own, one for each member signed on here and one for
    // each member watched: 10 members here and 25 watched settle at 2 + 10 + 25 = 37.
    registry.AddGauge("bwl_redis_subscriptions", "Sharded channels this node is subscribed to.",
                      [&cluster] { return static_cast<double>(cluster.Commands().Subscriptions()); });
    registry.AddGauge("bwl_redis_shards", "Primaries of the cluster's Redis, as the slot map last read names them.",
                      [&cluster] { return static_cast<double>(cluster.Commands().Shards()); });
    registry.AddCounterFunction("bwl_redis_read_bytes_total", "Bytes this node has read from Redis, on every link.",
                                [&cluster] { return static_cast<double>(cluster.Commands().BytesRead()); });
    // A message also stops waiting when it is refused, when nobody listens on the recipient's
    // channel, or when it is kept as mail, so a fall does not prove delivery.
    registry.AddGauge("bwl_cluster_messages_unacknowledged",
                      "Messages handed to other nodes and not yet acknowledged.",
                      [&cluster] { return static_cast<double>(cluster.AwaitingAck()); });
}

void RegisterQueueMetrics(MetricRegistry &registry, QueueBudget &budget) {
    // Held and limit are separate gauges in the same unit, so a graph can show how near the queues
    // are to the point where connections are ended.
    registry.AddGauge("bwl_queued_bytes", "Bytes the OSCAR connections' outgoing queues hold in memory, in all.",
                      [&budget] { return static_cast<double>(budget.Held()); });
    registry.AddGauge("bwl_queue_budget_bytes", "What the OSCAR connections' outgoing queues may hold in all.",
                      [&budget] { return static_cast<double>(budget.Limit()); });
    registry.AddCounterFunction("bwl_dropped_over_budget_total",
                                "OSCAR connections ended because the queues together went over their budget.",
                                [&budget] { return static_cast<double>(budget.Dropped()); });
}

}  // namespace bwl
