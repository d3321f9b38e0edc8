// The commands that work on the store beside the service: the account
// commands, `sessions` and `store copy`. Each prints what it did on standard
// output and returns the process's exit status; a failure that changed
// nothing throws std::runtime_error with a message for the user.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/serve_options.h"
#include "store/store.h"

namespace bwl {

// An account command that changed the store but could not tell the running
// service (or the cluster) to end the member's sessions.
inline constexpr int kExitServiceNotTold = 3;

// The store's setting that tells the account commands a cluster shares the
// store: the nodes' Redis (never its password), or empty.
inline constexpr const char *kClusterSetting = "cluster-redis";

// The data's store (`data.store`, or the directory's own SQLite file, which
// must then exist), with the built-in accounts reserved.
// `busy_timeout`: how long a statement waits for another writer's lock;
// `wait_limit`: the longest wait for a database server (zero: none).
std::unique_ptr<Store> OpenDataStore(const DataOptions &data, std::chrono::milliseconds busy_timeout,
                                     std::chrono::milliseconds wait_limit = {});

// The account commands on one data directory and store. The commands that end
// sessions tell the running service, or every node of the cluster.
class AccountCommands {
public:
    explicit AccountCommands(DataOptions data) : data_(std::move(data)) {}

    int Add(const std::string &name);
    int Passwd(const std::string &name);
    int Remove(const std::string &name);
    // A suspended member keeps everything but may not sign on.
    int Suspend(const std::string &name, bool suspended);
    int List();
    // Lines NAME:PASSWORD; blank lines and lines starting with # are skipped.
    int Import(const std::string &file);
    // Who is signed on to the running service, since when and from where.
    int Sessions();

private:
    std::unique_ptr<Store> OpenAsOwner();
    int EndRunningSessions(const std::string &name);
    void CheckClusterGiven(Store &store) const;

    DataOptions data_;
};

// Into a new store only: the built-in accounts it was given at its first
// start are replaced by the source's.
int StoreCopy(const std::string &from, const std::string &to);

}  // namespace bwl
