/*
 * Tracks who is signed on, tells members when their buddies come and go, and carries instant
 * messages, keeping as mail what cannot be delivered. Begin registers a session, Ready puts it
 * online and Leave undoes both. sessions_ goes by peer, by_name_ leads from a normalised name to
 * the peer, and watchers_ from a buddy's name to the online members who list it. Delivering to a
 * peer can make it leave, so sets are copied before notifying and sessions looked up again. Store
 * errors are caught and logged here; mail that fails in KeepAsMail waits in memory for RetryMail.
 */
#include "hub.h"

#include <algorithm>
#include <strings.h>

#include "bot.h"
#include "log_text.h"
#include "names.h"
#include "oscar_frames.h"

namespace bwl {
namespace {

// The bot has no session, so Ready, AddBuddy, SendIm and IsOnline compare with this name before
// they look for one.
const std::string kBotNormal = NormalName(kBotName);

constexpr std::chrono::milliseconds kBotPause{700};
// A store that failed is tried again for the mail it owes after this long.
constexpr std::chrono::milliseconds kMailRetry{1000};
// Accepted messages held in memory while the store fails; past this the
// oldest are given up, loudly (the memory would otherwise grow without end).
constexpr std::size_t kMailWaitingMax = 100000;

OutFrame Snac(std::vector<std::uint8_t> payload) { return OutFrame{oscar::kChannelSnac, std::move(payload), {}}; }

}  // namespace

Hub::Hub(Store &store, Scheduler scheduler, Logger logger, HubOptions options)
    : store_(store), scheduler_(std::move(scheduler)), log_(std::move(logger)), options_(options) {}

void Hub::StoreFailed(std::string_view what, const std::exception &e) {
    log_("store failure while " + std::string(what) + ": " + LogText(e.what()));
}

// The pointer is good only until that session leaves; look it up again after anything that may end
// it.
Hub::Session *Hub::Find(Peer &peer) {
    auto it = sessions_.find(&peer);
    return it == sessions_.end() ? nullptr : &it->second;
}

// Also null for a session that has begun but is not Ready yet: to other members it is still
// offline.
Hub::Session *Hub::FindOnline(std::string_view normal) {
    auto it = by_name_.find(normal);
    if (it == by_name_.end())
        return nullptr;
    Session *s = Find(*it->second);
    return s != nullptr && s->online ? s : nullptr;
}

bool Hub::Begin(Peer &peer, std::string_view account) {
    Session s;
    s.peer = &peer;
    s.name = std::string(account);
    s.normal = NormalName(account);
    s.tokens = options_.message_burst;
    s.refilled = std::chrono::steady_clock::now();
    // The store is read before any table changes, so a false return leaves an older session under
    // this name as it was.
    try {
        for (const std::string &buddy : store_.Buddies(account))
            s.buddies.push_back(NormalName(buddy));
    } catch (const StoreError &e) {
        StoreFailed("reading the buddy list of " + s.name, e);
        return false;
    }
    auto it = by_name_.find(s.normal);
    if (it != by_name_.end() && it->second != &peer) {
        // The older session departs before the new one arrives.
        Peer *older = it->second;
        // Leave comes first, while the older peer still owns the name: it frees the entry and
        // tells the watchers. A Leave for that peer later on finds no session and returns.
        Leave(*older);
        older->End(EndReason::newer_sign_on);
    }
    // Set by key, since Leave may have erased the entry that `it` pointed to.
    by_name_[s.normal] = &peer;
    sessions_[&peer] = std::move(s);
    return true;
}

bool Hub::EndMember(std::string_view name, EndReason reason) {
    auto it = by_name_.find(NormalName(name));
    if (it == by_name_.end())
        return false;
    // Taken out first, because Leave erases the entry behind `it`. The member need not be online:
    // a session that has only begun is ended too.
    Peer *peer = it->second;
    Leave(*peer);
    peer->End(reason);
    return true;
}

void Hub::Ready(Peer &peer) {
    Session *s = Find(peer);
    if (s == nullptr || s->online)
        return;
    // Set before the loop, so a member who lists itself finds itself online and hears of its own
    // arrival there; the watchers' loop then skips this peer, which keeps it from being told
    // twice.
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
    // Looked up again because notifying can come back to this session: a watcher that leaves tells
    // its own watchers, perhaps this peer, whose queue may then overflow as well. The name was
    // copied above for the same reason.
    if (Session *again = Find(peer)) {
        try {
            int unread = store_.UnreadCount(again->name);
            if (unread > 0)
                peer.Deliver(Snac(oscar::MailCount(unread)));
        } catch (const StoreError &e) {
            StoreFailed("counting the mail of " + again->name, e);  // the next mail tells it again
        }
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
    Store::BuddyResult result;
    try {
        result = store_.AddBuddy(s->name, buddy);
    } catch (const StoreError &e) {
        StoreFailed("adding a buddy for " + s->name, e);
        peer.Deliver(Snac(oscar::ErrorSnac(0x0003, request_id, oscar::kErrorUnavailable)));
        return;
    }
    if (result == Store::BuddyResult::full) {
        peer.Deliver(Snac(oscar::ErrorSnac(0x0003, request_id, oscar::kErrorListFull)));
        return;
    }
    if (result == Store::BuddyResult::no_account)
        return;  // removed while signed on: its session is being ended
    std::string normal = NormalName(buddy);
    // Any other result that gets this far leaves the session's list alone, so a buddy is not
    // entered twice, yet the presence below is still told.
    if (result == Store::BuddyResult::added) {
        s->buddies.push_back(normal);
        if (s->online)
            Watch(s->normal, normal);
    }
    // Before Ready the buddy is only listed: Ready will watch it and tell its presence along with
    // the others.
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
    // A copy, since the bot's answer runs after a pause, when the session may be gone.
    std::string from = s->name;
    auto count = [this](Metrics::Im result) {
        if (options_.metrics)
            options_.metrics->ImSent(result);
    };
    // Built only to see whether the message fits; DeliverIm builds it again. This stands ahead of
    // WithinRate, so a message refused here costs no token.
    if (!oscar::IncomingIm(from, text)) {
        count(Metrics::Im::refused);
        peer.Deliver(Snac(oscar::ErrorSnac(0x0004, request_id, oscar::kErrorTooLarge)));
        return;
    }
    if (!WithinRate(*s)) {
        count(Metrics::Im::refused);
        peer.Deliver(Snac(oscar::ErrorSnac(0x0004, request_id, oscar::kErrorRateLimited)));
        return;
    }
    // Messages to the bot have passed the rate limit like others, and count as delivered although
    // no peer receives them.
    if (NormalName(recipient) == kBotNormal) {
        count(Metrics::Im::delivered);
        std::string reply = BotReply(text, std::chrono::system_clock::now());
        // Holds the sender's name and not its peer: a sender who has signed off by then gets the
        // answer as mail. The hub must outlive the scheduled call.
        scheduler_(kBotPause, [this, from, reply = std::move(reply)] {
            Sent sent = DeliverIm(kBotName, from, reply);
            if (sent == Sent::mailbox_full || sent == Sent::store_failed)
                log_("the bot's answer to " + from + " was not kept: " +
                     (sent == Sent::mailbox_full ? "mailbox full" : "store failure"));
        });
        return;
    }
    std::uint16_t code = 0;
    Sent sent = DeliverIm(from, recipient, text);
    // An unknown recipient, a full mailbox and a failed store all count as refused; the error sent
    // below tells them apart.
    count(sent == Sent::delivered ? Metrics::Im::delivered
          : sent == Sent::kept    ? Metrics::Im::kept_as_mail
                                  : Metrics::Im::refused);
    switch (sent) {
    case Sent::delivered:
    case Sent::kept:
        return;
    case Sent::unknown:
        code = oscar::kErrorUnknownRecipient;
        break;
    case Sent::mailbox_full:
        code = oscar::kErrorMailboxFull;
        break;
    case Sent::store_failed:
        code = oscar::kErrorUnavailable;
        break;
    }
    peer.Deliver(Snac(oscar::ErrorSnac(0x0004, request_id, code)));
}

// A token bucket per sender: a burst is free, then so many a second. The log
// hears of a flood when it starts, not of every message in it.
bool Hub::WithinRate(Session &s) {
    // A rate of zero or less turns the limit off.
    if (options_.message_rate <= 0)
        return true;
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - s.refilled).count();
    s.refilled = now;
    // With a burst of 10 and a rate of 2, an empty bucket has 1 token after half a second and is
    // full after five; a longer pause saves up nothing more.
    s.tokens = std::min(options_.message_burst, s.tokens + seconds * options_.message_rate);
    if (s.tokens >= 1) {
        s.tokens -= 1;
        // Cleared only once half the burst is back, so a sender hovering at the limit does not
        // write a new log line for each refusal. With a burst of 10, that takes 5 tokens left
        // after this message.
        if (s.limited && s.tokens >= options_.message_burst / 2)
            s.limited = false;
        return true;
    }
    if (!s.limited) {
        s.limited = true;
        log_("limiting " + s.name + ": over " + std::to_string(static_cast<int>(options_.message_rate)) +
             " messages a second; further ones are refused until it slows down");
    }
    return false;
}

Hub::Sent Hub::DeliverIm(std::string_view from, std::string_view to, std::string_view text) {
    if (Session *r = FindOnline(NormalName(to))) {
        auto payload = oscar::IncomingIm(from, text);
        if (!payload)
            return Sent::delivered;  // refused to the sender before it got here
        // The Im beside the payload keeps sender and text in the form KeepAsMail takes, should the
        // frame not reach the recipient.
        OutFrame frame{oscar::kChannelSnac, std::move(*payload), OutFrame::Im{std::string(from), std::string(text)}};
        if (r->peer->Deliver(std::move(frame)))
            return Sent::delivered;
        // The recipient's queue is full and it is being disconnected: the
        // message is kept like any other it had not received.
        KeepAsMail(r->name, {OutFrame::Im{std::string(from), std::string(text)}});
        // Also the answer when the store is failing: the message then waits in memory for
        // RetryMail and the sender sees no error.
        return Sent::kept;
    }
    // Offline: the sender learns at once whether the message was kept.
    try {
        std::optional<Account> account = store_.FindAccount(to);
        if (!account)
            return Sent::unknown;
        if (!store_.AddMail(account->name, from, "Instant message from " + std::string(from), text,
                            options_.mailbox_max))
            return Sent::mailbox_full;
        MailArrived(account->name);
        return Sent::kept;
    } catch (const StoreError &e) {
        StoreFailed("keeping a message as mail", e);
        return Sent::store_failed;
    }
}

// A peer without a session gets an empty list; nullopt means that the store failed, so the two can
// be told apart.
std::optional<std::vector<std::uint8_t>> Hub::StoredList(Peer &peer) {
    Session *s = Find(peer);
    if (s == nullptr)
        return oscar::StoredList({});
    try {
        return oscar::StoredList(store_.Buddies(s->name));
    } catch (const StoreError &e) {
        StoreFailed("reading the buddy list of " + s->name, e);
        return std::nullopt;
    }
}

void Hub::Leave(Peer &peer) {
    auto it = sessions_.find(&peer);
    if (it == sessions_.end())
        return;
    // Moved out and erased before anybody is told, so a nested Leave for this peer ends at once
    // and FindOnline no longer finds it.
    Session s = std::move(it->second);
    sessions_.erase(it);
    auto named = by_name_.find(s.normal);
    // The name is freed only while it still leads to this peer; a session that has taken it over
    // keeps it.
    if (named != by_name_.end() && named->second == &peer)
        by_name_.erase(named);
    // A session that never became Ready watches nobody and was not announced, so it has no
    // departure to tell.
    if (!s.online)
        return;
    // Before the lookup below, since Unwatch may erase the very entry sought when a member lists
    // itself.
    Unwatch(s);
    auto w = watchers_.find(s.normal);
    if (w != watchers_.end()) {
        // Copied because a watcher that leaves during Notify runs Unwatch, which changes these
        // sets.
        std::set<std::string> owners = w->second;
        for (const std::string &owner : owners)
            if (Session *watcher = FindOnline(owner))
                Notify(*watcher, false, s.name);
    }
}

// Sends the whole unread count, not a difference, so a notice lost to a store failure is made good
// by the next one.
void Hub::MailArrived(std::string_view owner) {
    Session *s = FindOnline(NormalName(owner));
    if (s == nullptr)
        return;
    try {
        s->peer->Deliver(Snac(oscar::MailCount(store_.UnreadCount(s->name))));
    } catch (const StoreError &e) {
        StoreFailed("counting the mail of " + s->name, e);
    }
}

void Hub::KeepAsMail(std::string_view owner, const std::vector<OutFrame::Im> &undelivered) {
    if (undelivered.empty())
        return;
    // Behind mail already waiting, so that the order of one sender's messages holds.
    for (const OutFrame::Im &im : undelivered)
        waiting_mail_.push_back(WaitingMail{std::string(owner), im});
    if (waiting_mail_.size() > kMailWaitingMax) {
        // With 100002 messages waiting, lost is 2 and the two at the front, the oldest, go.
        std::size_t lost = waiting_mail_.size() - kMailWaitingMax;
        waiting_mail_.erase(waiting_mail_.begin(), waiting_mail_.begin() + static_cast<std::ptrdiff_t>(lost));
        log_("gave up " + std::to_string(lost) + " message(s) waiting for the store: over " +
             std::to_string(kMailWaitingMax) + " waiting");
    }
    // While a retry is scheduled new messages only join the queue, so a failing store is not tried
    // for each one and no second timer starts.
    if (!retry_scheduled_)
        RetryMail();
}

void Hub::RetryMail() {
    retry_scheduled_ = false;
    std::set<std::string> owners;
    try {
        // One transaction for the whole queue, which is cleared only after Commit: a failure
        // midway leaves all messages waiting in their order.
        Store::Transaction t(store_);
        for (const WaitingMail &m : waiting_mail_) {
            // The mailbox limit that DeliverIm passes is not passed here, as these messages were
            // accepted earlier and their senders were told of no error.
            store_.AddMail(m.owner, m.im.from, "Instant message from " + m.im.from, m.im.text);
            owners.insert(m.owner);
        }
        t.Commit();
        waiting_mail_.clear();
    } catch (const StoreError &e) {
        StoreFailed("keeping " + std::to_string(waiting_mail_.size()) + " message(s) as mail; trying again", e);
        retry_scheduled_ = true;
        scheduler_(kMailRetry, [this] { RetryMail(); });
        return;
    }
    // After Commit, so the count read includes the new mail; the set tells each owner once,
    // however many messages were stored.
    for (const std::string &owner : owners)
        MailArrived(owner);
}

std::vector<std::string> Hub::OnlineNames() const {
    std::vector<std::string> names{std::string(kBotName)};
    // Sessions not yet Ready are left out here, though Sessions lists them; the bot is in this
    // list and not in that one.
    for (const auto &[peer, s] : sessions_)
        if (s.online)
            names.push_back(s.name);
    std::sort(names.begin(), names.end(),
              [](const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    return names;
}

std::vector<SessionInfo> Hub::Sessions() const {
    std::vector<SessionInfo> out;
    for (const auto &[peer, s] : sessions_)
        out.push_back({s.name, peer->Address(), peer->Since()});
    std::sort(out.begin(), out.end(), [](const SessionInfo &a, const SessionInfo &b) {
        return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return out;
}

bool Hub::IsOnline(std::string_view name) const {
    std::string normal = NormalName(name);
    if (normal == kBotNormal)
        return true;
    // The steps of FindOnline, written out for a const method: a name may lead to a session that
    // is not online yet.
    auto it = by_name_.find(normal);
    if (it == by_name_.end())
        return false;
    auto s = sessions_.find(it->second);
    return s != sessions_.end() && s->second.online;
}

void Hub::EndAll() {
    // Gathered first, since End may lead to Leave, which would erase from sessions_ in the middle
    // of the loop.
    std::vector<Peer *> peers;
    for (const auto &[peer, s] : sessions_)
        peers.push_back(peer);
    for (Peer *peer : peers)
        peer->End(EndReason::shutdown);
}

// Both names must be normalised, or the lookups in Ready and Leave miss them. A buddy who is
// offline is watched too, which is how its later arrival gets told.
void Hub::Watch(const std::string &owner_normal, const std::string &buddy_normal) {
    watchers_[buddy_normal].insert(owner_normal);
}

void Hub::Unwatch(const Session &session) {
    for (const std::string &buddy : session.buddies) {
        auto it = watchers_.find(buddy);
        if (it == watchers_.end())
            continue;
        it->second.erase(session.normal);
        // Empty sets go, so the table holds only names that somebody online lists.
        if (it->second.empty())
            watchers_.erase(it);
    }
}

// Deliver may make the watcher leave, so callers must not use `watcher` after this.
void Hub::Notify(Session &watcher, bool arrived, std::string_view who) {
    watcher.peer->Deliver(Snac(arrived ? oscar::BuddyArrived(who) : oscar::BuddyDeparted(who)));
}

}  // namespace bwl
