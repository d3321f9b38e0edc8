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
// Cluster keeps the membership (beats, who is online where), relays
// messages and their acknowledgements, claims sessions and tells every node
// of a changed account; the state the nodes share (cookies, tries, members'
// web sessions) is kept through its link by cluster/shared_state.h, and
// the scripts that keep it are in cluster/scripts.h.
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
#include "core/hub.h"
#include "core/other_nodes.h"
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

class Cluster final : public Elsewhere, public SessionClaims {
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
    // The sessions this node counts as its load for the sign-on's hand-out:
    // by default the hub's; BOS counts a session from its cookie's
    // redemption, before the hub has it, so that a beat meanwhile does not
    // undo the count the redemption made.
    void CountSessionsBy(std::function<std::size_t()> count) { count_sessions_ = std::move(count); }

    // An account changed (removed, new password, suspended): every node ends
    // its sessions and refuses its cookies issued before now.
    std::function<void(std::string_view name)> on_account_changed;

    // SessionClaims: a session of this name on another node ends first.
    boost::asio::awaitable<void> Claim(std::string normal) override;
    // Tells every node (this one too) that `name`'s account changed.
    void AccountChanged(std::string_view name);

    // Elsewhere
    std::optional<std::string> Online(std::string_view normal) const override;
    std::vector<std::string> OnlineNames() const override;
    void Arrived(std::string_view name) override;
    void Departed(std::string_view name) override;
    bool Forward(const OutFrame::Im &im, std::string_view to_normal,
                 std::function<void(std::uint16_t code)> refused) override;
    void MailArrived(std::string_view normal) override;

    // What the shared state's keepers use: the link that carries commands,
    // this node's settings and the network thread.
    RedisLink &Commands() { return *commands_; }
    const ClusterOptions &Options() const { return options_; }
    boost::asio::any_io_executor Executor() const { return executor_; }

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
    std::size_t Sessions() const { return count_sessions_ ? count_sessions_() : hub_.SessionCount(); }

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
    std::function<std::size_t()> count_sessions_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// For the account commands of another process: tells a running cluster that
// `name`'s account changed. False (with `why`) when Redis cannot be reached.
bool TellClusterAccountChanged(const RedisAddress &redis, std::string_view name, std::string &why);

}  // namespace bwl
