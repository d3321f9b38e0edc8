// Sign-on failures counted per source address: after 5 failures within a
// minute that address is refused for a minute. Other addresses are never
// affected and no account is ever locked. Shared by the OSCAR sign-on and the
// web site's sign-in and sign-up.
//
// A password check under way counts as a failure until it ends (Begin, End):
// guesses sent all at once are counted as they arrive, not as they finish, so
// an address never has more checks running than failures it has left
// (PasswordChecks keeps to Room).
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

    // True while `address` is held off. Checks under way never hold it off.
    bool Refused(std::string_view address, Clock::time_point now = Clock::now());
    void Failed(std::string_view address, Clock::time_point now = Clock::now());

    // How many more checks `address` may start now: the failures it has left
    // within the window less its checks under way; 0 while held off.
    int Room(std::string_view address, Clock::time_point now = Clock::now());
    // A check starts; it ends with End, counted when its outcome was a failure.
    void Begin(std::string_view address);
    void End(std::string_view address, bool counted, Clock::time_point now = Clock::now());

private:
    struct Record {
        std::deque<Clock::time_point> failures;  // within the window
        Clock::time_point held_until{};
        int checking = 0;  // checks under way
    };
    Record &At(std::string_view address);
    static void Expire(Record &r, Clock::time_point now);
    void Forget(Clock::time_point now);

    std::map<std::string, Record, std::less<>> records_;
    Clock::time_point last_sweep_{};
};

}  // namespace bwl
