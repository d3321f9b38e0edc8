#include "app/serve.h"

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <iostream>

#include "app/account_commands.h"
#include "app/data_dir.h"
#include "app/data_dir_lock.h"
#include "app/log.h"
#include "app/node.h"
#include "base/names.h"
#include "build_settings.h"
#include "core/passwords.h"

namespace bwl {

namespace {

// The account commands learn from the store whether they must tell a
// cluster; the address only, never the password. A service of one that
// follows a cluster on its store clears it.
void RecordCluster(Store &store, const std::optional<RedisSeeds> &cluster_redis) {
    if (cluster_redis)
        store.SetSetting(kClusterSetting, cluster_redis->Shown());
    else if (std::optional<std::string> recorded = store.Setting(kClusterSetting); recorded && !recorded->empty())
        store.SetSetting(kClusterSetting, "");
}

// Once per data directory, so that an operator who removes it is not given it
// back: the account the Sign-On form offers, whose password the program
// itself shows.
void MakeDemoAccount(Store &store) {
    if (store.Setting("demo-account-created"))
        return;
    if (IsValidScreenName(settings::demo_screen_name) && IsValidPassword(settings::demo_password) &&
        !store.FindAccount(settings::demo_screen_name)) {
        store.AddAccount(settings::demo_screen_name, HashPassword(settings::demo_password));
        // Its first sign-on finds someone online to talk to.
        store.AddBuddy(settings::demo_screen_name, kBotName);
    }
    store.SetSetting("demo-account-created", "1");
}

}  // namespace

int Serve(const ServeOptions &options) {
    std::signal(SIGPIPE, SIG_IGN);
    MakeDataDir(options.data.dir);
    DataDirLock lock(options.data.dir);
    auto store = OpenDataStore(options.data, Store::kBusyTimeout, kServeStoreWaitLimit);
    // The nodes of a cluster share the database by design; a service of one
    // keeps it to itself.
    if (!options.data.cluster_redis && !store->ClaimForService()) {
        std::cerr << "bwl-service: another bwl-service is serving this database\n";
        return kExitAnotherService;
    }
    RecordCluster(*store, options.data.cluster_redis);
    if (options.demo)
        MakeDemoAccount(*store);
    boost::asio::io_context io(1);
    Node node(io, options, std::move(store), Log);
    return node.Run();
}

}  // namespace bwl
