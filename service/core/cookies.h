// Sign-on cookies: random bytes handed out by the authorization server and
// presented to BOS. Each is good once, for 30 seconds, for one account, and
// carries the generation of the account whose password was checked, so that
// BOS can tell whether the account changed in between.
#pragma once

#include <chrono>
#include <cstdint>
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

    struct Holder {
        std::string account;  // registered name
        std::int64_t generation = 0;
        bool operator==(const Holder &) const = default;
    };

    // A new cookie for `holder`.
    std::string Issue(Holder holder, Clock::time_point now = Clock::now());
    // Its holder when the cookie is known and fresh; it is used up either way.
    std::optional<Holder> Redeem(std::string_view cookie, Clock::time_point now = Clock::now());
    // Every cookie of `account` (in any form) is no longer good: one issued
    // just before the account changed must not open a session after it.
    void Revoke(std::string_view account);

private:
    struct Entry {
        Holder holder;
        Clock::time_point expires;
    };
    std::map<std::string, Entry, std::less<>> issued_;
};

}  // namespace bwl
