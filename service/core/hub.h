// Presence and routing: who is signed on, who watches whom, and where an
// instant message, a buddy notice or a mail count goes. No sockets here: each
// signed-on connection is a Peer, and the network code turns what the hub
// hands a peer into frames. Everything runs on the one network thread; the
// store is reached through StoreWorkers only, so a message between two
// signed-on members never waits for the database, and what needs the store
// is answered when the store has answered.
//
// Mail for one member is written through that member's outbox, one batch
// at a time and in order: while anything for a member is on its way to the
// store, a new message for it goes the same way, even if the member has
// signed on meanwhile, so that one sender's messages keep their order.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "base/log_text.h"
#include "wire/out_frame.h"
#include "store/store.h"
#include "store/store_workers.h"

namespace bwl {

// Neither Deliver nor End may call back into the hub: the hub may be in the
// middle of walking its sessions.
class Peer {
public:
    virtual ~Peer() = default;
    // Queues a frame. False when the peer's queue is full: the peer then ends
    // itself (and leaves the hub), keeping its undelivered messages as mail.
    virtual bool Deliver(OutFrame frame) = 0;
    // The hub ends this session (a newer sign-on of the same name, shutdown,
    // an account changed from outside): send a channel-4 frame and close. The
    // peer calls Hub::Leave when closed.
    virtual void End(EndReason reason) = 0;
    // Whether an instant message handed to this peer is still on its way:
    // queued, or written and not yet acknowledged by its client.
    virtual bool HasUndelivered() { return false; }
    // Where the session's connection comes from and when it began, for an
    // operator's list of sessions.
    virtual std::string Address() const { return {}; }
    virtual std::chrono::system_clock::time_point Since() const { return {}; }
};

// One signed-on member, as `bwl-service sessions` shows it.
struct SessionInfo {
    std::string name;  // registered form
    std::string address;
    std::chrono::system_clock::time_point since;
};

// Members signed on to other nodes of the same service, when it runs as
// several: the hub says which members its own members watch and what
// happens here, and hands over messages for members it does not hold. Its
// calls may not call back into the hub, but for Fenced; what it learns later
// it tells the hub through RemoteArrived and RemoteDeparted.
class Elsewhere {
public:
    virtual ~Elsewhere() = default;
    // The registered name of a member online on another node, as far as this
    // node knows: it knows only of the members it watches.
    virtual std::optional<std::string> Online(std::string_view normal) const = 0;
    // A member here watches `normal`, the first to do so; or the last that
    // did no longer does. While watched, the member's arrivals and
    // departures on other nodes reach the hub, its state as of now included.
    virtual void Watch(std::string_view normal) = 0;
    virtual void Unwatch(std::string_view normal) = 0;
    // A member of this node went online, or left.
    virtual void Arrived(std::string_view name) = 0;
    virtual void Departed(std::string_view name) = 0;
    // What became of a message handed over: a node took it (it delivers it
    // or keeps it as mail); no node holds its recipient, so it is the hub's
    // again, for someone offline; or the recipient's node refused it with
    // `code` for its sender. `heard` may be followed by `refused`.
    enum class Fate { heard, nobody, refused };
    using Told = std::function<void(Fate fate, std::uint16_t code, const OutFrame::Im &im)>;
    // Hands a message to whichever node holds its recipient. False when it
    // cannot be handed over now (the other nodes cannot be reached).
    virtual bool Forward(const OutFrame::Im &im, std::string_view to_normal, Told told) = 0;
    // New mail for a member who may be online on another node.
    virtual void MailArrived(std::string_view normal) = 0;
    // Whether this node has fenced itself off the service, its lease on its
    // place there lapsed: the others take its members for gone, so it must
    // neither begin a session nor deliver a message. Asked before the hub
    // acts on either, it may end every session (EndAll) before it answers:
    // a node that was paused notices so before it acts on what came meanwhile.
    virtual bool Fenced() { return false; }
};

struct HubOptions {
    // Mails a mailbox holds before messages to its offline owner are refused
    // (0: no cap). Messages already accepted always become mail.
    std::size_t mailbox_max = 1000;
    // Instant messages a sender may send: a burst, then so many a second
    // (0: no limit).
    double message_rate = 5;
    double message_burst = 30;
    // Counts members' instant messages by what became of them, when set.
    Metrics *metrics = nullptr;
    // Messages for offline members are refused, not kept waiting, once the
    // store is this far behind or this many wait in outboxes: a message its
    // sender saw accepted is on disk within a second.
    std::chrono::milliseconds store_lag_max{300};
    std::size_t outbox_max = 20000;
};

class Hub {
public:
    // Runs `task` after `delay` on the network thread (the bot's pause).
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
    // One line for the service's log.

    Hub(StoreWorkers &store, Scheduler scheduler, Logger logger, HubOptions options = {});
    // The cap on a mailbox that this hub's options set; the web site keeps to it too.
    std::size_t MailboxMax() const { return options_.mailbox_max; }

    // A connection presented a valid cookie for `account` (its registered
    // name), and its stored buddy list was read. A session of the same name
    // that is already here is ended first.
    void Begin(Peer &peer, std::string_view account, const std::vector<std::string> &buddies);
    // The client is ready: it goes online, learns which buddies are online,
    // its watchers learn of it, and it hears of unread mail.
    void Ready(Peer &peer);
    // Stores the buddies of one SNAC, as one store job however many it names
    // (a SNAC holds over a thousand), and reports each at once when online.
    // Those that do not fit under the list's cap are refused with one error
    // SNAC for the lot, and invalid names with another; the SNAC's request
    // id goes into each.
    void AddBuddies(Peer &peer, std::vector<std::string> buddies, std::uint32_t request_id);
    void AddBuddy(Peer &peer, std::string_view buddy, std::uint32_t request_id) {
        AddBuddies(peer, {std::string(buddy)}, request_id);
    }
    void SendIm(Peer &peer, std::string_view recipient, std::string_view text, std::uint32_t request_id);
    // Sends the peer its stored list (0x0013/0x0006), or an error SNAC with
    // the request id when the store failed.
    void StoredList(Peer &peer, std::uint16_t family, std::uint32_t request_id);
    // The session is over, for any reason: its watchers see it depart.
    void Leave(Peer &peer);

    // Mail arrived for `owner` (a message kept while offline, or written on the
    // web site): a signed-on owner gets the new unread count.
    void MailArrived(std::string_view owner);
    // Mail of `owner` was deleted (on the web site): the hub counts it again.
    void MailRemoved(std::string_view owner);
    // Messages that a peer could not take become mail for its account. They
    // were accepted from their senders, so a store that fails now gets them
    // again a second later, in order; none is dropped.
    void KeepAsMail(std::string_view owner, const std::vector<OutFrame::Im> &undelivered);
    // Messages in outboxes, not yet written.
    std::size_t MailWaiting() const { return outbox_count_; }
    // Ends the session of `name`, if any (the account was removed, its
    // password changed or it was suspended).
    bool EndMember(std::string_view name, EndReason reason);

    // The other nodes of the service, when there are any (set before the
    // first session begins).
    void SetElsewhere(Elsewhere *elsewhere) { elsewhere_ = elsewhere; }
    // What another node says of its members: their watchers here hear of it.
    void RemoteArrived(std::string_view name);
    void RemoteDeparted(std::string_view name);
    // A message another node handed over for a member it believed here: it is
    // delivered, or kept as mail when the member is not online here (any more).
    // Refused (the error code for its sender) on the rule that keeps a full
    // mailbox from growing through a member who does not read.
    std::optional<std::uint16_t> TakeRemoteIm(const OutFrame::Im &im, std::string_view to_normal);
    // New mail for a member of this node, told by another node.
    void MailArrivedHere(std::string_view normal);
    // The members online on this node, registered names.
    std::vector<std::string> LocalOnlineNames() const;

    // Members online on this node in their registered form, the bot
    // included, sorted without regard to case (the other nodes' are the web
    // site's to ask for: OnlineElsewhere).
    std::vector<std::string> OnlineNames() const;
    // Online here, or on another node as far as this node knows (it knows of
    // the members its own members watch).
    bool IsOnline(std::string_view name) const;
    // Every session the hub knows (the bot has none), sorted by name without
    // regard to case.
    std::vector<SessionInfo> Sessions() const;
    // Ends every session (shutdown, or this node fenced itself off its
    // cluster) and returns how many; the bot's replies not yet sent become
    // mail, which MailWaiting counts until it is written. Each session
    // leaves at once unless the service is stopping (the peer leaves when
    // closed): a fenced node must not deliver to them meanwhile.
    std::size_t EndAll(EndReason reason = EndReason::shutdown);

    // Whether requests of this peer still wait for the store. A connection
    // handles its client's next frame only when the last is answered, so a
    // client's answers come in the order of its requests, and one that sends
    // faster than the store writes is slowed down rather than queued for.
    bool Busy(Peer &peer);
    // Runs `idle` once nothing of the peer waits any more (or it has left the hub).
    void WhenIdle(Peer &peer, std::function<void()> idle);
    std::size_t SessionCount() const { return sessions_.size(); }

private:
    struct Session {
        std::uint64_t id = 0;  // tells a later session at the same address apart
        Peer *peer = nullptr;
        std::string name;      // registered form
        std::string normal;
        bool online = false;   // ready seen
        std::vector<std::string> buddies;  // normal forms, as stored
        double tokens = 0;                 // messages it may still send at once
        std::chrono::steady_clock::time_point refilled;
        bool limited = false;              // logged as flooding, until it calms down
        int waiting = 0;                   // requests the store has not answered yet
        // The mails in its mailbox, as last counted (-1: not yet). While the
        // mailbox is full, a message to the member is refused whenever one
        // is still on its way to it: what a member who stops reading leaves
        // behind as mail is then at most one queue, however often it signs
        // on again.
        long mail = -1;
        std::function<void()> idle;        // run when `waiting` drops to 0
    };
    // A message on its way to a member's mailbox. One whose sender still
    // waits to learn its fate (sender_id not 0) is checked against the
    // mailbox cap and refused with an error SNAC; one already accepted
    // (undelivered when its recipient left) is always kept.
    struct Letter {
        OutFrame::Im im;
        Peer *sender = nullptr;
        std::uint64_t sender_id = 0;
        std::uint32_t request_id = 0;
    };
    struct Outbox {
        std::string owner;  // as first named
        std::deque<Letter> letters;
        bool writing = false;
        bool retry_scheduled = false;
    };
    enum class Kept { kept, unknown, full };

    Session *Find(Peer &peer);
    Session *FindOnline(std::string_view normal);
    // The registered name of a member online here or on another node.
    std::optional<std::string> OnlineName(std::string_view normal);
    void NotifyWatchers(const std::string &normal, bool arrived, const std::string &name, Peer *except);
    void Watch(const std::string &owner_normal, const std::string &buddy_normal);
    void Unwatch(const Session &session);
    void Notify(Session &watcher, bool arrived, std::string_view who);
    Session *Find(Peer *peer, std::uint64_t id);
    void Answered(Peer *peer, std::uint64_t id);
    // Counts the member's mail again; `notify`: its client hears of unread mail.
    void MailCount(Session &s, bool answers_request, bool notify = true);
    // The message may not be added to what waits for the member (above).
    bool FullAndWaiting(Session &recipient);
    // Online: delivered now (or kept when the recipient's queue is full).
    // Otherwise into the recipient's outbox; a refusal reaches `sender`.
    void DeliverIm(std::string_view from, std::string_view to, std::string_view text, Letter letter);
    // What DeliverIm does when no other node holds the recipient.
    void DeliverHereOrKeep(const std::string &normal, std::string_view to, Letter letter);
    void Refuse(const Letter &letter, std::uint16_t code);
    void Flush(const std::string &normal);
    void Written(const std::string &normal, std::size_t count, std::exception_ptr error, std::vector<Kept> kept);
    bool WithinRate(Session &s);
    void StoreFailed(std::string_view what, std::exception_ptr e);
    void CountIm(Metrics::Im result);

    StoreWorkers &store_;
    Elsewhere *elsewhere_ = nullptr;
    Scheduler scheduler_;
    Logger log_;
    HubOptions options_;
    std::map<std::string, Outbox, std::less<>> outboxes_;  // by normal name
    std::size_t outbox_count_ = 0;
    std::uint64_t next_id_ = 1;
    // The bot's replies waiting for their pause, by id: kept as mail at shutdown.
    struct PendingBotReply {
        std::string to, text;
    };
    std::map<std::uint64_t, PendingBotReply> bot_replies_;
    std::map<Peer *, Session> sessions_;
    std::map<std::string, Peer *, std::less<>> by_name_;  // normal name -> peer (begun)
    std::map<std::string, std::set<std::string>, std::less<>> watchers_;  // buddy -> owners (normal)
};

}  // namespace bwl
