// Sign-on cookies: good once, for 30 seconds, for the account they were issued to.
#include <gtest/gtest.h>

#include <set>

#include "core/cookies.h"

namespace bwl {
namespace {

using namespace std::chrono_literals;
// Every time in these tests is counted from this fixed instant and passed in, so ages are exact to
// the millisecond and nothing has to sleep.
const Cookies::Clock::time_point kStart = Cookies::Clock::time_point{} + 1000h;

TEST(Cookies, GoodOnceForItsAccount) {
    Cookies cookies;
    const std::string cookie = cookies.Issue({"Sunny Harbor", 42}, kStart);
    EXPECT_EQ(cookie.size(), Cookies::kBytes);
    EXPECT_EQ(cookies.Redeem(cookie, kStart + 1s), (Cookies::Holder{"Sunny Harbor", 42}));
    EXPECT_EQ(cookies.Redeem(cookie, kStart + 2s), std::nullopt);
}

TEST(Cookies, EachAccountRedeemsOnlyItsOwn) {
    Cookies cookies;
    const std::string alice = cookies.Issue({"Alice", 7}, kStart);
    const std::string bob = cookies.Issue({"Bob Two", 7}, kStart);
    // Same account, same number and same instant as the first cookie, so a value worked out from
    // those inputs alone would repeat here.
    const std::string alice_again = cookies.Issue({"Alice", 7}, kStart);
    EXPECT_NE(alice, bob);
    EXPECT_NE(alice, alice_again);
    // Redeemed out of the order of issue: using one cookie up must leave the others good, even
    // another one of the same account.
    EXPECT_EQ(cookies.Redeem(bob, kStart), (Cookies::Holder{"Bob Two", 7}));
    EXPECT_EQ(cookies.Redeem(alice_again, kStart), (Cookies::Holder{"Alice", 7}));
    EXPECT_EQ(cookies.Redeem(alice, kStart), (Cookies::Holder{"Alice", 7}));
}

TEST(Cookies, RevokedCookiesOfOneAccountAreRefusedInAnyForm) {
    Cookies cookies;
    const std::string alice = cookies.Issue({"Alice Smith", 7}, kStart);
    const std::string alice_again = cookies.Issue({"Alice Smith", 7}, kStart);
    const std::string bob = cookies.Issue({"Bob Two", 7}, kStart);
    // The cookies were issued to "Alice Smith"; the lower-case name without its space must still
    // find both of them.
    cookies.Revoke("alicesmith");
    EXPECT_EQ(cookies.Redeem(alice, kStart), std::nullopt);
    EXPECT_EQ(cookies.Redeem(alice_again, kStart), std::nullopt);
    EXPECT_EQ(cookies.Redeem(bob, kStart), (Cookies::Holder{"Bob Two", 7}));
    const std::string later = cookies.Issue({"Alice Smith", 7}, kStart);
    EXPECT_EQ(cookies.Redeem(later, kStart), (Cookies::Holder{"Alice Smith", 7})) << "a cookie issued after the change is good";
}

struct AgeCase {
    Cookies::Clock::duration age;
    bool good;
};

// The limit itself is already too old: 29999 ms is accepted and exactly 30 s is refused.
class CookieAge : public ::testing::TestWithParam<AgeCase> {};

TEST_P(CookieAge, ExpiresAfterThirtySeconds) {
    Cookies cookies;
    const std::string cookie = cookies.Issue({"Alice", 7}, kStart);
    auto account = cookies.Redeem(cookie, kStart + GetParam().age);
    EXPECT_EQ(account.has_value(), GetParam().good);
    // Used up either way.
    EXPECT_EQ(cookies.Redeem(cookie, kStart), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cookies, CookieAge,
                         ::testing::Values(AgeCase{0s, true}, AgeCase{29s, true}, AgeCase{29999ms, true},
                                           AgeCase{30s, false}, AgeCase{31s, false}, AgeCase{1h, false}));

TEST(Cookies, UnknownAndAlteredCookiesAreRefused) {
    Cookies cookies;
    const std::string cookie = cookies.Issue({"Alice", 7}, kStart);
    std::string altered = cookie;
    // Flipping one bit keeps the length, so this refusal rests on the value; the next three
    // attempts change the length instead.
    altered[0] = static_cast<char>(altered[0] ^ 1);
    EXPECT_EQ(cookies.Redeem(altered, kStart), std::nullopt);
    EXPECT_EQ(cookies.Redeem(cookie.substr(0, 31), kStart), std::nullopt);
    EXPECT_EQ(cookies.Redeem(cookie + "x", kStart), std::nullopt);
    EXPECT_EQ(cookies.Redeem("", kStart), std::nullopt);
    // The failed attempts did not use up the real one.
    EXPECT_EQ(cookies.Redeem(cookie, kStart), (Cookies::Holder{"Alice", 7}));
}

TEST(Cookies, IssuingSweepsOnlyExpiredCookies) {
    Cookies cookies;
    // Redeemed at the end with kStart + 1s, an age of 1 s that would pass the limit. A refusal
    // there can only mean that issuing Carol's cookie removed the entry.
    const std::string old_one = cookies.Issue({"Alice", 7}, kStart);
    const std::string fresh = cookies.Issue({"Bob", 7}, kStart + 20s);
    cookies.Issue({"Carol", 7}, kStart + 35s);  // Alice's is 35 s old now, Bob's 15 s
    EXPECT_EQ(cookies.Redeem(fresh, kStart + 36s), (Cookies::Holder{"Bob", 7}));
    EXPECT_EQ(cookies.Redeem(old_one, kStart + 1s), std::nullopt);  // swept, even asked with an earlier time
}

TEST(Cookies, ManyCookiesAreAllDistinct) {
    Cookies cookies;
    std::set<std::string> seen;
    for (int i = 0; i < 1000; i++)
        seen.insert(cookies.Issue({"Alice", 7}, kStart));
    // A set drops duplicates, so a single repeated cookie would leave fewer than 1000.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace bwl
