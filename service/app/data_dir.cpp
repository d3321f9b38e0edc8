/*
 * Chooses a default data directory from the effective user and the environment, makes a directory
 * private to its owner, and lets a root process go on as that owner.
 */
#include "app/data_dir.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bwl {

std::filesystem::path DefaultDataDir() {
    if (geteuid() == 0)
        return "/var/lib/bwl-service";
    // A variable set to an empty string counts as unset, so the choice falls through to HOME.
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::filesystem::path(xdg) / "bwl-service";
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local/share/bwl-service";
    return "bwl-service-data";
}

void MakeDataDir(const std::filesystem::path &dir) {
    std::filesystem::create_directories(dir);
    // Creation follows the umask and leaves an existing directory's mode alone; this makes it 0700
    // either way.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

// A database or journal made by root would be one the service cannot write.
void BecomeOwnerOf(const std::filesystem::path &dir) {
    if (geteuid() != 0)
        return;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        throw std::runtime_error("cannot look at " + dir.string() + ": " + std::strerror(errno));
    if (st.st_uid == 0)
        return;
    gid_t gid = st.st_gid;
    std::string home;
    // A uid without a passwd entry gets the directory's group and keeps the current HOME.
    if (const passwd *pw = getpwuid(st.st_uid)) {
        gid = pw->pw_gid;
        home = pw->pw_dir;
    }
    // Groups go first: after setuid the process is no longer root and could not change them.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(st.st_uid) != 0)
        throw std::runtime_error("cannot run as the owner (uid " + std::to_string(st.st_uid) + ") of " +
                                 dir.string() + ": " + std::strerror(errno) + "; run the command as that user");
    // libpq reads the password file in $HOME: the service's, as the service does.
    if (!home.empty())
        setenv("HOME", home.c_str(), 1);
}

}  // namespace bwl
