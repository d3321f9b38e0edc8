// Sign-on failures per source address: 5 within a minute hold the address off
// for a minute.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/throttle.h"
#include "test_support.h"

namespace bwl {
namespace {

using namespace std::chrono_literals;
using Clock = Throttle::Clock;
// Feeds a Throttle failures and password checks at made-up times and asks it what it then allows.
// Times are passed in as offsets from this fixed point, so no test sleeps or depends on the real
// clock. Two parameterised suites run tables of cases, the first asking Refused after a list of
// failures, the second asking both Room and Refused after each step; the plain tests cover
// separate addresses and the forgetting of idle ones.
const Clock::time_point kStart = Clock::time_point{} + 1000h;

struct FailureCase {
    const char *what;
    // In rising order. The test expects the address to be free before each of them, so a list may
    // not place a failure inside a hold.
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

// Both edges are exact to the second. Failures at 0 to 4s start a hold at 4s, so 63s is refused
// and 64s is free. With 0, 15, 30, 45 and 60s the first is a full minute old when the fifth
// arrives and no longer counts, which leaves four.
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
    testing::NamedByWhat());

TEST(Throttle, OtherAddressesAreUnaffected) {
    Throttle throttle;
    for (int i = 0; i < 5; i++)
        throttle.Failed("10.0.0.1", kStart + std::chrono::seconds(i));
    EXPECT_TRUE(throttle.Refused("10.0.0.1", kStart + 5s));
    EXPECT_FALSE(throttle.Refused("10.0.0.2", kStart + 5s));
    // Shares its first eight characters with the held address; addresses are compared whole.
    EXPECT_FALSE(throttle.Refused("10.0.0.10", kStart + 5s));
    // Four failures elsewhere do not add up with the held address's.
    for (int i = 0; i < 4; i++)
        throttle.Failed("10.0.0.2", kStart + 6s);
    EXPECT_FALSE(throttle.Refused("10.0.0.2", kStart + 7s));
}

// The hold on `held` starts at 55s and runs to 115s, so it still stands at 114s after the sweep.
// The four failures of `recent` at 50s are 55 seconds old at 105s, so one more makes five.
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

// Checks under way: each takes one of the failures left until it ends, and
// only a counted end can hold the address off.
struct Step {
    enum Kind { begin, end_right, end_wrong, fail, look } kind;
    Clock::duration at;  // after kStart
    // What is left of kFailures after the failures inside the window and the checks under way:
    // three failures and one check leave 1. Zero room does not by itself mean refused.
    int room;            // Room afterwards
    bool refused;        // Refused afterwards
};

struct InFlightCase {
    const char *what;
    std::vector<Step> steps;
};

class InFlight : public ::testing::TestWithParam<InFlightCase> {};

// The steps act on one Throttle, so each expectation builds on those before it. Begin takes no
// time; for that step `at` is used just for the two questions that follow.
TEST_P(InFlight, CountAsFailuresUntilTheyEnd) {
    Throttle throttle;
    EXPECT_EQ(throttle.Room("10.0.0.1", kStart), Throttle::kFailures);
    int n = 0;
    for (const Step &s : GetParam().steps) {
        switch (s.kind) {
        case Step::begin: throttle.Begin("10.0.0.1"); break;
        case Step::end_right: throttle.End("10.0.0.1", false, kStart + s.at); break;
        case Step::end_wrong: throttle.End("10.0.0.1", true, kStart + s.at); break;
        case Step::fail: throttle.Failed("10.0.0.1", kStart + s.at); break;
        case Step::look: break;
        }
        EXPECT_EQ(throttle.Room("10.0.0.1", kStart + s.at), s.room) << "step " << n;
        EXPECT_EQ(throttle.Refused("10.0.0.1", kStart + s.at), s.refused) << "step " << n;
        ++n;
    }
    EXPECT_EQ(throttle.Room("10.0.0.2", kStart), Throttle::kFailures);
}

// In the window case, failures at 0s and 10s and three checks use up all five. At 60s the first
// failure expires and a check ends right: 5 - 1 - 2 = 2. At 70s the other failure expires and a
// second check ends: 5 - 0 - 1 = 4.
INSTANTIATE_TEST_SUITE_P(
    Throttle, InFlight,
    ::testing::Values(
        InFlightCase{"five under way leave no room but hold nothing off",
                     {{Step::begin, 0s, 4, false}, {Step::begin, 0s, 3, false}, {Step::begin, 0s, 2, false},
                      {Step::begin, 0s, 1, false}, {Step::begin, 0s, 0, false}}},
        InFlightCase{"a right password gives its room back",
                     {{Step::begin, 0s, 4, false}, {Step::begin, 0s, 3, false}, {Step::end_right, 1s, 4, false},
                      {Step::end_right, 1s, 5, false}}},
        InFlightCase{"a wrong one keeps it as a failure",
                     {{Step::begin, 0s, 4, false}, {Step::end_wrong, 1s, 4, false}, {Step::begin, 1s, 3, false},
                      {Step::end_right, 2s, 4, false}}},
        InFlightCase{"the fifth counted end holds off",
                     {{Step::fail, 0s, 4, false}, {Step::fail, 0s, 3, false}, {Step::fail, 0s, 2, false},
                      {Step::begin, 0s, 1, false}, {Step::begin, 0s, 0, false}, {Step::end_wrong, 1s, 0, false},
                      {Step::end_wrong, 1s, 0, true}}},
        InFlightCase{"failures leaving the window give room back",
                     {{Step::fail, 0s, 4, false}, {Step::fail, 10s, 3, false}, {Step::begin, 10s, 2, false},
                      {Step::begin, 10s, 1, false}, {Step::begin, 10s, 0, false}, {Step::end_right, 60s, 2, false},
                      {Step::end_right, 70s, 4, false}}},
        InFlightCase{"no room while held, all of it after the hold",
                     {{Step::fail, 0s, 4, false}, {Step::fail, 0s, 3, false}, {Step::fail, 0s, 2, false},
                      {Step::fail, 0s, 1, false}, {Step::fail, 0s, 0, true}, {Step::look, 59s, 0, true},
                      {Step::look, 60s, 5, false}}}),
    testing::NamedByWhat());

TEST(Throttle, ForgettingKeepsAddressesWithChecksUnderWay) {
    Throttle throttle;
    throttle.Begin("checking");
    throttle.Begin("checking");
    throttle.Failed("elsewhere", kStart);
    throttle.Failed("elsewhere", kStart + 1h);  // a sweep long after
    // Had the sweep dropped the entry, this would be the full five and the two ends below would
    // have no check to close.
    EXPECT_EQ(throttle.Room("checking", kStart + 1h), Throttle::kFailures - 2);
    throttle.End("checking", false, kStart + 1h);
    throttle.End("checking", false, kStart + 1h);
    EXPECT_EQ(throttle.Room("checking", kStart + 1h), Throttle::kFailures);
}

}  // namespace
}  // namespace bwl
