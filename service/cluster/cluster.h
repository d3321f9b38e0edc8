// Several bwl-service nodes as one service, through one Redis. Every node
// serves sign-on, BOS and the web site on the one PostgreSQL store; Redis
// holds what the nodes must agree on at once, and carries what they tell
// each other:
//
//   bwl:nodes                 the node names
//   bwl:node:NAME             hash: bos (host:port), sessions; expires unless
//                             the node beats (a missed beat, not a slow
//                             clock, is what makes a node dead)
//   bwl:members:NAME          hash: normal name -> registered name, for each
//                             member online on the node
//   bwl:pending:NAME          sorted set: cookies issued for the node, not yet
//                             used, scored by when they expire
//   bwl:cookie:HEX            node, issue time and account of a cookie: taken
//                             once, within 30 s
//   bwl:revoked:NORMAL        when the account last changed (30 s)
//   bwl:web:ID                a member's web session: member, csrf, scheme
//   bwl:websessions:NORMAL    the ids of a member's web sessions
//   bwl:tries:KIND:ADDRESS    failures of an address within a minute
//   bwl:checking:KIND:ADDRESS its checks under way
//   bwl:held:KIND:ADDRESS     the address is held off
//   channels bwl:all (to every node) and bwl:to:NAME (to one)
//
// A message between members on two nodes is published to the recipient's
// node, which delivers it (or keeps it as mail when the member has just
// left) and acknowledges it. Pub/sub forgets what nobody hears, so the
// sending node keeps every message until it is acknowledged and keeps it as
// mail itself when no acknowledgement comes: a message is never dropped,
// though one whose acknowledgement was lost may arrive both ways.
//
// Everything here runs on the network thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/cluster_events.h"
#include "base/log_text.h"
#include "core/cookies.h"
#include "core/hub.h"
#include "cluster/redis_link.h"

namespace bwl {

struct ClusterOptions {
    RedisAddress redis;
    std::string node;  // this node's name
    std::string bos;   // host:port of this node's BOS, as handed to clients
    std::chrono::milliseconds beat{2000};
    // A node that has not beaten for this long is dead: its members depart.
    std::chrono::milliseconds expiry{10000};
    // A message handed to another node and not acknowledged within this is
    // kept as mail here.
    std::chrono::milliseconds ack_time{5000};
    // How long a new sign-on waits for the old session on another node to end.
    std::chrono::milliseconds claim_time{2000};
    // How long a password check waits for its address's checks under way.
    std::chrono::milliseconds try_wait{20000};
};

class Cluster final : public Elsewhere {
public:

    Cluster(boost::asio::any_io_executor executor, ClusterOptions options, Hub &hub, Logger log);
    ~Cluster() override;
    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    void Start();
    // At shutdown: the other nodes see this node's members depart at once,
    // without waiting for its beat to expire.
    void Leave();
    void Stop();
    // Registered, subscribed and caught up with the others.
    bool Joined() const { return joined_; }

    // An account changed (removed, new password, suspended): every node ends
    // its sessions and refuses its cookies issued before now.
    std::function<void(std::string_view name)> on_account_changed;

    struct Handout {
        std::string bos;     // host:port
        std::string cookie;  // raw bytes
    };
    // A cookie for `holder` on the live node with the fewest sessions
    // (counting cookies not yet used); nothing when no node is live. Throws
    // RedisUnavailable.
    boost::asio::awaitable<std::optional<Handout>> HandOut(Cookies::Holder holder);
    // The holder of a cookie issued for this node, used up either way.
    // Throws RedisUnavailable.
    boost::asio::awaitable<std::optional<Cookies::Holder>> Redeem(std::string cookie);
    // Ends the session of `normal` on another node, if any, and waits (a
    // little) until it has ended, so that its watchers see it depart before
    // the new session arrives.
    boost::asio::awaitable<void> Claim(std::string normal);
    // The failure throttle across all nodes, as Throttle is on one: per
    // address and kind, `max` failures within `window` hold the address off
    // for `hold`, and a check under way counts as a failure until it ends, so
    // an address never has more checks running than failures it has left.
    enum class TryResult { allowed, held_off, busy };
    struct TryLimits {
        int max = 5;
        std::chrono::milliseconds window{60000}, hold{60000};
    };
    // A check may begin (finish it with Finish), or the address is held off,
    // or its checks under way kept it waiting too long. Waits its turn while
    // the address's checks under way may still succeed. Throws RedisUnavailable.
    boost::asio::awaitable<TryResult> Try(std::string kind, std::string address, std::string token, TryLimits limits);
    void Finish(std::string_view kind, std::string_view address, std::string_view token, bool failed, TryLimits limits);
    // A failure that needed no check (a malformed name, a sign-up refused).
    void Failed(std::string_view kind, std::string_view address, TryLimits limits);

    // Tells every node (this one too) that `name`'s account changed.
    void AccountChanged(std::string_view name);

    // A member's web session, valid on every node: made on one, its cookie
    // is accepted by all until it idles out, its day is over, or it ends.
    struct WebSession {
        std::string member, csrf;
    };
    static constexpr std::chrono::hours kWebIdle{4};
    static constexpr std::chrono::hours kWebMaxAge{24};
    void WebSessionMade(std::string_view id, std::string_view member, std::string_view csrf, bool secure);
    void WebSessionEnded(std::string_view id);
    // The session, its idle time started again; nothing when unknown, over or
    // of the other scheme. Throws RedisUnavailable.
    boost::asio::awaitable<std::optional<WebSession>> FindWebSession(std::string id, bool secure);
    // Every web session of the member ends (its account changed).
    void EndWebSessions(std::string_view name);

    // Elsewhere
    std::optional<std::string> Online(std::string_view normal) const override;
    std::vector<std::string> OnlineNames() const override;
    void Arrived(std::string_view name) override;
    void Departed(std::string_view name) override;
    bool Forward(const OutFrame::Im &im, std::string_view to_normal,
                 std::function<void(std::uint16_t code)> refused) override;
    void MailArrived(std::string_view normal) override;

    std::size_t RemoteCount() const { return remote_.size(); }
    std::size_t AwaitingAck() const { return unacknowledged_.size(); }

private:
    struct Remote {
        std::string node;
        std::string name;  // registered form
    };
    struct Unacknowledged {
        OutFrame::Im im;
        std::string to;  // normal
        std::string node;
        std::chrono::steady_clock::time_point sent;
        std::function<void(std::uint16_t code)> refused;
    };
    struct Outgoing {
        std::string channel;
        std::string message;
        std::vector<std::uint64_t> ims;  // messages in it, kept as mail when nobody hears it
    };

    void Send(const std::string &channel, const ClusterEvent &event);
    void FlushSoon();
    void Flush();
    void Heard(const RedisReply &reply);
    void Handle(const ClusterEvent &event);
    void LinkUp();
    void LinkDown();
    boost::asio::awaitable<void> Join();
    boost::asio::awaitable<void> Reload(std::string node);
    void Reconcile(const std::string &node, const std::map<std::string, std::string> &members);
    void SetRemote(const std::string &node, const std::string &name);
    void DropRemote(const std::string &normal, const std::string &node);
    void DropNode(const std::string &node, const char *why);
    boost::asio::awaitable<void> Beat();
    void KeepUnacknowledged(bool all);
    std::string Channel(const std::string &node) const { return "bwl:to:" + node; }

    boost::asio::any_io_executor executor_;
    ClusterOptions options_;
    Hub &hub_;
    Logger log_;
    std::shared_ptr<RedisLink> commands_, subscriber_;
    bool subscribed_ = false, joined_ = false, joining_ = false, stopped_ = false, flush_posted_ = false;
    bool said_joined_ = false;
    std::chrono::steady_clock::time_point joined_at_;
    std::map<std::string, Remote, std::less<>> remote_;                      // normal -> where
    std::map<std::string, std::set<std::string>, std::less<>> by_node_;      // node -> normals
    std::vector<Outgoing> outgoing_;
    std::uint64_t next_seq_ = 1;
    std::map<std::uint64_t, Unacknowledged> unacknowledged_;
    std::map<std::uint64_t, boost::asio::steady_timer *> claims_;
    std::map<std::string, std::vector<std::uint64_t>> acks_;  // node -> seqs to acknowledge
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// For the account commands of another process: tells a running cluster that
// `name`'s account changed. False (with `why`) when Redis cannot be reached.
bool TellClusterAccountChanged(const RedisAddress &redis, std::string_view name, std::string &why);

}  // namespace bwl
