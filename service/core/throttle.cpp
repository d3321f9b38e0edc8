/*
 * Keeps for each address the times of its recent failures, the end of its hold and a count of
 * checks under way. Refused and Room make no record for an unknown address, while Begin and Failed
 * do; End gives back what Begin took and passes a counted outcome to Failed, which starts the
 * hold.
 */
#include "core/throttle.h"

#include <algorithm>

namespace bwl {

bool Throttle::Refused(std::string_view address, Clock::time_point now) {
    auto it = records_.find(address);
    return it != records_.end() && now < it->second.held_until;
}

Throttle::Record &Throttle::At(std::string_view address) {
    auto it = records_.find(address);
    if (it == records_.end())
        it = records_.emplace(std::string(address), Record{}).first;
    return it->second;
}

void Throttle::Expire(Record &r, Clock::time_point now) {
    while (!r.failures.empty() && now - r.failures.front() >= kWindow)
        r.failures.pop_front();
}

void Throttle::Failed(std::string_view address, Clock::time_point now) {
    // Before At: the sweep could otherwise erase the record that `r` refers to.
    Forget(now);
    Record &r = At(address);
    Expire(r, now);
    r.failures.push_back(now);
    if (static_cast<int>(r.failures.size()) >= kFailures) {
        // Failures at 0, 10, 20, 30 and 40 seconds hold the address off until 100; the cleared
        // list then gives it five fresh tries.
        r.held_until = now + kHold;
        r.failures.clear();
    }
}

int Throttle::Room(std::string_view address, Clock::time_point now) {
    auto it = records_.find(address);
    if (it == records_.end())
        return kFailures;
    Record &r = it->second;
    if (now < r.held_until)
        return 0;
    Expire(r, now);
    // Two failures and two checks leave room for 1. Failed can also count without a check, so 4
    // failures with 2 running would give -1, hence the max.
    return std::max(0, kFailures - static_cast<int>(r.failures.size()) - r.checking);
}

void Throttle::Begin(std::string_view address) {
    At(address).checking++;
}

void Throttle::End(std::string_view address, bool counted, Clock::time_point now) {
    auto it = records_.find(address);
    if (it != records_.end() && it->second.checking > 0)
        it->second.checking--;
    if (counted)
        Failed(address, now);
}

// Drops addresses with nothing left to remember, at most once a window, so
// that a scan of many addresses cannot grow the table without bound.
void Throttle::Forget(Clock::time_point now) {
    if (now - last_sweep_ < kWindow)
        return;
    last_sweep_ = now;
    for (auto it = records_.begin(); it != records_.end();) {
        const Record &r = it->second;
        // A record with checks running stays, or End would not find its count.
        bool idle = r.checking == 0 && now >= r.held_until &&
                    (r.failures.empty() || now - r.failures.back() >= kWindow);
        it = idle ? records_.erase(it) : std::next(it);
    }
}

}  // namespace bwl
