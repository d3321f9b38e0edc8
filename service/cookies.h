// Sign-on cookies: random bytes handed out by the authorization server and
// presented to BOS. Each is good once, for 30 seconds, for one account.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bwl {

class Cookies {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kBytes = 32;
    static constexpr std::chrono::seconds kLifetime{30};

    // A new cookie for `account` (registered name).
    std::string Issue(std::string_view account, Clock::time_point now = Clock::now());
    // The account when the cookie is known and fresh; it is used up either way.
    std::optional<std::string> Redeem(std::string_view cookie, Clock::time_point now = Clock::now());
    // Every cookie of `account` (in any form) is no longer good: one issued
    // just before the account changed must not open a session after it.
    void Revoke(std::string_view account);

private:
    struct Entry {
        std::string account;
        Clock::time_point expires;
    };
    std::map<std::string, Entry, std::less<>> issued_;
};

}  // namespace bwl
