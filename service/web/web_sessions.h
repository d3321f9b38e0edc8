// The web site's sessions. A visitor gets a session before signing in (so
// that the sign-in and sign-up forms carry a token of their own); signing in
// replaces it with a new id and a new token. Every form of a session carries
// its `csrf` token. Ids and tokens are random (libsodium), kept in memory
// only: a restart signs everybody out of the site.
//
// A flood of visitors from one address cannot push out anybody else's:
// each address keeps at most kVisitorsPerAddress visitor sessions (a new one
// replaces its own least recently used), and a full table makes room by
// dropping the expired first, then the least recently used visitor session
// of the address with the most. A member's session is never dropped to make
// room: when only members' sessions are left, a new visitor gets no session
// (Begin answers null; the page shows, its forms are refused). Every step is
// O(log n).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/other_nodes.h"

namespace bwl::web {

struct WebSession {
    std::string id;       // the cookie's value
    std::string csrf;     // the forms' token
    std::string member;   // registered name; empty before sign-in
    std::string address;  // a visitor's: where it came from
    bool secure = false;  // made over HTTPS: never accepted over HTTP
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
};

class WebSessions {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kIdBytes = 32;
    // A visitor's session before sign-in lasts while the form is filled in.
    static constexpr std::chrono::minutes kVisitorIdle{30};
    // A member stays signed in while using the site, at most a day: on
    // every node of a cluster alike.
    static constexpr std::chrono::hours kMemberIdle = MemberWebLifetime::kIdle;
    static constexpr std::chrono::hours kMaxAge = MemberWebLifetime::kMaxAge;
    static constexpr std::size_t kDefaultCapacity = 20000;
    static constexpr std::size_t kVisitorsPerAddress = 100;
    // A member signed in from more browsers than this loses the least
    // recently used: one account cannot fill the table.
    static constexpr std::size_t kSessionsPerMember = 20;

    explicit WebSessions(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    // A new visitor's session, or null when the table holds only members'.
    const WebSession *Begin(bool secure, std::string_view address, Clock::time_point now = Clock::now());
    // The live session with this id made over the same scheme; its idle time
    // starts again. Null when unknown, expired or of the other scheme.
    const WebSession *Find(std::string_view id, bool secure, Clock::time_point now = Clock::now());
    // Signs `member` in: the old session (if any) ends and a new one with a
    // new id and token takes its place, so an id seen before sign-in is
    // worth nothing after it. Null when there is no room (no old session to
    // replace, and only members' sessions in the table).
    const WebSession *SignIn(std::string_view old_id, std::string_view member, bool secure,
                             Clock::time_point now = Clock::now());
    void End(std::string_view id);
    // Ends every session of a member (any letter case and spacing of the name):
    // the account was removed or its password changed.
    void EndMember(std::string_view member);

    std::size_t Size() const { return sessions_.size(); }
    std::size_t Visitors(std::string_view address) const;
    // Seconds a new session's cookie may live.
    static long long CookieMaxAge() { return std::chrono::duration_cast<std::chrono::seconds>(kMaxAge).count(); }

private:
    using ByUse = std::set<std::pair<Clock::time_point, std::string>>;  // (last_used, id), least recent first
    using Sessions = std::map<std::string, WebSession, std::less<>>;

    bool Expired(const WebSession &s, Clock::time_point now) const;
    void Link(const WebSession &s);
    void Unlink(const WebSession &s);
    void Erase(Sessions::iterator it);
    void EraseOldest(const ByUse &group);
    bool MakeRoom(Clock::time_point now);
    WebSession *Insert(bool secure, std::string_view member, std::string_view address, Clock::time_point now);

    std::size_t capacity_;
    Sessions sessions_;                               // by id
    ByUse visitors_by_use_, members_by_use_;          // where the expired are found first
    std::map<std::string, ByUse, std::less<>> by_address_;  // visitors' sessions per address
    std::set<std::pair<std::size_t, std::string>> crowds_;  // (visitor sessions, address), the most last
    std::map<std::string, ByUse, std::less<>> by_member_;   // members' sessions per normal name
};

}  // namespace bwl::web
