#include "hub.h"

#include <algorithm>
#include <strings.h>

#include "bot.h"
#include "names.h"
#include "oscar_frames.h"

namespace bwl {
namespace {

const std::string kBotNormal = NormalName(kBotName);

constexpr std::chrono::milliseconds kBotPause{700};

OutFrame Snac(std::vector<std::uint8_t> payload) { return OutFrame{oscar::kChannelSnac, std::move(payload), {}}; }

}  // namespace

Hub::Hub(Store &store, Scheduler scheduler, Logger logger)
    : store_(store), scheduler_(std::move(scheduler)), log_(std::move(logger)) {}

Hub::Session *Hub::Find(Peer &peer) {
    auto it = sessions_.find(&peer);
    return it == sessions_.end() ? nullptr : &it->second;
}

Hub::Session *Hub::FindOnline(std::string_view normal) {
    auto it = by_name_.find(normal);
    if (it == by_name_.end())
        return nullptr;
    Session *s = Find(*it->second);
    return s != nullptr && s->online ? s : nullptr;
}

void Hub::Begin(Peer &peer, std::string_view account) {
    std::string normal = NormalName(account);
    auto it = by_name_.find(normal);
    if (it != by_name_.end() && it->second != &peer) {
        // The older session departs before the new one arrives.
        Peer *older = it->second;
        Leave(*older);
        older->End();
    }
    Session s;
    s.peer = &peer;
    s.name = std::string(account);
    s.normal = normal;
    for (const std::string &buddy : store_.Buddies(account))
        s.buddies.push_back(NormalName(buddy));
    sessions_[&peer] = std::move(s);
    by_name_[normal] = &peer;
}

void Hub::Ready(Peer &peer) {
    Session *s = Find(peer);
    if (s == nullptr || s->online)
        return;
    s->online = true;
    for (const std::string &buddy : s->buddies) {
        Watch(s->normal, buddy);
        if (buddy == kBotNormal)
            peer.Deliver(Snac(oscar::BuddyArrived(kBotName)));
        else if (Session *b = FindOnline(buddy))
            peer.Deliver(Snac(oscar::BuddyArrived(b->name)));
    }
    // Copied: a watcher whose queue overflows leaves the hub while we notify.
    auto it = watchers_.find(s->normal);
    if (it != watchers_.end()) {
        std::set<std::string> owners = it->second;
        std::string name = s->name;
        for (const std::string &owner : owners)
            if (Session *w = FindOnline(owner); w != nullptr && w->peer != &peer)
                Notify(*w, true, name);
    }
    if (Session *again = Find(peer)) {
        int unread = store_.UnreadCount(again->name);
        if (unread > 0)
            peer.Deliver(Snac(oscar::MailCount(unread)));
    }
}

void Hub::AddBuddy(Peer &peer, std::string_view buddy, std::uint32_t request_id) {
    Session *s = Find(peer);
    if (s == nullptr)
        return;
    if (!IsValidScreenName(buddy)) {
        peer.Deliver(Snac(oscar::ErrorSnac(0x0003, request_id, oscar::kErrorInvalidName)));
        return;
    }
    Store::BuddyResult result = store_.AddBuddy(s->name, buddy);
    if (result == Store::BuddyResult::full) {
        peer.Deliver(Snac(oscar::ErrorSnac(0x0003, request_id, oscar::kErrorListFull)));
        return;
    }
    std::string normal = NormalName(buddy);
    if (result == Store::BuddyResult::added) {
        s->buddies.push_back(normal);
        if (s->online)
            Watch(s->normal, normal);
    }
    if (!s->online)
        return;
    if (normal == kBotNormal)
        peer.Deliver(Snac(oscar::BuddyArrived(kBotName)));
    else if (Session *b = FindOnline(normal))
        peer.Deliver(Snac(oscar::BuddyArrived(b->name)));
}

void Hub::SendIm(Peer &peer, std::string_view recipient, std::string_view text, std::uint32_t request_id) {
    Session *s = Find(peer);
    if (s == nullptr)
        return;
    std::string from = s->name;
    if (!oscar::IncomingIm(from, text)) {
        peer.Deliver(Snac(oscar::ErrorSnac(0x0004, request_id, oscar::kErrorTooLarge)));
        return;
    }
    if (NormalName(recipient) == kBotNormal) {
        std::string reply = BotReply(text, std::chrono::system_clock::now());
        scheduler_(kBotPause, [this, from, reply = std::move(reply)] {
            DeliverIm(kBotName, from, reply);
        });
        return;
    }
    if (!DeliverIm(from, recipient, text))
        peer.Deliver(Snac(oscar::ErrorSnac(0x0004, request_id, oscar::kErrorUnknownRecipient)));
}

bool Hub::DeliverIm(std::string_view from, std::string_view to, std::string_view text) {
    if (Session *r = FindOnline(NormalName(to))) {
        auto payload = oscar::IncomingIm(from, text);
        if (!payload)
            return true;  // refused to the sender before it got here
        OutFrame frame{oscar::kChannelSnac, std::move(*payload), OutFrame::Im{std::string(from), std::string(text)}};
        if (r->peer->Deliver(std::move(frame)))
            return true;
        // The recipient's queue is full and it is being disconnected: the
        // message is kept like any other it had not received.
        KeepAsMail(r->name, {OutFrame::Im{std::string(from), std::string(text)}});
        return true;
    }
    std::optional<Account> account = store_.FindAccount(to);
    if (!account)
        return false;
    KeepAsMail(account->name, {OutFrame::Im{std::string(from), std::string(text)}});
    MailArrived(account->name);
    return true;
}

std::vector<std::uint8_t> Hub::StoredList(Peer &peer) {
    Session *s = Find(peer);
    return oscar::StoredList(s ? store_.Buddies(s->name) : std::vector<std::string>{});
}

void Hub::Leave(Peer &peer) {
    auto it = sessions_.find(&peer);
    if (it == sessions_.end())
        return;
    Session s = std::move(it->second);
    sessions_.erase(it);
    auto named = by_name_.find(s.normal);
    if (named != by_name_.end() && named->second == &peer)
        by_name_.erase(named);
    if (!s.online)
        return;
    Unwatch(s);
    auto w = watchers_.find(s.normal);
    if (w != watchers_.end()) {
        std::set<std::string> owners = w->second;
        for (const std::string &owner : owners)
            if (Session *watcher = FindOnline(owner))
                Notify(*watcher, false, s.name);
    }
}

void Hub::MailArrived(std::string_view owner) {
    if (Session *s = FindOnline(NormalName(owner)))
        s->peer->Deliver(Snac(oscar::MailCount(store_.UnreadCount(s->name))));
}

void Hub::KeepAsMail(std::string_view owner, const std::vector<OutFrame::Im> &undelivered) {
    if (undelivered.empty())
        return;
    Store::Transaction t(store_);
    for (const OutFrame::Im &im : undelivered)
        store_.AddMail(owner, im.from, "Instant message from " + im.from, im.text);
    t.Commit();
}

std::vector<std::string> Hub::OnlineNames() const {
    std::vector<std::string> names{std::string(kBotName)};
    for (const auto &[peer, s] : sessions_)
        if (s.online)
            names.push_back(s.name);
    std::sort(names.begin(), names.end(),
              [](const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    return names;
}

bool Hub::IsOnline(std::string_view name) const {
    std::string normal = NormalName(name);
    if (normal == kBotNormal)
        return true;
    auto it = by_name_.find(normal);
    if (it == by_name_.end())
        return false;
    auto s = sessions_.find(it->second);
    return s != sessions_.end() && s->second.online;
}

void Hub::EndAll() {
    std::vector<Peer *> peers;
    for (const auto &[peer, s] : sessions_)
        peers.push_back(peer);
    for (Peer *peer : peers)
        peer->End();
}

void Hub::Watch(const std::string &owner_normal, const std::string &buddy_normal) {
    watchers_[buddy_normal].insert(owner_normal);
}

void Hub::Unwatch(const Session &session) {
    for (const std::string &buddy : session.buddies) {
        auto it = watchers_.find(buddy);
        if (it == watchers_.end())
            continue;
        it->second.erase(session.normal);
        if (it->second.empty())
            watchers_.erase(it);
    }
}

void Hub::Notify(Session &watcher, bool arrived, std::string_view who) {
    watcher.peer->Deliver(Snac(arrived ? oscar::BuddyArrived(who) : oscar::BuddyDeparted(who)));
}

}  // namespace bwl
