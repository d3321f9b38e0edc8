// Web sessions: random ids and tokens, expiry, sign-in replacing the id,
// schemes kept apart, and a full table that keeps its members.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "web/web_sessions.h"

using namespace bwl::web;
using namespace std::chrono_literals;
using Clock = WebSessions::Clock;

namespace {
const Clock::time_point t0 = Clock::time_point() + 1000h;
}

TEST(WebSessions, IdsAndTokensAreRandomAndDistinct) {
    WebSessions sessions;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const WebSession &s = sessions.Begin(false, t0);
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
    std::string id = sessions.Begin(false, t0).id;
    std::string secure_id = sessions.Begin(true, t0).id;
    EXPECT_NE(sessions.Find(id, false, t0), nullptr);
    EXPECT_EQ(sessions.Find(id, true, t0), nullptr);          // an HTTP session is not an HTTPS one
    EXPECT_EQ(sessions.Find(secure_id, false, t0), nullptr);  // nor the other way round
    EXPECT_NE(sessions.Find(secure_id, true, t0), nullptr);
    EXPECT_EQ(sessions.Find(id.substr(0, 63), false, t0), nullptr);
    EXPECT_EQ(sessions.Find(id + "0", false, t0), nullptr);
    EXPECT_EQ(sessions.Find("", false, t0), nullptr);
    std::string other = id;
    other[10] = other[10] == 'a' ? 'b' : 'a';
    EXPECT_EQ(sessions.Find(other, false, t0), nullptr);
}

TEST(WebSessions, VisitorsAndMembersExpireWhenIdleAndAtTheirAge) {
    WebSessions sessions;
    std::string visitor = sessions.Begin(false, t0).id;
    EXPECT_NE(sessions.Find(visitor, false, t0 + 29min), nullptr);
    EXPECT_NE(sessions.Find(visitor, false, t0 + 58min), nullptr);  // use keeps it alive
    EXPECT_EQ(sessions.Find(visitor, false, t0 + 58min + 30min), nullptr);
    EXPECT_EQ(sessions.Size(), 0u);  // an expired session is dropped when seen

    std::string member = sessions.SignIn("", "Sunny Harbor", false, t0).id;
    Clock::time_point t = t0;
    for (int i = 0; i < 7; ++i) {  // used every 3 hours: alive until the day is over
        t += 3h;
        ASSERT_NE(sessions.Find(member, false, t), nullptr) << i;
    }
    EXPECT_EQ(sessions.Find(member, false, t0 + 24h), nullptr);

    std::string idle = sessions.SignIn("", "Maple Rider", false, t0).id;
    EXPECT_EQ(sessions.Find(idle, false, t0 + 4h), nullptr);
}

TEST(WebSessions, SignInReplacesIdAndToken) {
    WebSessions sessions;
    const WebSession &visitor = sessions.Begin(false, t0);
    std::string old_id = visitor.id, old_csrf = visitor.csrf;
    const WebSession &member = sessions.SignIn(old_id, "Sunny Harbor", false, t0);
    EXPECT_EQ(member.member, "Sunny Harbor");
    EXPECT_NE(member.id, old_id);
    EXPECT_NE(member.csrf, old_csrf);
    EXPECT_EQ(sessions.Find(old_id, false, t0), nullptr);
    const WebSession *found = sessions.Find(member.id, false, t0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->member, "Sunny Harbor");
    EXPECT_EQ(sessions.Size(), 1u);
}

TEST(WebSessions, EndAndEndMember) {
    WebSessions sessions;
    std::string a1 = sessions.SignIn("", "Sunny Harbor", false, t0).id;
    std::string a2 = sessions.SignIn("", "Sunny Harbor", true, t0).id;
    std::string b = sessions.SignIn("", "Maple Rider", false, t0).id;
    sessions.End(b);
    EXPECT_EQ(sessions.Find(b, false, t0), nullptr);
    sessions.End("not an id");
    sessions.EndMember("Sunny Harbor");
    EXPECT_EQ(sessions.Find(a1, false, t0), nullptr);
    EXPECT_EQ(sessions.Find(a2, true, t0), nullptr);
    EXPECT_EQ(sessions.Size(), 0u);
}

TEST(WebSessions, AFullTableDropsExpiredThenVisitorsBeforeMembers) {
    WebSessions sessions(4);
    std::string member = sessions.SignIn("", "Sunny Harbor", false, t0).id;
    std::string v1 = sessions.Begin(false, t0 + 1s).id;
    std::string v2 = sessions.Begin(false, t0 + 2s).id;
    std::string v3 = sessions.Begin(false, t0 + 3s).id;
    // A flood of visitors: each new one pushes out the oldest visitor, never the member.
    for (int i = 0; i < 50; ++i)
        sessions.Begin(false, t0 + 10s + std::chrono::seconds(i));
    EXPECT_EQ(sessions.Size(), 4u);
    EXPECT_NE(sessions.Find(member, false, t0 + 70s), nullptr);
    EXPECT_EQ(sessions.Find(v1, false, t0 + 70s), nullptr);
    EXPECT_EQ(sessions.Find(v3, false, t0 + 70s), nullptr);

    // Expired sessions go first of all, whatever their kind.
    WebSessions small(2);
    std::string old_member = small.SignIn("", "Maple Rider", false, t0).id;
    std::string fresh = small.Begin(false, t0 + 5h).id;
    small.Begin(false, t0 + 5h);
    EXPECT_EQ(small.Find(old_member, false, t0 + 5h), nullptr);
    EXPECT_NE(small.Find(fresh, false, t0 + 5h), nullptr);
    (void)v2;
}
