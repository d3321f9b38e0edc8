// What the service's listeners share: the one network thread's io_context, a
// small pool for password hashing (too slow for the network thread) with the
// one queue in front of it, the store's threads, presence, the failure
// throttle and the connection caps.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <string_view>

#include "net/admission.h"
#include "base/log_text.h"
#include "core/hub.h"
#include "core/password_checks.h"
#include "metrics/metrics.h"
#include "store/store_workers.h"
#include "core/throttle.h"

namespace bwl {

class Cluster;

struct Services {
    boost::asio::io_context &io;
    boost::asio::thread_pool &workers;
    StoreWorkers &store;  // the network thread hands it jobs, never waits for it
    Hub &hub;
    Throttle &throttle;
    PasswordChecks &checks;  // every password check goes through it, in turn
    Admission &admission;
    Metrics &metrics;
    std::filesystem::path data_dir;
    Logger log;  // one line to the service's log
    // The other nodes, when this one is part of a cluster; null otherwise.
    Cluster *cluster = nullptr;
};

}  // namespace bwl
