// The queue of password checks with a real io_context and a small pool:
// guesses counted as they arrive, right passwords never refused, one
// address's burst never holding up another's check, a full queue answering
// at once.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/password_checks.h"
#include "core/throttle.h"

namespace bwl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Verdict = PasswordChecks::Verdict;

class PasswordChecksTest : public ::testing::Test {
protected:
    // The queue's sizes differ per test; the pool has as many threads as
    // may run.
    void Make(std::size_t running_max, std::size_t waiting_max = PasswordChecks::kWaitingMax) {
        pool_.emplace(running_max);
        checks_.emplace(io_.get_executor(), *pool_, running_max, waiting_max);
    }
    ~PasswordChecksTest() override {
        if (pool_)
            pool_->join();
    }

    struct Asked {
        std::optional<Verdict> verdict;
        bool threw = false;
    };

    // One request; its job records when it starts, takes `takes` and returns
    // `counted`. `gate`, when given, holds the job until it is set.
    Asked &Ask(const std::string &address, bool counted, std::chrono::milliseconds takes = 2ms,
               std::shared_future<void> gate = {}) {
        Asked &asked = asked_.emplace_back();
        std::function<bool()> job = [this, address, counted, takes, gate] {
            {
                std::lock_guard lock(mutex_);
                started_.push_back(address);
                int now = ++in_flight_[address];
                most_[address] = std::max(most_[address], now);
            }
            if (gate.valid())
                gate.wait();
            std::this_thread::sleep_for(takes);
            std::lock_guard lock(mutex_);
            --in_flight_[address];
            return counted;
        };
        asio::co_spawn(
            io_,
            [this, &asked, address, job]() -> asio::awaitable<void> {
                asked.verdict = co_await checks_->Run(throttle_, address, job);
            },
            asio::detached);
        return asked;
    }

    // Runs the io_context until `done` holds, or fails after a few seconds.
    template <typename Done>
    void RunUntil(Done done) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io_.restart();
            io_.run_for(5ms);
        }
        ASSERT_TRUE(done()) << "timed out";
    }
    void RunAll() {
        io_.restart();
        io_.run();
    }

    int Count(Verdict v) const {
        return static_cast<int>(std::count_if(asked_.begin(), asked_.end(),
                                              [v](const Asked &a) { return a.verdict == v; }));
    }
    int Started(const std::string &address) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(started_.begin(), started_.end(), address));
    }

    asio::io_context io_;
    std::optional<asio::thread_pool> pool_;
    std::optional<PasswordChecks> checks_;
    Throttle throttle_;
    std::deque<Asked> asked_;  // stable addresses for the coroutines
    std::mutex mutex_;  // the jobs' records below
    std::vector<std::string> started_;
    std::map<std::string, int> in_flight_;
    std::map<std::string, int> most_;  // most checks at once, per address
};

TEST_F(PasswordChecksTest, FortyWrongGuessesAtOnceGetFiveChecks) {
    Make(4);
    for (int i = 0; i < 40; ++i)
        Ask("A", true);
    RunAll();
    EXPECT_EQ(Started("A"), Throttle::kFailures);
    EXPECT_EQ(Count(Verdict::done), Throttle::kFailures);
    EXPECT_EQ(Count(Verdict::held_off), 40 - Throttle::kFailures);
    EXPECT_TRUE(throttle_.Refused("A"));
    EXPECT_EQ(checks_->Waiting(), 0u);
    EXPECT_EQ(checks_->Running(), 0u);
}

TEST_F(PasswordChecksTest, TwoHundredRightPasswordsFromOneAddressAllPassAFewAtATime) {
    Make(8);  // more could run than the address may have under way
    for (int i = 0; i < 200; ++i)
        Ask("A", false, 1ms);
    RunAll();
    EXPECT_EQ(Count(Verdict::done), 200);
    EXPECT_EQ(Started("A"), 200);
    EXPECT_LE(most_["A"], Throttle::kFailures);
    EXPECT_GE(most_["A"], 2);
    EXPECT_FALSE(throttle_.Refused("A"));
    EXPECT_EQ(throttle_.Room("A"), Throttle::kFailures);
}

TEST_F(PasswordChecksTest, ABurstFromOneAddressHoldsUpAnotherForOneCheckAtMost) {
    Make(2);
    for (int i = 0; i < 30; ++i)
        Ask("A", false, 5ms);
    Ask("B", false, 5ms);
    for (int i = 0; i < 30; ++i)
        Ask("C", false, 5ms);
    RunAll();
    EXPECT_EQ(Count(Verdict::done), 61);
    std::vector<std::string> order;
    {
        std::lock_guard lock(mutex_);
        order = started_;
    }
    ASSERT_EQ(order.size(), 61u);
    // B starts right behind the two that ran when it arrived; C, which came
    // behind B with a burst of its own, takes turns with A. The order is the
    // one the pool's two threads record, so two neighbours may swap: A and C
    // never get more than two apart, where first come, first served would
    // have run all of A's before any of C's.
    std::size_t b = std::find(order.begin(), order.end(), "B") - order.begin();
    EXPECT_LE(b, 3u);
    std::size_t c = std::find(order.begin(), order.end(), "C") - order.begin();
    ASSERT_LE(c, 4u);
    int lead = 0;  // A's started minus C's, from C's first on
    for (std::size_t i = c; i < c + 2 * 28; ++i) {
        lead += order[i] == "A" ? 1 : order[i] == "C" ? -1 : 0;
        EXPECT_LE(std::abs(lead), 2) << i;
    }
}

TEST_F(PasswordChecksTest, AFullQueueAnswersBusyAtOnceAndTheLongestLineGivesWay) {
    Make(1, 8);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    Ask("G", false, 0ms, gate);  // runs and holds the only worker
    RunUntil([&] { return checks_->Running() == 1; });

    // Eight addresses fill the queue; three more are refused at once.
    for (int i = 0; i < 11; ++i)
        Ask("10.0.0." + std::to_string(i), false, 0ms);
    RunUntil([&] { return Count(Verdict::busy) == 3; });
    EXPECT_EQ(checks_->Waiting(), 8u);
    for (int i = 8; i < 11; ++i)
        EXPECT_EQ(asked_[1 + i].verdict, Verdict::busy) << i;

    open.set_value();
    RunAll();
    EXPECT_EQ(Count(Verdict::done), 9);
    EXPECT_EQ(Count(Verdict::busy), 3);
}

TEST_F(PasswordChecksTest, WhenFullAQuietAddressTakesTheFloodingAddresssNewestPlace) {
    Make(1, 8);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    Ask("G", false, 0ms, gate);
    RunUntil([&] { return checks_->Running() == 1; });
    for (int i = 0; i < 8; ++i)
        Ask("A", false, 0ms);
    RunUntil([&] { return checks_->Waiting() == 8; });
    Asked &b = Ask("B", false, 0ms);
    RunUntil([&] { return Count(Verdict::busy) == 1; });
    EXPECT_EQ(asked_[8].verdict, Verdict::busy);  // A's newest
    EXPECT_FALSE(b.verdict);
    open.set_value();
    RunAll();
    EXPECT_EQ(b.verdict, Verdict::done);
    EXPECT_EQ(Started("A"), 7);
}

// A check under way never refuses anybody: the address's next request waits
// for it, then runs or is held off by its outcome.
TEST_F(PasswordChecksTest, ACheckUnderWayNeverRefusesAndItsOutcomeDecides) {
    for (bool wrong : {false, true}) {
        SCOPED_TRACE(wrong ? "the check under way fails" : "the check under way passes");
        Throttle fresh;
        std::swap(throttle_, fresh);
        asked_.clear();
        Make(2);
        for (int i = 0; i < Throttle::kFailures - 1; ++i)
            throttle_.Failed("A");
        std::promise<void> open;
        Asked &first = Ask("A", wrong, 0ms, open.get_future().share());
        RunUntil([&] { return checks_->Running() == 1; });
        Asked &second = Ask("A", true, 0ms);
        RunUntil([&] { return checks_->Waiting() == 1; });
        io_.restart();
        io_.run_for(20ms);
        EXPECT_FALSE(second.verdict);  // waiting, not refused
        EXPECT_FALSE(throttle_.Refused("A"));
        open.set_value();
        RunAll();
        EXPECT_EQ(first.verdict, Verdict::done);
        EXPECT_EQ(second.verdict, wrong ? Verdict::held_off : Verdict::done);
        EXPECT_TRUE(throttle_.Refused("A"));  // the fifth failure, either way
        pool_->join();
        checks_.reset();
        pool_.reset();
        std::lock_guard lock(mutex_);
        started_.clear();
    }
}

TEST_F(PasswordChecksTest, AJobThatThrowsReachesItsCallerAndCountsAsNothing) {
    Make(1);
    bool caught = false;
    std::function<bool()> job = []() -> bool { throw std::runtime_error("out of memory"); };
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            try {
                co_await checks_->Run(throttle_, "A", job);
            } catch (const std::runtime_error &) {
                caught = true;
            }
        },
        asio::detached);
    Asked &after = Ask("A", false);
    RunAll();
    EXPECT_TRUE(caught);
    EXPECT_EQ(after.verdict, Verdict::done);
    EXPECT_EQ(throttle_.Room("A"), Throttle::kFailures);
}

}  // namespace
}  // namespace bwl
