// What `serve` runs with: each component's own options (their defaults are
// declared with them), and what only the program has. The command line and
// the settings file write into these fields directly; nothing copies them
// into another struct of options.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "cluster/cluster.h"
#include "core/hub.h"
#include "net/admission.h"
#include "oscar/oscar_server.h"
#include "web/web_site.h"

namespace bwl {

// Where the service's data is and which nodes share it: what `serve` and the
// account commands have in common.
struct DataOptions {
    std::filesystem::path dir;
    // The store's URL; empty for the data directory's own SQLite file.
    std::string store;
    // The Redis of the nodes that make one service; empty for a service of one.
    std::string cluster;
    // A file whose first line is the Redis password, so that the password is
    // on no command line and in no settings file.
    std::string cluster_password_file;
    // `cluster` with its password, read once the command line is parsed (and
    // before an account command gives up root: the file may be root's alone).
    std::optional<RedisSeeds> cluster_redis;
};

struct ServeOptions {
    DataOptions data;
    // An IPv4 address or name: sign-on, BOS and the web site listen on it.
    std::string listen = OscarOptions{}.listen.to_string();
    // Connections in all; 0: as many as the descriptor limit allows, less a reserve.
    std::size_t max_connections = 0;
    // Bytes the outgoing queues may hold together; 0: a quarter of the
    // memory the process may use.
    std::size_t queue_budget = 0;
    // The demo account is made at the data directory's first start with it.
    bool demo = false;
    // ADDR:PORT of /metrics; empty for none.
    std::string metrics;

    HubOptions hub;
    // Its listen address is `listen`, resolved; the flap counters and budget
    // are the node's.
    OscarOptions oscar;
    // Its listen address is `listen`, resolved.
    web::WebOptions web;
    // Its total is max_connections, or what the descriptor limit allows.
    Admission::Limits admission;
    // Its Redis is data.cluster_redis; `node` is always set once the command
    // line is read; `bos` is where this node's listeners are.
    ClusterOptions cluster;
};

}  // namespace bwl
