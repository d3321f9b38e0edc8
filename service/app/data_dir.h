// The data directory: where it is by default, making it for `serve`, and
// running an account command as its owner. Failures throw std::runtime_error
// with a message for the user.
#pragma once

#include <filesystem>

namespace bwl {

// The SQLite file of a data directory whose store is not given elsewhere.
inline constexpr const char *kDatabaseFile = "service.db";

// root's is the packaged service's; anyone else's is under their home.
std::filesystem::path DefaultDataDir();

// Creates it when missing; only its owner may enter it.
void MakeDataDir(const std::filesystem::path &dir);

// When root runs a command on a directory of another user's (the packaged
// service's), the process goes on as that user, so that what it creates is
// the service's to write. Does nothing for anyone but root.
void BecomeOwnerOf(const std::filesystem::path &dir);

}  // namespace bwl
