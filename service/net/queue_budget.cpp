#include "net/queue_budget.h"

#include <fstream>
#include <string>

namespace bwl {

void QueueBudget::Enforce() {
    if (held_ <= limit_ || enforcing_)
        return;
    // A drop shrinks the total and leaves the set; guard against a member
    // that would call back in.
    enforcing_ = true;
    const std::size_t target = limit_ / 8 * 7;
    while (held_ > target) {
        Member *largest = nullptr;
        std::size_t most = 0;
        for (Member *m : members_)
            if (std::size_t held = m->Held(); held > most) {
                most = held;
                largest = m;
            }
        if (largest == nullptr)
            break;
        members_.erase(largest);
        dropped_++;
        largest->DropForBudget();
    }
    enforcing_ = false;
}

namespace {

// The limit of the cgroup this process runs in (cgroup v2), when one is set.
std::size_t CgroupLimit() {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
        if (line.rfind("0::", 0) != 0)
            continue;
        std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
        std::string value;
        if (max >> value && value != "max") {
            try {
                return static_cast<std::size_t>(std::stoull(value));
            } catch (const std::exception &) {
            }
        }
    }
    return 0;
}

std::size_t MemTotal() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::size_t kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemTotal:")
            return kib * 1024;
        meminfo.ignore(64, '\n');
    }
    return 0;
}

}  // namespace

std::size_t DefaultQueueBudget() {
    std::size_t memory = CgroupLimit();
    if (memory == 0)
        memory = MemTotal();
    if (memory == 0)
        memory = std::size_t{1} << 30;
    return memory / 4;
}

}  // namespace bwl
