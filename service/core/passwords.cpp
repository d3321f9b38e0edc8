/*
 * Wraps libsodium for hashing and checking passwords and for random strings; whatever calls the
 * library goes through EnsureSodium first, RandomHex by way of RandomBytes.
 */
#include "core/passwords.h"

#include <sodium.h>

#include <stdexcept>

namespace bwl {
namespace {

void EnsureSodium() {
    // Runs once, on the first call from whichever thread; a failure is remembered, so later calls
    // throw as well.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

std::string HashPassword(std::string_view password) {
    EnsureSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return out;
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
    EnsureSodium();
    // The constant counts the closing NUL, so a hash has at most one character less.
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES)
        return false;
    // The library reads up to a NUL, which a string_view does not promise.
    std::string terminated(hash);
    return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

std::string UnusableHash() {
    // A valid hash of 32 random bytes nobody knows: verifying against it costs
    // what a real check costs and always fails.
    static const std::string hash = HashPassword(RandomHex(32));
    return hash;
}

std::string RandomBytes(std::size_t n) {
    EnsureSodium();
    std::string out(n, '\0');
    randombytes_buf(out.data(), n);
    return out;
}

std::string RandomHex(std::size_t bytes) {
    std::string raw = RandomBytes(bytes);
    // sodium_bin2hex writes a closing NUL too: 16 bytes take 33 characters, and pop_back leaves
    // 32.
    std::string out(bytes * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char *>(raw.data()), bytes);
    out.pop_back();
    return out;
}

}  // namespace bwl
