// One service per data directory: two processes writing the same database and
// answering for the same members would each think the other's members offline.
// `serve` holds an exclusive flock on serve.lock in the data directory for as
// long as it runs; the kernel lets go of it however the process ends, so a
// lock file left by a crash is never in the way.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace bwl {

// Another process holds the data directory. what(): "another bwl-service
// (pid N) is serving DIR".
struct DataDirInUse : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class DataDirLock {
public:
    // Takes the lock without waiting and writes this process's id into the
    // file. Throws DataDirInUse when another process holds it, or
    // std::runtime_error when the file cannot be opened or locked.
    explicit DataDirLock(const std::filesystem::path &dir);
    ~DataDirLock();
    DataDirLock(const DataDirLock &) = delete;
    DataDirLock &operator=(const DataDirLock &) = delete;

    static constexpr const char *kFileName = "serve.lock";

private:
    int fd_ = -1;
};

}  // namespace bwl
