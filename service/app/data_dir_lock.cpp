#include "app/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace bwl {
namespace {

std::string Reason(int err) { return std::strerror(err); }

// The holder's process id as it wrote it, or empty. The holder writes it just
// after taking the lock, so a reader that comes in between waits a moment.
std::string HolderPid(int fd) {
    for (int attempt = 0; attempt < 25; attempt++) {
        char text[32];
        ssize_t n = pread(fd, text, sizeof text, 0);
        std::string pid;
        for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++)
            pid += text[i];
        if (!pid.empty() && n > static_cast<ssize_t>(pid.size()) && text[pid.size()] == '\n')
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

}  // namespace

DataDirLock::DataDirLock(const std::filesystem::path &dir) {
    const std::filesystem::path file = dir / kFileName;
    fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + file.string() + ": " + Reason(errno));
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        const std::string pid = err == EWOULDBLOCK ? HolderPid(fd_) : std::string();
        close(fd_);
        if (err != EWOULDBLOCK)
            throw std::runtime_error("cannot lock " + file.string() + ": " + Reason(err));
        throw DataDirInUse("another bwl-service " + (pid.empty() ? std::string() : "(pid " + pid + ") ") +
                           "is serving " + dir.string());
    }
    // Written over the old text and then cut to length, so that a reader
    // never sees an empty file once a pid has been there.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
        ftruncate(fd_, static_cast<off_t>(pid.size())) != 0) {
        const int err = errno;
        close(fd_);
        throw std::runtime_error("cannot write " + file.string() + ": " + Reason(err));
    }
}

DataDirLock::~DataDirLock() {
    // Closing the only descriptor lets go of the lock. The file stays: removing
    // it could let a second process lock a new file while a third still holds
    // the old one.
    close(fd_);
}

}  // namespace bwl
