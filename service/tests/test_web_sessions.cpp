// Web sessions: random ids and tokens, expiry, sign-in replacing the id,
// schemes kept apart, a full table that keeps its members, and floods of
// visitors that cannot push out anybody else's session.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "web/web_sessions.h"

using namespace bwl::web;
using namespace std::chrono_literals;
using Clock = WebSessions::Clock;

namespace {
// Nothing here sleeps. Begin, SignIn and Find are handed the current time, so each test moves the
// clock by passing offsets from t0, and expiry depends only on those offsets.
const Clock::time_point t0 = Clock::time_point() + 1000h;
const std::string kHere = "192.0.2.1";
}

TEST(WebSessions, IdsAndTokensAreRandomAndDistinct) {
    WebSessions sessions;
    // Ids and tokens go into the same set, so 200 rounds must give 400 different strings. A token
    // that repeats its own session's id, or one from an earlier round, fails as well.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const WebSession &s = *sessions.Begin(false, kHere, t0);
        EXPECT_EQ(s.id.size(), 64u);
        EXPECT_EQ(s.csrf.size(), 64u);
        EXPECT_EQ(s.id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(s.member.empty());
        EXPECT_TRUE(seen.insert(s.id).second);
        EXPECT_TRUE(seen.insert(s.csrf).second);
    }
}

TEST(WebSessions, FoundOnlyWithTheWholeIdOverTheSameScheme) {
    WebSessions sessions;
    // The id is copied out of the returned session, so it stays usable for lookups whatever later
    // calls do to the table.
    std::string id = sessions.Begin(false, kHere, t0)->id;
    std::string secure_id = sessions.Begin(true, kHere, t0)->id;
    EXPECT_NE(sessions.Find(id, false, t0), nullptr);
    EXPECT_EQ(sessions.Find(id, true, t0), nullptr);          // an HTTP session is not an HTTPS one
    EXPECT_EQ(sessions.Find(secure_id, false, t0), nullptr);  // nor the other way round
    EXPECT_NE(sessions.Find(secure_id, true, t0), nullptr);
    // Near misses: the first 63 of the 64 characters, the whole id with one more, and no id at
    // all.
    EXPECT_EQ(sessions.Find(id.substr(0, 63), false, t0), nullptr);
    EXPECT_EQ(sessions.Find(id + "0", false, t0), nullptr);
    EXPECT_EQ(sessions.Find("", false, t0), nullptr);
    std::string other = id;
    // Picks a character sure to differ from the one there: 'a' becomes 'b', anything else becomes
    // 'a'. Length and alphabet stay valid, so only comparing the value can reject it.
    other[10] = other[10] == 'a' ? 'b' : 'a';
    EXPECT_EQ(sessions.Find(other, false, t0), nullptr);
}

TEST(WebSessions, VisitorsAndMembersExpireWhenIdleAndAtTheirAge) {
    WebSessions sessions;
    std::string visitor = sessions.Begin(false, kHere, t0)->id;
    // A successful Find counts as use and restarts the idle time, so the order of these lookups
    // matters. At 58 minutes the visitor has been idle for 29 and lives; at 88 minutes it has been
    // idle for 30 and is gone.
    EXPECT_NE(sessions.Find(visitor, false, t0 + 29min), nullptr);
    EXPECT_NE(sessions.Find(visitor, false, t0 + 58min), nullptr);  // use keeps it alive
    EXPECT_EQ(sessions.Find(visitor, false, t0 + 58min + 30min), nullptr);
    EXPECT_EQ(sessions.Size(), 0u);  // an expired session is dropped when seen

    // An empty id means there is no visitor session to replace, so SignIn simply adds one.
    std::string member = sessions.SignIn("", "Sunny Harbor", false, t0)->id;
    Clock::time_point t = t0;
    for (int i = 0; i < 7; ++i) {  // used every 3 hours: alive until the day is over
        t += 3h;
        ASSERT_NE(sessions.Find(member, false, t), nullptr) << i;
    }
    // The last use was at 21 hours, so the session has been idle for just 3, a gap it survived
    // seven times above. Its age alone ends it here.
    EXPECT_EQ(sessions.Find(member, false, t0 + 24h), nullptr);

    std::string idle = sessions.SignIn("", "Maple Rider", false, t0)->id;
    // Four hours without any use is too long for a member, though far short of the day.
    EXPECT_EQ(sessions.Find(idle, false, t0 + 4h), nullptr);
}

TEST(WebSessions, SignInReplacesIdAndToken) {
    WebSessions sessions;
    const WebSession &visitor = *sessions.Begin(false, kHere, t0);
    // Copied before SignIn, which replaces the session that the reference points to; visitor must
    // not be read after that call.
    std::string old_id = visitor.id, old_csrf = visitor.csrf;
    const WebSession &member = *sessions.SignIn(old_id, "Sunny Harbor", false, t0);
    EXPECT_EQ(member.member, "Sunny Harbor");
    EXPECT_NE(member.id, old_id);
    EXPECT_NE(member.csrf, old_csrf);
    EXPECT_EQ(sessions.Find(old_id, false, t0), nullptr);
    const WebSession *found = sessions.Find(member.id, false, t0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->member, "Sunny Harbor");
    // The member's session took the visitor's place instead of being added beside it.
    EXPECT_EQ(sessions.Size(), 1u);
}

TEST(WebSessions, EndAndEndMember) {
    WebSessions sessions;
    std::string a1 = sessions.SignIn("", "Sunny Harbor", false, t0)->id;
    // The same member over HTTPS: EndMember must end the sessions of both schemes.
    std::string a2 = sessions.SignIn("", "Sunny Harbor", true, t0)->id;
    std::string b = sessions.SignIn("", "Maple Rider", false, t0)->id;
    sessions.End(b);
    EXPECT_EQ(sessions.Find(b, false, t0), nullptr);
    // Ending an id that matches no session is allowed.
    sessions.End("not an id");
    std::string c = sessions.SignIn("", "Maple Rider", false, t0)->id;
    // Names match without regard to case or spaces, so "sunnyharbor" ends both sessions of "Sunny
    // Harbor" and leaves Maple Rider's new one.
    sessions.EndMember("sunnyharbor");  // as an account command may spell it
    EXPECT_EQ(sessions.Find(a1, false, t0), nullptr);
    EXPECT_EQ(sessions.Find(a2, true, t0), nullptr);
    EXPECT_NE(sessions.Find(c, false, t0), nullptr);
    EXPECT_EQ(sessions.Size(), 1u);
}

TEST(WebSessions, AFullTableDropsExpiredThenVisitorsBeforeMembers) {
    WebSessions sessions(4);
    std::string member = sessions.SignIn("", "Sunny Harbor", false, t0)->id;
    std::string v1 = sessions.Begin(false, kHere, t0 + 1s)->id;
    std::string v2 = sessions.Begin(false, kHere, t0 + 2s)->id;
    std::string v3 = sessions.Begin(false, kHere, t0 + 3s)->id;
    // A flood of visitors: each new one pushes out the oldest visitor, never the member.
    for (int i = 0; i < 50; ++i)
        sessions.Begin(false, kHere, t0 + 10s + std::chrono::seconds(i));
    EXPECT_EQ(sessions.Size(), 4u);
    // All times stay within 70 seconds, so no session here is lost to expiry; those missing were
    // pushed out.
    EXPECT_NE(sessions.Find(member, false, t0 + 70s), nullptr);
    EXPECT_EQ(sessions.Find(v1, false, t0 + 70s), nullptr);
    EXPECT_EQ(sessions.Find(v3, false, t0 + 70s), nullptr);

    // Expired sessions go first of all, whatever their kind.
    WebSessions small(2);
    std::string old_member = small.SignIn("", "Maple Rider", false, t0)->id;
    std::string fresh = small.Begin(false, kHere, t0 + 5h)->id;
    // The table holds two, so this third session needs a place. The member has been idle for 5
    // hours and has expired, so it goes, although live members outrank visitors. Taking a visitor
    // first would have cost the fresh one.
    small.Begin(false, kHere, t0 + 5h);
    EXPECT_EQ(small.Find(old_member, false, t0 + 5h), nullptr);
    EXPECT_NE(small.Find(fresh, false, t0 + 5h), nullptr);
    (void)v2;
}

TEST(WebSessions, AFloodFromOneAddressKeepsItsOwnHundredAndPushesOutNobodyElse) {
    WebSessions sessions;
    std::string early = sessions.Begin(false, "198.51.100.9", t0)->id;
    std::string member = sessions.SignIn("", "Sunny Harbor", false, t0)->id;
    std::string first_of_flood = sessions.Begin(false, "203.0.113.5", t0 + 1s)->id;
    // An address at its limit is not refused: Begin still returns a session, and the address pays
    // with an older one of its own. The last call comes just before t0 + 22s, so idling explains
    // none of the losses checked below.
    for (int i = 0; i < 20000; ++i)
        ASSERT_NE(sessions.Begin(false, "203.0.113.5", t0 + 2s + std::chrono::milliseconds(i)), nullptr);
    EXPECT_EQ(sessions.Visitors("203.0.113.5"), WebSessions::kVisitorsPerAddress);
    // The two extra are the early visitor from another address and the member, who does not count
    // towards any address.
    EXPECT_EQ(sessions.Size(), WebSessions::kVisitorsPerAddress + 2);
    EXPECT_EQ(sessions.Find(first_of_flood, false, t0 + 30s), nullptr);
    EXPECT_NE(sessions.Find(early, false, t0 + 30s), nullptr);
    EXPECT_NE(sessions.Find(member, false, t0 + 30s), nullptr);
}

TEST(WebSessions, AnAddressLosesItsLeastRecentlyUsedVisitorSession) {
    WebSessions sessions;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < WebSessions::kVisitorsPerAddress; ++i)
        ids.push_back(sessions.Begin(false, kHere, t0 + std::chrono::seconds(i))->id);
    // This lookup makes ids[0] the most recently used, leaving ids[1] next in line. Without it,
    // the Begin below would push out ids[0].
    ASSERT_NE(sessions.Find(ids[0], false, t0 + 15min), nullptr);  // the oldest, used again
    sessions.Begin(false, kHere, t0 + 15min);
    EXPECT_NE(sessions.Find(ids[0], false, t0 + 15min), nullptr);
    EXPECT_EQ(sessions.Find(ids[1], false, t0 + 15min), nullptr);
    EXPECT_EQ(sessions.Visitors(kHere), WebSessions::kVisitorsPerAddress);
}

TEST(WebSessions, AFullTableMakesRoomFromTheMostCrowdedAddress) {
    WebSessions sessions(6);
    // The least recently used of all is the quiet address's; the crowded
    // address gives way all the same.
    std::string quiet = sessions.Begin(false, "10.0.0.1", t0)->id;
    std::string b1 = sessions.Begin(false, "10.0.0.2", t0 + 1s)->id;
    std::string b2 = sessions.Begin(false, "10.0.0.2", t0 + 2s)->id;
    std::string a1 = sessions.Begin(false, "10.0.0.3", t0 + 3s)->id;
    std::string a2 = sessions.Begin(false, "10.0.0.3", t0 + 4s)->id;
    std::string a3 = sessions.Begin(false, "10.0.0.3", t0 + 5s)->id;
    std::string newcomer = sessions.Begin(false, "10.0.0.4", t0 + 6s)->id;
    EXPECT_EQ(sessions.Size(), 6u);
    EXPECT_EQ(sessions.Find(a1, false, t0 + 7s), nullptr);
    for (const std::string &id : {quiet, b1, b2, a2, a3, newcomer})
        EXPECT_NE(sessions.Find(id, false, t0 + 7s), nullptr);
    EXPECT_EQ(sessions.Visitors("10.0.0.3"), 2u);
}

TEST(WebSessions, MembersAreNeverDroppedToMakeRoom) {
    WebSessions sessions(3);
    std::vector<std::string> members;
    for (const char *name : {"Sunny Harbor", "Maple Rider", "Quiet Fox"})
        members.push_back(sessions.SignIn("", name, false, t0)->id);
    // Only members: a visitor gets no session, nor does a sign-in without one
    // to replace.
    EXPECT_EQ(sessions.Begin(false, kHere, t0 + 1s), nullptr);
    EXPECT_EQ(sessions.SignIn("", "Held Back", false, t0 + 1s), nullptr);
    // The refused calls left the table as it was.
    EXPECT_EQ(sessions.Size(), 3u);
    for (const std::string &id : members)
        EXPECT_NE(sessions.Find(id, false, t0 + 2s), nullptr);
    // One signing out makes room again.
    sessions.End(members[0]);
    EXPECT_NE(sessions.Begin(false, kHere, t0 + 3s), nullptr);
}

TEST(WebSessions, OneMemberKeepsAtMostTwentySessions) {
    WebSessions sessions;
    std::vector<std::string> ids;
    // The two spellings take turns but count as one member. Counted apart, neither would reach the
    // limit, and nothing would be dropped.
    for (std::size_t i = 0; i < WebSessions::kSessionsPerMember + 3; ++i)
        ids.push_back(sessions.SignIn("", i % 2 ? "Sunny Harbor" : "sunnyharbor", false, t0 + std::chrono::seconds(i))->id);
    EXPECT_EQ(sessions.Size(), WebSessions::kSessionsPerMember);
    // Three sign-ins over the limit cost the three oldest sessions, 0 to 2; the newest sign-in is
    // never the one refused. The comparison checks both sides at once: gone below 3, present from
    // 3 on.
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(sessions.Find(ids[i], false, t0 + 1min) != nullptr, i >= 3) << i;
}
