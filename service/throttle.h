// Sign-on failures counted per source address: after 5 failures within a
// minute that address is refused for a minute. Other addresses are never
// affected and no account is ever locked. Shared by the OSCAR sign-on and the
// web site's sign-in and sign-up.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace bwl {

class Throttle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFailures = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kHold{60};

    // True while `address` is held off.
    bool Refused(std::string_view address, Clock::time_point now = Clock::now());
    void Failed(std::string_view address, Clock::time_point now = Clock::now());

private:
    struct Record {
        std::deque<Clock::time_point> failures;  // within the window
        Clock::time_point held_until{};
    };
    void Forget(Clock::time_point now);

    std::map<std::string, Record, std::less<>> records_;
    Clock::time_point last_sweep_{};
};

}  // namespace bwl
