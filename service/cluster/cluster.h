// Several bwl-service nodes as one service, through one Redis: a Redis
// Cluster of several shards or a single server, the same code either way
// (cluster/redis_cluster.h). Every node serves sign-on, BOS and the web site
// on the one PostgreSQL store; Redis holds what the nodes must agree on at
// once, and carries what they tell each other, by sharded pub/sub. Its keys
// and channels, each with its hash tag, are in cluster/cluster_keys.h.
//
// A member online on a node has its place in bwl:member:{NORMAL}, and the
// node subscribes to the member's channel bwl:to:{NORMAL}: a message for the
// member is published there by whichever node its sender is on, and heard by
// the node that holds the member, which delivers it (or keeps it as mail when
// the member has just left) and acknowledges it. Pub/sub forgets what nobody
// hears, so the sending node keeps every message until it is acknowledged:
// when nobody heard it, its hub treats it as for someone offline; when no
// acknowledgement comes, it is kept as mail here. A message is never
// dropped, though one whose acknowledgement was lost may arrive both ways.
//
// Presence goes only where it is watched: a node subscribes to
// bwl:presence:{NORMAL} while one of its own members watches that member,
// reads the member's place once subscribed, and so knows, of the members of
// other nodes, only those its own members watch. Each session of a member
// has a number that only grows, so that what a watcher hears late of one
// session is never taken for another.
//
// Cluster keeps the registry (beats, the live nodes), presence, relays
// messages and their acknowledgements, claims sessions and tells every node
// of a changed account; the state the nodes share (cookies, tries, members'
// web sessions, who is online for the web site) is kept through its link by
// cluster/shared_state.h, with the scripts of cluster/scripts.h.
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

#include "base/log_text.h"
#include "cluster/cluster_events.h"
#include "cluster/redis_cluster.h"
#include "core/hub.h"
#include "core/other_nodes.h"

namespace bwl {

struct ClusterOptions {
    RedisSeeds redis;
    std::string node;  // this node's name
    std::string bos;   // host:port of this node's BOS, as handed to clients
    // How often the lease is renewed: a Redis Cluster's failover (about 4.5 s),
    // or a pause of the process a little past the acknowledgement wait, plus
    // the age of the last renewal must stay under the fence time.
    std::chrono::milliseconds beat{500};
    // A node that has not beaten for this long is dead: its members depart.
    // A node whose lease was last renewed longer ago than this is slow, not
    // yet gone: the sign-on hands it no new members meanwhile.
    std::chrono::milliseconds handout_lag{4000};
    std::chrono::milliseconds expiry{10000};
    // A node whose registration (its lease) no renewal has been confirmed for
    // this long fences itself: it ends its sessions and takes no sign-ons
    // until it has joined again. Well inside the expiry, so that a node
    // stops serving before the others take it for dead, and beyond a
    // Redis Cluster primary's failover, so that one does not fence.
    std::chrono::milliseconds fence{7000};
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
    // Whether this node may take sign-ons: it holds its lease and has not
    // fenced itself since (it is not before its first join, nor fenced and
    // not yet joined again).
    bool Serving() const { return leased_ && !fenced_; }
    // Another process serves under this node's name: its lease was renewed
    // while this one waited for it to lapse. This node never joins; `why`
    // says so for the log.
    std::function<void(const std::string &why)> on_name_taken;
    // The sessions this node counts as its load for the sign-on's hand-out:
    // by default the hub's; BOS counts a session from its cookie's
    // redemption, before the hub has it, so that a beat meanwhile does not
    // undo the count the redemption made.
    void CountSessionsBy(std::function<std::size_t()> count) { count_sessions_ = std::move(count); }

    // An account changed (removed, new password, suspended): every node ends
    // its sessions and refuses its cookies issued before now.
    std::function<void(std::string_view name)> on_account_changed;

    // SessionClaims: a session of this name on another node ends first.
    boost::asio::awaitable<bool> Claim(std::string normal) override;
    // Tells every node (this one too) that `name`'s account changed.
    void AccountChanged(std::string_view name);

    // Elsewhere
    std::optional<std::string> Online(std::string_view normal) const override;
    void Watch(std::string_view normal) override;
    void Unwatch(std::string_view normal) override;
    void Arrived(std::string_view name) override;
    void Departed(std::string_view name) override;
    bool Forward(const OutFrame::Im &im, std::string_view to_normal, Told told) override;
    void MailArrived(std::string_view normal) override;
    // Checks the lease first: fences this node when it has lapsed.
    bool Fenced() override;

    // What the shared state's keepers use: the link that carries commands,
    // this node's settings, the network thread and the nodes last seen live.
    RedisCluster &Commands() { return *redis_; }
    std::weak_ptr<RedisCluster> Link() const { return redis_; }
    const ClusterOptions &Options() const { return options_; }
    boost::asio::any_io_executor Executor() const { return executor_; }
    std::vector<std::string> LiveNodes() const;

    // Members of other nodes that this node's members watch, and of those
    // the ones online; messages handed over and not yet acknowledged.
    std::size_t Watched() const { return watched_.size(); }
    std::size_t RemoteCount() const;
    std::size_t AwaitingAck() const { return unacknowledged_.size(); }

private:
    // What this node knows of a member of another node that one of its
    // members watches.
    struct WatchedMember {
        std::uint64_t session = 0;  // the latest session heard of
        bool online = false;
        std::string node, token, name;
    };
    struct Unacknowledged {
        OutFrame::Im im;
        std::string to;  // normal
        std::chrono::steady_clock::time_point sent;
        Told told;
        bool deciding = false;  // its record asked for, its acknowledgement late
    };
    struct Outgoing {
        std::string channel;
        std::string message;
        std::vector<std::uint64_t> ims;  // messages in it, for someone offline when nobody hears it
    };

    void Send(const std::string &channel, const ClusterEvent &event);
    void FlushSoon();
    void Flush();
    void Published(const std::vector<std::uint64_t> &ims, const std::optional<RedisReply> &reply);
    void Heard(const std::string &channel, const std::string &payload);
    void Handle(const ClusterEvent &event);
    void Take(const std::string &to, std::vector<ClusterEvent> batch);
    void Subscribed(const std::string &channel);
    void LinkUp();
    void LinkDown();
    boost::asio::awaitable<void> Join();
    boost::asio::awaitable<void> Beat();
    void Renewed(const RedisReply &live);
    // The lease lapsed: every session ends, and the node joins again as soon
    // as Redis answers.
    void Fence();
    // Another process's lease holds this node's name, for `ttl` ms more.
    void NameHeld(long long ttl);
    void RefreshLive();
    // Announces a member of this node: its place, its session number and
    // its arrival to its watchers.
    void Announce(const std::string &name);
    void Ready(const std::string &name, std::uint64_t session);
    // Whether a kick for `session` of the member ends what this node has of it.
    bool Superseded(const std::string &normal, const std::string &session);
    // Gives the member's place up, if this process still holds it.
    void Vacate(const std::string &normal, const std::string &name, const std::string &session);
    // Reads a watched member's place; `again`: after the registry was read
    // anew for it.
    void Read(const std::string &normal, bool again = false);
    // What a read or an event says of a watched member's session.
    void Apply(const std::string &normal, std::uint64_t session, bool online, const std::string &node,
               const std::string &token, const std::string &name);
    bool Live(const std::string &node, const std::string &token) const;
    void Drop(WatchedMember &w);
    // The watched members online that `gone` names depart, logged by node.
    void DropWhere(const std::function<bool(const WatchedMember &)> &gone, const char *why);
    void KeepUnacknowledged(bool all);
    std::size_t Sessions() const { return count_sessions_ ? count_sessions_() : hub_.SessionCount(); }

    boost::asio::any_io_executor executor_;
    ClusterOptions options_;
    Hub &hub_;
    Logger log_;
    std::shared_ptr<RedisCluster> redis_;
    // A token of this process: a member's place names it, so that a place
    // left by an earlier process under this node's name is not taken for one
    // of this process's.
    std::string token_;
    bool joined_ = false, joining_ = false, stopped_ = false, flush_posted_ = false, refreshing_ = false;
    bool said_joined_ = false;
    std::chrono::steady_clock::time_point joined_at_;
    // The lease: when the last renewal that Redis confirmed was sent (Redis
    // set its expiry after that), and when the next is due.
    bool leased_ = false, fenced_ = false, renewing_ = false, name_taken_ = false;
    std::chrono::steady_clock::time_point renewed_at_, next_renewal_;
    std::uint64_t fences_ = 0;  // a renewal sent before a fence confirms nothing after it
    // Waiting for another process's lease on this node's name to lapse:
    // since when, and what was left of it at the last look.
    std::optional<std::chrono::steady_clock::time_point> name_wait_;
    long long name_ttl_ = 0;
    std::map<std::string, std::string> live_;                       // node -> token
    std::map<std::string, WatchedMember, std::less<>> watched_;     // normal -> what is known
    // Members here, announced: the announcement's number and the session's
    // (0 until Redis has answered).
    struct Here {
        std::uint64_t arrival = 0, session = 0;
    };
    std::map<std::string, Here, std::less<>> sessions_;             // normal -> its session here
    // Sessions taken here at sign-on, by normal name: the number, 0 once a
    // later sign-on elsewhere took the member.
    std::map<std::string, std::uint64_t, std::less<>> claimed_;
    std::set<std::string> unsure_;  // places naming a node the registry did not list yet
    std::vector<Outgoing> outgoing_;
    // Message numbers start at random, so that a process restarted under
    // this node's name names no message as its predecessor did.
    std::uint64_t next_seq_ = 1;
    std::size_t late_kept_ = 0;
    std::map<std::uint64_t, Unacknowledged> unacknowledged_;
    std::map<std::uint64_t, boost::asio::steady_timer *> claims_;
    std::map<std::string, std::vector<std::uint64_t>> acks_;  // node -> seqs to acknowledge
    std::function<std::size_t()> count_sessions_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// For the account commands of another process: tells a running cluster that
// `name`'s account changed. False (with `why`) when Redis cannot be reached.
bool TellClusterAccountChanged(const RedisSeeds &redis, std::string_view name, std::string &why);

}  // namespace bwl
