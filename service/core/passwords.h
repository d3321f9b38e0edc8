// Password hashes: Argon2id strings from libsodium, the only form stored.
#pragma once

#include <string>
#include <string_view>

namespace bwl {

// Argon2id with libsodium's interactive limits (tens of milliseconds: callers
// on the network thread hand this to a worker). Throws std::runtime_error when
// libsodium cannot allocate the memory it needs.
std::string HashPassword(std::string_view password);

// True when `password` matches `hash`. A malformed hash never matches.
bool VerifyPassword(std::string_view hash, std::string_view password);

// A hash that no password matches: for the built-in account, and for the
// unknown names whose check should cost as much as a real one.
std::string UnusableHash();

// Random bytes from libsodium's generator (cookies, session ids, tokens).
std::string RandomBytes(std::size_t n);
std::string RandomHex(std::size_t bytes);

}  // namespace bwl
