/*
 * Keeps the sessions in one map by id, with ordered indexes beside it that answer who is least
 * recently used, overall, per address and per member. Link and Unlink keep those indexes in step
 * with the map, so a session is unlinked before it is erased or its time changes, and linked again
 * afterwards. Begin and SignIn first trim the caller's own group, then make room in the table,
 * then insert. The methods take no lock.
 */
#include "web/web_sessions.h"

#include "base/names.h"
#include "core/passwords.h"

namespace bwl::web {

// Both limits are inclusive: a visitor idle for exactly 30 minutes has expired. Use renews the
// idle time but not the age.
bool WebSessions::Expired(const WebSession &s, Clock::time_point now) const {
    auto idle = s.member.empty() ? Clock::duration(kVisitorIdle) : Clock::duration(kMemberIdle);
    return now - s.last_used >= idle || now - s.created >= kMaxAge;
}

void WebSessions::Link(const WebSession &s) {
    std::pair key{s.last_used, s.id};
    if (s.member.empty()) {
        visitors_by_use_.insert(key);
        ByUse &group = by_address_[s.address];
        // The count is part of the key, so the entry is taken out and put back: an address going
        // from 2 sessions to 3 swaps {2, address} for {3, address}. For a first session there is
        // no entry to erase.
        crowds_.erase({group.size(), s.address});
        group.insert(std::move(key));
        crowds_.insert({group.size(), s.address});
    } else {
        members_by_use_.insert(key);
        by_member_[NormalName(s.member)].insert(std::move(key));
    }
}

// Rebuilds the keys from the session's fields, so `last_used`, `member` and `address` must still
// be as they were when Link ran.
void WebSessions::Unlink(const WebSession &s) {
    std::pair key{s.last_used, s.id};
    if (s.member.empty()) {
        visitors_by_use_.erase(key);
        auto group = by_address_.find(s.address);
        if (group == by_address_.end())
            return;
        crowds_.erase({group->second.size(), s.address});
        group->second.erase(key);
        if (group->second.empty())
            by_address_.erase(group);
        else
            crowds_.insert({group->second.size(), s.address});
    } else {
        members_by_use_.erase(key);
        auto group = by_member_.find(NormalName(s.member));
        if (group == by_member_.end())
            return;
        group->second.erase(key);
        if (group->second.empty())
            by_member_.erase(group);
    }
}

void WebSessions::Erase(Sessions::iterator it) {
    Unlink(it->second);
    sessions_.erase(it);
}

// `group` may go with its last session: the caller does not use it after.
void WebSessions::EraseOldest(const ByUse &group) {
    if (group.empty())
        return;
    std::string id = group.begin()->second;
    Erase(sessions_.find(id));
}

// Makes a place for one more session; false means none could be made. A capacity of 0 means no
// limit.
bool WebSessions::MakeRoom(Clock::time_point now) {
    if (capacity_ == 0 || sessions_.size() < capacity_)
        return true;
    // The least recently used of each kind expire first.
    for (ByUse *order : {&visitors_by_use_, &members_by_use_}) {
        // Within one kind the idle limit is the same, so the sweep can stop at the first session
        // still live.
        while (!order->empty()) {
            auto it = sessions_.find(order->begin()->second);
            if (!Expired(it->second, now))
                break;
            Erase(it);
        }
    }
    if (sessions_.size() < capacity_)
        return true;
    if (crowds_.empty())
        return false;  // members only: theirs stay
    // On equal counts the address that sorts last gives up a session.
    EraseOldest(by_address_.find(crowds_.rbegin()->second)->second);
    return true;
}

WebSession *WebSessions::Insert(bool secure, std::string_view member, std::string_view address,
                                Clock::time_point now) {
    WebSession s;
    do
        s.id = RandomHex(kIdBytes);
    while (sessions_.count(s.id));
    s.csrf = RandomHex(kIdBytes);
    s.member = std::string(member);
    s.address = member.empty() ? std::string(address) : std::string();
    s.secure = secure;
    s.created = now;
    s.last_used = now;
    // Copied first, since `s` is moved from in the same call.
    std::string key = s.id;
    WebSession &stored = sessions_.emplace(std::move(key), std::move(s)).first->second;
    Link(stored);
    // Map nodes do not move, so the pointer holds until this session is erased.
    return &stored;
}

const WebSession *WebSessions::Begin(bool secure, std::string_view address, Clock::time_point now) {
    auto own = by_address_.find(address);
    // At 100 sessions the oldest goes, leaving 99 before the new one is added.
    if (own != by_address_.end() && own->second.size() >= kVisitorsPerAddress)
        EraseOldest(own->second);
    if (!MakeRoom(now))
        return nullptr;
    return Insert(secure, {}, address, now);
}

const WebSession *WebSessions::Find(std::string_view id, bool secure, Clock::time_point now) {
    if (id.size() != kIdBytes * 2)
        return nullptr;
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return nullptr;
    if (Expired(it->second, now)) {
        Erase(it);
        return nullptr;
    }
    if (it->second.secure != secure)
        return nullptr;
    // `last_used` is part of the index keys, so it may change only between Unlink and Link.
    Unlink(it->second);
    it->second.last_used = now;
    Link(it->second);
    return &it->second;
}

const WebSession *WebSessions::SignIn(std::string_view old_id, std::string_view member, bool secure,
                                      Clock::time_point now) {
    // Ending the old session first frees its place for the new one.
    End(old_id);
    auto own = by_member_.find(NormalName(member));
    if (own != by_member_.end() && own->second.size() >= kSessionsPerMember)
        EraseOldest(own->second);
    if (!MakeRoom(now))
        return nullptr;
    return Insert(secure, member, {}, now);
}

void WebSessions::End(std::string_view id) {
    auto it = sessions_.find(id);
    if (it != sessions_.end())
        Erase(it);
}

void WebSessions::EndMember(std::string_view member) {
    std::string key = NormalName(member);
    // Looks the group up afresh each round, because erasing its last session removes the group,
    // which also ends the loop.
    for (auto group = by_member_.find(key); group != by_member_.end(); group = by_member_.find(key))
        EraseOldest(group->second);
}

std::size_t WebSessions::Visitors(std::string_view address) const {
    auto group = by_address_.find(address);
    return group == by_address_.end() ? 0 : group->second.size();
}

}  // namespace bwl::web
