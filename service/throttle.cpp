#include "throttle.h"

namespace bwl {

bool Throttle::Refused(std::string_view address, Clock::time_point now) {
    auto it = records_.find(address);
    return it != records_.end() && now < it->second.held_until;
}

void Throttle::Failed(std::string_view address, Clock::time_point now) {
    Forget(now);
    auto it = records_.find(address);
    if (it == records_.end())
        it = records_.emplace(std::string(address), Record{}).first;
    Record &r = it->second;
    while (!r.failures.empty() && now - r.failures.front() >= kWindow)
        r.failures.pop_front();
    r.failures.push_back(now);
    if (static_cast<int>(r.failures.size()) >= kFailures) {
        r.held_until = now + kHold;
        r.failures.clear();
    }
}

// Drops addresses with nothing left to remember, at most once a window, so
// that a scan of many addresses cannot grow the table without bound.
void Throttle::Forget(Clock::time_point now) {
    if (now - last_sweep_ < kWindow)
        return;
    last_sweep_ = now;
    for (auto it = records_.begin(); it != records_.end();) {
        const Record &r = it->second;
        bool idle = now >= r.held_until && (r.failures.empty() || now - r.failures.back() >= kWindow);
        it = idle ? records_.erase(it) : std::next(it);
    }
}

}  // namespace bwl
