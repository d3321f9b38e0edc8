// Presence and routing: who is signed on, who watches whom, and where an
// instant message, a buddy notice or a mail count goes. No sockets here: each
// signed-on connection is a Peer, and the network code turns what the hub
// hands a peer into frames. Everything runs on the one network thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace bwl {

// One frame on its way to a client. An instant message keeps its sender and
// text, so that a peer that cannot take it any more can leave it as mail.
struct OutFrame {
    std::uint8_t channel = 2;
    std::vector<std::uint8_t> payload;
    struct Im {
        std::string from;
        std::string text;
    };
    std::optional<Im> im;
};

// Neither Deliver nor End may call back into the hub: the hub may be in the
// middle of walking its sessions.
class Peer {
public:
    virtual ~Peer() = default;
    // Queues a frame. False when the peer's queue is full: the peer then ends
    // itself (and leaves the hub), keeping its undelivered messages as mail.
    virtual bool Deliver(OutFrame frame) = 0;
    // The hub ends this session (a newer sign-on of the same name, shutdown):
    // send a channel-4 frame and close. The peer calls Hub::Leave when closed.
    virtual void End() = 0;
};

class Hub {
public:
    // Runs `task` after `delay` on the network thread (the bot's pause).
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
    // One line for the service's log.
    using Logger = std::function<void(std::string_view line)>;

    Hub(Store &store, Scheduler scheduler, Logger logger);

    // A connection presented a valid cookie for `account` (its registered
    // name). A session of the same name that is already here is ended first.
    void Begin(Peer &peer, std::string_view account);
    // The client is ready: it goes online, learns which buddies are online,
    // its watchers learn of it, and it hears of unread mail.
    void Ready(Peer &peer);
    // Stores a buddy and reports them at once when online. The SNAC's request id
    // goes into an error reply.
    void AddBuddy(Peer &peer, std::string_view buddy, std::uint32_t request_id);
    void SendIm(Peer &peer, std::string_view recipient, std::string_view text, std::uint32_t request_id);
    // The stored list (0x0013/0x0006) for this peer.
    std::vector<std::uint8_t> StoredList(Peer &peer);
    // The session is over, for any reason: its watchers see it depart.
    void Leave(Peer &peer);

    // Mail arrived for `owner` (a message kept while offline, or written on the
    // web site): a signed-on owner gets the new unread count.
    void MailArrived(std::string_view owner);
    // Messages that a peer could not take become mail for its account.
    void KeepAsMail(std::string_view owner, const std::vector<OutFrame::Im> &undelivered);

    // Online members in their registered form, the bot included, sorted without
    // regard to case.
    std::vector<std::string> OnlineNames() const;
    bool IsOnline(std::string_view name) const;
    // Ends every session (shutdown).
    void EndAll();
    std::size_t SessionCount() const { return sessions_.size(); }

private:
    struct Session {
        Peer *peer = nullptr;
        std::string name;      // registered form
        std::string normal;
        bool online = false;   // ready seen
        std::vector<std::string> buddies;  // normal forms, as stored
    };

    Session *Find(Peer &peer);
    Session *FindOnline(std::string_view normal);
    void Watch(const std::string &owner_normal, const std::string &buddy_normal);
    void Unwatch(const Session &session);
    void Notify(Session &watcher, bool arrived, std::string_view who);
    // False when `to` has no account.
    bool DeliverIm(std::string_view from, std::string_view to, std::string_view text);

    Store &store_;
    Scheduler scheduler_;
    Logger log_;
    std::map<Peer *, Session> sessions_;
    std::map<std::string, Peer *, std::less<>> by_name_;  // normal name -> peer (begun)
    std::map<std::string, std::set<std::string>, std::less<>> watchers_;  // buddy -> owners (normal)
};

}  // namespace bwl
