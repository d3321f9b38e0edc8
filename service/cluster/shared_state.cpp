/*
 * Carries one node's sign-on cookies, login throttling, web sessions and presence questions
 * through Redis, so that the nodes of a cluster answer alike. Each operation builds an EVAL of a
 * script or a plain command and passes the key that routes it as the first argument. The
 * coroutines await the reply and turn an unexpected type into an empty result; a script's false
 * arrives as nil and ends the same way. The void methods send and go on without waiting. The last
 * function picks between this set and the single-node one.
 */
#include "cluster/shared_state.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <vector>

#include "base/as_tuple.h"
#include "base/names.h"
#include "cluster/cluster_keys.h"
#include "cluster/scripts.h"
#include "core/passwords.h"
#include "core/throttle.h"

namespace bwl {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned matters: as a signed char, a byte of 0x80 or more would shift to a negative index.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string Millis(std::chrono::milliseconds span) { return std::to_string(span.count()); }

// The three keys of an address's tries share its tag.
std::vector<std::string> ThrottleCall(const std::string &script, std::string_view kind, std::string_view address,
                                      std::string_view token) {
    std::string tag = std::string(kind) + ":" + std::string(address);
    // The order is fixed by the scripts: four ARGV follow the three keys. Callers also rely on
    // args[3] being the first key, which they use for routing.
    return {"EVAL", script, "3", keys::Tries(tag), keys::Held(tag), keys::Checking(tag),
            std::to_string(Throttle::kFailures), Millis(Throttle::kWindow), Millis(Throttle::kHold),
            std::string(token)};
}

}  // namespace

asio::awaitable<std::optional<CookieDesk::Handout>> ClusterCookies::HandOut(Cookies::Holder holder, std::string) {
    // The least time-to-live sent below is expiry minus handout_lag. With an expiry of 10 s and a
    // lag of 4 s, a node whose key has 5 s left is passed over, as 5000 is less than 6000.
    const ClusterOptions &options = cluster_.Options();
    std::string cookie = RandomBytes(Cookies::kBytes);
    // The holder travels as the cookie's last field, "NAME\nGENERATION":
    // names hold no line breaks.
    // A node that missed a few renewals is slow, not yet gone: it gets no
    // new members meanwhile.
    auto call = cluster_.Commands().Call(
        keys::NodeList(), {"EVAL", scripts::kHandOut, "1", keys::NodeList(), options.node, Hex(cookie),
                           holder.account + "\n" + std::to_string(holder.generation), Millis(Cookies::kLifetime),
                           std::to_string((options.expiry - options.handout_lag).count()), NormalName(holder.account)});
    RedisReply reply = co_await std::move(call);
    // Nil here means that no live node had enough of its lease left. Redis knows the cookie only
    // in hex, while the caller gets the raw bytes.
    if (reply.type != RedisReply::Type::array || reply.elements.size() != 2)
        co_return std::nullopt;
    co_return Handout{reply.elements[1].str, cookie};
}

// The script deletes the cookie before it checks the node or a revocation, so a cookie brought to
// the wrong node is used up too, and a second try finds nothing.
asio::awaitable<std::optional<Cookies::Holder>> ClusterCookies::Redeem(std::string cookie) {
    std::string hex = Hex(cookie);
    auto call = cluster_.Commands().Call(keys::Cookie(hex),
                                         {"EVAL", scripts::kRedeem, "1", keys::Cookie(hex), hex, cluster_.Options().node});
    RedisReply reply = co_await std::move(call);
    if (reply.type != RedisReply::Type::string)
        co_return std::nullopt;
    // The script's last capture runs over line breaks and so returns both parts of the holder:
    // "Ann\n7" splits into account "Ann" and generation 7.
    std::size_t cut = reply.str.rfind('\n');
    if (cut == std::string::npos)
        co_return std::nullopt;
    Cookies::Holder holder{reply.str.substr(0, cut), 0};
    // stoll throws on a field that is empty, not a number or too large; that counts as no cookie.
    try {
        holder.generation = std::stoll(reply.str.substr(cut + 1));
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    co_return holder;
}

// Asks again while the script answers 2. With a limit of 5, 3 failures and 2 checks under way give
// 2; when one of those checks succeeds, its entry goes and the next round is allowed. The deadline
// is looked at only after a reply, so Redis is asked at least once.
asio::awaitable<SharedTries::Result> ClusterTries::Try(std::string kind, std::string address, std::string token) {
    auto until = std::chrono::steady_clock::now() + cluster_.Options().try_wait;
    asio::steady_timer pause(cluster_.Executor());
    for (;;) {
        auto args = ThrottleCall(scripts::kTry, kind, address, token);
        // Copied out first, because args is moved from in the next call and arguments have no
        // fixed order of evaluation. The move is also why each round builds args anew.
        std::string key = args[3];
        auto call = cluster_.Commands().Call(key, std::move(args));
        RedisReply reply = co_await std::move(call);
        if (reply.integer == 1)
            co_return Result::allowed;
        if (reply.integer == 0)
            co_return Result::held_off;
        if (std::chrono::steady_clock::now() > until)
            co_return Result::busy;
        pause.expires_after(200ms);
        co_await pause.async_wait(kAsTuple);
    }
}

// The token must be the one given to Try, since the script removes that entry from the checks
// under way. A success leaves earlier failures standing. If this command is lost, the check lapses
// after the window.
void ClusterTries::Finish(std::string_view kind, std::string_view address, std::string_view token, bool failed) {
    auto args = ThrottleCall(scripts::kFinish, kind, address, token);
    args.push_back(failed ? "1" : "0");
    std::string key = args[3];
    cluster_.Commands().Command(key, std::move(args));
}

// Failures are members of a sorted set, so each needs a token of its own: a repeated one would
// only move its time and count once.
void ClusterTries::Failed(std::string_view kind, std::string_view address) {
    Finish(kind, address, RandomHex(16), true);
}

// The session and the member's index of sessions are in two slots: the
// index is written second, so an index never names a session that was not
// made (one whose index write was lost idles out on its own).
void ClusterWebSessions::Made(std::string_view id, std::string_view member, std::string_view csrf, bool secure) {
    RedisCluster &redis = cluster_.Commands();
    std::string key = keys::WebSession(id), index = keys::WebSessionsOf(NormalName(member));
    redis.Command(key, {"EVAL", scripts::kWebSessionMade, "1", key, std::string(member), std::string(csrf),
                        secure ? "1" : "0", Millis(MemberWebLifetime::kIdle), Millis(MemberWebLifetime::kMaxAge)});
    redis.Command(index, {"SADD", index, std::string(id)});
    // Has to follow the SADD, as PEXPIRE does nothing to a key that does not exist. Each new
    // session renews the index for the full maximum age.
    redis.Command(index, {"PEXPIRE", index, Millis(MemberWebLifetime::kMaxAge)});
}

void ClusterWebSessions::Ended(std::string_view id) {
    std::string key = keys::WebSession(id);
    // The id stays in the member's index; a later DEL of the missing key is harmless.
    cluster_.Commands().Command(key, {"DEL", key});
}

// A session is found only with the same secure flag it was made with. Finding it renews the idle
// time, but never past the maximum age: with 10 minutes left and an idle time of 30, the key
// expires in 10.
asio::awaitable<std::optional<MemberWebSessions::Member>> ClusterWebSessions::Find(std::string id, bool secure,
                                                                                   std::optional<Member>) {
    std::string key = keys::WebSession(id);
    auto call = cluster_.Commands().Call(
        key, {"EVAL", scripts::kWebSessionFind, "1", key, secure ? "1" : "0", Millis(MemberWebLifetime::kIdle)});
    RedisReply reply = co_await std::move(call);
    if (reply.type != RedisReply::Type::array || reply.elements.size() != 2)
        co_return std::nullopt;
    co_return Member{reply.elements[0].str, reply.elements[1].str};
}

// Each session is in a slot of its own: the index is read, then each goes.
void ClusterWebSessions::EndMember(std::string_view name) {
    std::string index = keys::WebSessionsOf(NormalName(name));
    // The reply may come after the cluster is gone, so the callback holds the link weakly, and the
    // index by value.
    std::weak_ptr<RedisCluster> link = cluster_.Link();
    cluster_.Commands().Command(index, {"SMEMBERS", index}, [link, index](std::optional<RedisReply> reply) {
        auto redis = link.lock();
        if (!redis || !reply)
            return;
        for (const RedisReply &id : reply->elements)
            redis->Command(keys::WebSession(id.str), {"DEL", keys::WebSession(id.str)});
        redis->Command(index, {"DEL", index});
    });
}

// What the members hashes of the other live nodes hold, each read on its
// own slot.
asio::awaitable<std::size_t> ClusterOnline::Count() {
    std::size_t count = 0;
    for (const std::string &node : cluster_.LiveNodes()) {
        if (node == cluster_.Options().node)
            continue;
        auto call = cluster_.Commands().Call(keys::Members(node), {"HLEN", keys::Members(node)});
        RedisReply reply = co_await std::move(call);
        count += reply.integer > 0 ? static_cast<std::size_t>(reply.integer) : 0;
    }
    co_return count;
}

asio::awaitable<std::vector<std::string>> ClusterOnline::Names(std::size_t most) {
    std::vector<std::string> names;
    for (const std::string &node : cluster_.LiveNodes()) {
        // Besides stopping at the limit, this keeps the COUNT below at 1 or more: Redis refuses 0,
        // and the unsigned subtraction would wrap.
        if (node == cluster_.Options().node || names.size() >= most)
            continue;
        // One step of a scan: a hash of a few hundred comes whole, a larger
        // one gives about as many as are asked for.
        auto call = cluster_.Commands().Call(keys::Members(node), {"HSCAN", keys::Members(node), "0", "COUNT",
                                                                   std::to_string(most - names.size())});
        RedisReply reply = co_await std::move(call);
        if (reply.type != RedisReply::Type::array || reply.elements.size() != 2)
            continue;
        const auto &pairs = reply.elements[1].elements;
        // HSCAN answers with a cursor and a flat list of field, value, field, value; the names are
        // the values, at 1, 3, 5. COUNT is only a hint, so the limit is checked again.
        for (std::size_t i = 1; i < pairs.size() && names.size() < most; i += 2)
            names.push_back(pairs[i].str);
    }
    co_return names;
}

asio::awaitable<bool> ClusterOnline::IsOnline(std::string normal) {
    auto call = cluster_.Commands().Call(keys::Member(normal), {"HMGET", keys::Member(normal), "node", "ready"});
    RedisReply reply = co_await std::move(call);
    // An empty node means the member is unknown or departed, and a ready other than "1" that the
    // sign-on is not finished. Members on this node give false as well.
    if (reply.type != RedisReply::Type::array || reply.elements.size() != 2 || reply.elements[0].str.empty() ||
        reply.elements[1].str != "1" || reply.elements[0].str == cluster_.Options().node)
        co_return false;
    // A member's record has no expiry while a session holds it, so it can outlast a node that
    // died; only a node still in the live list counts.
    for (const std::string &node : cluster_.LiveNodes())
        if (node == reply.elements[0].str)
            co_return true;
    co_return false;
}

namespace {

class ClusterSet final : public OtherNodesSet {
public:
    explicit ClusterSet(Cluster &cluster)
        : cluster_(cluster), cookies_(cluster), tries_(cluster), web_sessions_(cluster), online_(cluster) {}
    OtherNodes Get() override { return OtherNodes{cookies_, cluster_, web_sessions_, tries_, online_}; }

private:
    // Held by reference here, so the Cluster must outlive this set.
    Cluster &cluster_;
    ClusterCookies cookies_;
    ClusterTries tries_;
    ClusterWebSessions web_sessions_;
    ClusterOnline online_;
};

}  // namespace

std::unique_ptr<OtherNodesSet> AcrossCluster(Cluster &cluster) { return std::make_unique<ClusterSet>(cluster); }

std::unique_ptr<OtherNodesSet> OtherNodesFor(Cluster *cluster) {
    return cluster != nullptr ? AcrossCluster(*cluster) : OnThisNodeOnly();
}

}  // namespace bwl
