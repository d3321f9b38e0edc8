// The metrics a node registers beside those its parts count themselves. Each
// function registers one group, in the order in which /metrics lists them;
// the gauges read the parts at each scrape, so the parts must outlive the
// registry's use.
#pragma once

#include "cluster/cluster.h"
#include "core/hub.h"
#include "core/password_checks.h"
#include "metrics/metrics.h"
#include "net/admission.h"
#include "net/queue_budget.h"
#include "oscar/flap_connection.h"
#include "store/store_workers.h"

namespace bwl {

// Every job the running service gives the store is timed; registered before
// the store's threads start.
struct StoreMetrics {
    Histogram &seconds;
    Counter &failures;
    void Count(double job_seconds, bool failed) const;
};
StoreMetrics RegisterStoreMetrics(MetricRegistry &registry);

// What the hub, the caps, the transport, the store's queue and the password
// checks know already; also times each password check.
void RegisterCoreMetrics(MetricRegistry &registry, Hub &hub, Admission &admission, const FlapCounters &flap,
                         StoreWorkers &store, PasswordChecks &checks);

void RegisterClusterMetrics(MetricRegistry &registry, Cluster &cluster);

void RegisterQueueMetrics(MetricRegistry &registry, QueueBudget &budget);

}  // namespace bwl
