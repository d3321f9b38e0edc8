// Sign-on failures per source address: 5 within a minute hold the address off
// for a minute.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "throttle.h"

namespace bwl {
namespace {

using namespace std::chrono_literals;
using Clock = Throttle::Clock;
const Clock::time_point kStart = Clock::time_point{} + 1000h;

struct FailureCase {
    const char *what;
    std::vector<Clock::duration> failures;  // after kStart
    Clock::duration asked;                  // when Refused is asked, after kStart
    bool refused;
};

class FailurePattern : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailurePattern, HoldsOffAfterFiveWithinAMinute) {
    Throttle throttle;
    for (auto at : GetParam().failures) {
        EXPECT_FALSE(throttle.Refused("10.0.0.1", kStart + at)) << "before the failure at " << at.count();
        throttle.Failed("10.0.0.1", kStart + at);
    }
    EXPECT_EQ(throttle.Refused("10.0.0.1", kStart + GetParam().asked), GetParam().refused);
}

INSTANTIATE_TEST_SUITE_P(
    Throttle, FailurePattern,
    ::testing::Values(
        FailureCase{"four", {0s, 1s, 2s, 3s}, 4s, false},
        FailureCase{"five at once", {0s, 0s, 0s, 0s, 0s}, 0s, true},
        FailureCase{"five in a minute", {0s, 10s, 20s, 30s, 59s}, 59s, true},
        FailureCase{"held just before the minute is up", {0s, 1s, 2s, 3s, 4s}, 63s, true},
        FailureCase{"released after the minute", {0s, 1s, 2s, 3s, 4s}, 64s, false},
        FailureCase{"released long after", {0s, 1s, 2s, 3s, 4s}, 1h, false},
        FailureCase{"spread over more than a minute", {0s, 15s, 30s, 45s, 60s}, 60s, false},
        FailureCase{"first one just out of the window", {0s, 30s, 40s, 50s, 60s}, 61s, false},
        FailureCase{"five within the window after older ones",
                    {0s, 1s, 2s, 3s, 100s, 101s, 102s, 103s, 104s}, 105s, true},
        FailureCase{"a hold clears the count", {0s, 1s, 2s, 3s, 4s, 70s, 71s, 72s, 73s}, 74s, false}),
    [](const auto &info) {
        std::string name = info.param.what;
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(Throttle, OtherAddressesAreUnaffected) {
    Throttle throttle;
    for (int i = 0; i < 5; i++)
        throttle.Failed("10.0.0.1", kStart + std::chrono::seconds(i));
    EXPECT_TRUE(throttle.Refused("10.0.0.1", kStart + 5s));
    EXPECT_FALSE(throttle.Refused("10.0.0.2", kStart + 5s));
    EXPECT_FALSE(throttle.Refused("10.0.0.10", kStart + 5s));
    // Four failures elsewhere do not add up with the held address's.
    for (int i = 0; i < 4; i++)
        throttle.Failed("10.0.0.2", kStart + 6s);
    EXPECT_FALSE(throttle.Refused("10.0.0.2", kStart + 7s));
}

TEST(Throttle, ForgettingIdleAddressesKeepsHoldsAndRecentFailures) {
    Throttle throttle;
    throttle.Failed("elsewhere", kStart);
    for (int i = 0; i < 4; i++)
        throttle.Failed("recent", kStart + 50s);
    for (int i = 0; i < 5; i++)
        throttle.Failed("held", kStart + 55s);
    // A failure from elsewhere a minute after the last sweep makes the table
    // forget idle addresses; these two are not idle.
    throttle.Failed("elsewhere", kStart + 100s);
    EXPECT_TRUE(throttle.Refused("held", kStart + 114s));
    throttle.Failed("recent", kStart + 105s);  // the fifth within a minute
    EXPECT_TRUE(throttle.Refused("recent", kStart + 105s));
}

}  // namespace
}  // namespace bwl
