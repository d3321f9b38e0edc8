// What the service's listeners share: the one network thread's io_context, a
// small pool for password hashing (too slow for the network thread) with the
// one queue in front of it, the store's threads, presence, the sign-on gate,
// the connection caps and what is asked of the other nodes (on one node, its
// own tables).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <string_view>

#include "net/admission.h"
#include "base/log_text.h"
#include "core/hub.h"
#include "core/other_nodes.h"
#include "core/password_checks.h"
#include "core/sign_on_gate.h"
#include "metrics/metrics.h"
#include "store/store_workers.h"

namespace bwl {

struct Services {
    boost::asio::io_context &io;
    boost::asio::thread_pool &workers;
    StoreWorkers &store;  // the network thread hands it jobs, never waits for it
    Hub &hub;
    SignOnGate &gate;
    PasswordChecks &checks;  // every password check goes through it, in turn
    Admission &admission;
    Metrics &metrics;
    std::filesystem::path data_dir;
    Logger log;  // one line to the service's log
    OtherNodes others;
};

}  // namespace bwl
