// The web site's sessions. A visitor gets a session before signing in (so
// that the sign-in and sign-up forms carry a token of their own); signing in
// replaces it with a new id and a new token. Every form of a session carries
// its `csrf` token. Ids and tokens are random (libsodium), kept in memory
// only: a restart signs everybody out of the site.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace bwl::web {

struct WebSession {
    std::string id;      // the cookie's value
    std::string csrf;    // the forms' token
    std::string member;  // registered name; empty before sign-in
    bool secure = false; // made over HTTPS: never accepted over HTTP
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
};

class WebSessions {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kIdBytes = 32;
    // A visitor's session before sign-in lasts while the form is filled in.
    static constexpr std::chrono::minutes kVisitorIdle{30};
    // A member stays signed in while using the site, at most a day.
    static constexpr std::chrono::hours kMemberIdle{4};
    static constexpr std::chrono::hours kMaxAge{24};
    static constexpr std::size_t kDefaultCapacity = 20000;

    explicit WebSessions(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    // A new visitor's session. When the table is full the expired ones go
    // first, then the oldest visitors', then the oldest of all.
    const WebSession &Begin(bool secure, Clock::time_point now = Clock::now());
    // The live session with this id made over the same scheme; its idle time
    // starts again. Null when unknown, expired or of the other scheme.
    const WebSession *Find(std::string_view id, bool secure, Clock::time_point now = Clock::now());
    // Signs `member` in: the old session (if any) ends and a new one with a
    // new id and token takes its place, so an id seen before sign-in is
    // worth nothing after it.
    const WebSession &SignIn(std::string_view old_id, std::string_view member, bool secure,
                             Clock::time_point now = Clock::now());
    void End(std::string_view id);
    // Ends every session of a member (the account was removed).
    void EndMember(std::string_view member);

    std::size_t Size() const { return sessions_.size(); }
    // Seconds a new session's cookie may live.
    static long long CookieMaxAge() { return std::chrono::duration_cast<std::chrono::seconds>(kMaxAge).count(); }

private:
    bool Expired(const WebSession &s, Clock::time_point now) const;
    void MakeRoom(Clock::time_point now);
    WebSession &Insert(bool secure, Clock::time_point now);

    std::size_t capacity_;
    std::map<std::string, WebSession, std::less<>> sessions_;
};

}  // namespace bwl::web
