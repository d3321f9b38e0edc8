// What the nodes of a cluster share in Redis besides membership, as the
// cluster's implementations of the interfaces in core/other_nodes.h:
// sign-on cookies, the tries of addresses, members' web sessions and who is
// online on the other nodes, for the web site (the keys are those of
// cluster/cluster_keys.h). Each goes through the Cluster's link, to the
// shard of its key's slot, and throws RedisUnavailable from an awaitable
// when that shard cannot be reached. Runs on the network thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/cluster.h"
#include "core/other_nodes.h"

namespace bwl {

class ClusterCookies final : public CookieDesk {
public:
    explicit ClusterCookies(Cluster &cluster) : cluster_(cluster) {}
    // A cookie for `holder` on the live node with the fewest sessions
    // (counting cookies not yet used); nothing when no node is live.
    boost::asio::awaitable<std::optional<Handout>> HandOut(Cookies::Holder holder, std::string here) override;
    // The holder of a cookie issued for this node.
    boost::asio::awaitable<std::optional<Cookies::Holder>> Redeem(std::string cookie) override;
    // Nothing to do here: Cluster::AccountChanged marks the account revoked
    // in Redis, and every node's redemption checks that mark.
    void Revoke(std::string_view) override {}
    bool TakesSignOns() const override { return cluster_.Serving(); }

private:
    Cluster &cluster_;
};

// The failure throttle across all nodes, as Throttle is on one: per address
// and kind, Throttle::kFailures failures within Throttle::kWindow hold the
// address off for Throttle::kHold, and a check under way counts as a
// failure until it ends, so an address never has more checks running than
// failures it has left. Try waits its turn (ClusterOptions::try_wait at
// most) while the address's checks under way may still succeed.
class ClusterTries final : public SharedTries {
public:
    explicit ClusterTries(Cluster &cluster) : cluster_(cluster) {}
    boost::asio::awaitable<Result> Try(std::string kind, std::string address, std::string token) override;
    void Finish(std::string_view kind, std::string_view address, std::string_view token, bool failed) override;
    void Failed(std::string_view kind, std::string_view address) override;

private:
    Cluster &cluster_;
};

// A member's web session, valid on every node: made on one, its cookie is
// accepted by all until it idles out, its day is over, or it ends. A
// visitor's session stays with the node that made it.
class ClusterWebSessions final : public MemberWebSessions {
public:
    explicit ClusterWebSessions(Cluster &cluster) : cluster_(cluster) {}
    void Made(std::string_view id, std::string_view member, std::string_view csrf, bool secure) override;
    void Ended(std::string_view id) override;
    // What Redis holds; this node's table does not count.
    boost::asio::awaitable<std::optional<Member>> Find(std::string id, bool secure,
                                                       std::optional<Member> here) override;
    void EndMember(std::string_view name) override;

private:
    Cluster &cluster_;
};

// Who is online on the other live nodes, as each registers its members:
// their count, the first names, and whether one member is.
class ClusterOnline final : public OnlineElsewhere {
public:
    explicit ClusterOnline(Cluster &cluster) : cluster_(cluster) {}
    boost::asio::awaitable<std::size_t> Count() override;
    boost::asio::awaitable<std::vector<std::string>> Names(std::size_t most) override;
    boost::asio::awaitable<bool> IsOnline(std::string normal) override;

private:
    Cluster &cluster_;
};

// The cluster's set: the four above, and the Cluster itself for claims.
std::unique_ptr<OtherNodesSet> AcrossCluster(Cluster &cluster);

// The one choice between a service of one node and a cluster: `cluster`
// null means one node.
std::unique_ptr<OtherNodesSet> OtherNodesFor(Cluster *cluster);

}  // namespace bwl
