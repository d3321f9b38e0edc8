#include "web/web_sessions.h"

#include "passwords.h"

#include <algorithm>

namespace bwl::web {

bool WebSessions::Expired(const WebSession &s, Clock::time_point now) const {
    auto idle = s.member.empty() ? Clock::duration(kVisitorIdle) : Clock::duration(kMemberIdle);
    return now - s.last_used >= idle || now - s.created >= kMaxAge;
}

void WebSessions::MakeRoom(Clock::time_point now) {
    if (capacity_ == 0 || sessions_.size() < capacity_)
        return;
    std::erase_if(sessions_, [&](const auto &kv) { return Expired(kv.second, now); });
    if (sessions_.size() < capacity_)
        return;
    // Still full: a flood of visitors must not sign members out, so the
    // oldest visitor goes first; with no visitor left, the oldest member.
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        bool visitor = it->second.member.empty();
        if (oldest == sessions_.end()) {
            oldest = it;
            continue;
        }
        bool oldest_visitor = oldest->second.member.empty();
        if ((visitor && !oldest_visitor) ||
            (visitor == oldest_visitor && it->second.last_used < oldest->second.last_used))
            oldest = it;
    }
    if (oldest != sessions_.end())
        sessions_.erase(oldest);
}

WebSession &WebSessions::Insert(bool secure, Clock::time_point now) {
    MakeRoom(now);
    WebSession s;
    do
        s.id = RandomHex(kIdBytes);
    while (sessions_.count(s.id));
    s.csrf = RandomHex(kIdBytes);
    s.secure = secure;
    s.created = now;
    s.last_used = now;
    std::string key = s.id;
    return sessions_.emplace(std::move(key), std::move(s)).first->second;
}

const WebSession &WebSessions::Begin(bool secure, Clock::time_point now) {
    return Insert(secure, now);
}

const WebSession *WebSessions::Find(std::string_view id, bool secure, Clock::time_point now) {
    if (id.size() != kIdBytes * 2)
        return nullptr;
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return nullptr;
    if (Expired(it->second, now)) {
        sessions_.erase(it);
        return nullptr;
    }
    if (it->second.secure != secure)
        return nullptr;
    it->second.last_used = now;
    return &it->second;
}

const WebSession &WebSessions::SignIn(std::string_view old_id, std::string_view member, bool secure,
                                      Clock::time_point now) {
    End(old_id);
    WebSession &s = Insert(secure, now);
    s.member = std::string(member);
    return s;
}

void WebSessions::End(std::string_view id) {
    auto it = sessions_.find(id);
    if (it != sessions_.end())
        sessions_.erase(it);
}

void WebSessions::EndMember(std::string_view member) {
    std::erase_if(sessions_, [&](const auto &kv) { return kv.second.member == member; });
}

}  // namespace bwl::web
