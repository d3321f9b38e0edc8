// The memory that every connection's outgoing queue may hold, in all. Each
// connection counts what it holds in user space (its frames, each message's
// sender and text kept beside its frame, and the messages written but not
// yet acknowledged); when the sum goes over the budget, the connections
// holding the most are dropped first, until it is back under seven eighths of
// it (so that a flood at the edge does not scan the connections at every
// message). A dropped connection keeps its messages as mail, as any
// connection that ends does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

namespace bwl {

class QueueBudget {
public:
    class Member {
    public:
        virtual std::size_t Held() const = 0;
        // Ends the connection now; it leaves the budget as it closes.
        virtual void DropForBudget() = 0;

    protected:
        ~Member() = default;
    };

    explicit QueueBudget(std::size_t limit) : limit_(limit) {}
    QueueBudget(const QueueBudget &) = delete;
    QueueBudget &operator=(const QueueBudget &) = delete;

    void Join(Member &member) { members_.insert(&member); }
    void Leave(Member &member) { members_.erase(&member); }
    void Grow(std::size_t bytes) { held_ += bytes; }
    void Shrink(std::size_t bytes) { held_ -= bytes < held_ ? bytes : held_; }
    // Drops the members holding the most while the total is over the budget.
    void Enforce();

    std::size_t Held() const { return held_; }
    std::size_t Limit() const { return limit_; }
    std::uint64_t Dropped() const { return dropped_; }

private:
    std::size_t limit_;
    std::size_t held_ = 0;
    std::uint64_t dropped_ = 0;
    bool enforcing_ = false;
    std::set<Member *> members_;
};

// A quarter of the memory this process may use: its cgroup's memory.max
// where one is set, else the machine's memory.
std::size_t DefaultQueueBudget();

}  // namespace bwl
