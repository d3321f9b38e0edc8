#include "cluster/cluster.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hiredis/hiredis.h>

#include "cluster/scripts.h"
#include "wire/errors.h"
#include "base/as_tuple.h"
#include "base/log_text.h"
#include "base/names.h"
#include "base/spawn.h"

namespace bwl {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char *kAll = "bwl:all";
constexpr std::chrono::milliseconds kTick{500};
// A published message holds at most about this much; more waits for the next.
constexpr std::size_t kMessageBytes = 64 * 1024;

std::string PackSeqs(const std::vector<std::uint64_t> &seqs) {
    std::string out;
    for (std::uint64_t s : seqs)
        for (int i = 7; i >= 0; i--)
            out.push_back(static_cast<char>((s >> (8 * i)) & 0xff));
    return out;
}

std::vector<std::uint64_t> UnpackSeqs(const std::string &packed) {
    std::vector<std::uint64_t> seqs;
    for (std::size_t at = 0; at + 8 <= packed.size(); at += 8) {
        std::uint64_t s = 0;
        for (std::size_t i = 0; i < 8; i++)
            s = (s << 8) | static_cast<unsigned char>(packed[at + i]);
        seqs.push_back(s);
    }
    return seqs;
}

std::string AccountChangedMessage(std::string_view name) {
    std::string message;
    AppendEvent(message, ClusterEvent{ClusterEvent::Kind::end, 0, {}, std::string(name), {}, {}});
    return message;
}

}  // namespace

Cluster::Cluster(asio::any_io_executor executor, ClusterOptions options, Hub &hub, Logger log)
    : executor_(std::move(executor)), options_(std::move(options)), hub_(hub), log_(std::move(log)) {
    commands_ = std::make_shared<RedisLink>(executor_, options_.redis, log_);
    subscriber_ = std::make_shared<RedisLink>(executor_, options_.redis, nullptr);
}

Cluster::~Cluster() {
    *alive_ = false;
    Stop();
}

void Cluster::Start() {
    commands_->Start([this] { LinkUp(); }, [this] { LinkDown(); });
    subscriber_->Start(
        [this] { subscriber_->Command({"SUBSCRIBE", kAll, Channel(options_.node)}); },
        [this] {
            subscribed_ = false;
            LinkDown();
        },
        [this](const RedisReply &reply) { Heard(reply); });
    Spawn(executor_, Beat(), log_, "the cluster's beat");
}

void Cluster::Leave() {
    if (stopped_)
        return;
    stopped_ = true;
    if (!commands_->Up())
        return;
    Send(kAll, ClusterEvent{ClusterEvent::Kind::bye, 0, options_.node, {}, {}, {}});
    Flush();
    commands_->Command({"DEL", "bwl:node:" + options_.node, "bwl:members:" + options_.node});
    commands_->Command({"SREM", "bwl:nodes", options_.node});
}

void Cluster::Stop() {
    stopped_ = true;
    joined_ = false;
    commands_->Stop();
    subscriber_->Stop();
}

void Cluster::LinkUp() {
    if (subscribed_ && commands_->Up() && !joining_ && !stopped_)
        Spawn(executor_, Join(), log_, "joining the cluster");
}

void Cluster::LinkDown() {
    if (joined_ && !stopped_)
        log_("left the cluster until redis is reachable again: members of other nodes are shown as they were");
    joined_ = false;
}

// Registers this node and its members, then reads every other node's: what
// the others publish meanwhile is heard already (the subscription came first).
asio::awaitable<void> Cluster::Join() {
    auto alive = alive_;
    joining_ = true;
    try {
        const std::string members = "bwl:members:" + options_.node;
        auto cleared = commands_->Call({"DEL", members});
        co_await std::move(cleared);
        std::vector<std::string> set{"HSET", members};
        for (const std::string &name : hub_.LocalOnlineNames()) {
            set.push_back(NormalName(name));
            set.push_back(name);
        }
        if (set.size() > 2) {
            auto written = commands_->Call(std::move(set));
            co_await std::move(written);
        }
        auto registered = commands_->Call({"HSET", "bwl:node:" + options_.node, "bos", options_.bos, "sessions",
                                           std::to_string(Sessions())});
        co_await std::move(registered);
        commands_->Command({"PEXPIRE", "bwl:node:" + options_.node, std::to_string(options_.expiry.count())});
        commands_->Command({"PEXPIRE", members, std::to_string(options_.expiry.count())});
        commands_->Command({"SADD", "bwl:nodes", options_.node});
        Send(kAll, ClusterEvent{ClusterEvent::Kind::hello, 0, options_.node, {}, {}, {}});
        Flush();
        auto listed = commands_->Call({"SMEMBERS", "bwl:nodes"});
        RedisReply nodes = co_await std::move(listed);
        for (const RedisReply &n : nodes.elements)
            if (n.str != options_.node) {
                auto reload = Reload(n.str);
                co_await std::move(reload);
            }
        if (!*alive)
            co_return;
        if (!subscribed_ || !commands_->Up())
            throw RedisUnavailable("a link went down while joining");
        joined_ = true;
        joined_at_ = std::chrono::steady_clock::now();
        log_(std::string(said_joined_ ? "joined the cluster again" : "joined the cluster") + " as " + options_.node +
             " (" + options_.redis.Shown() + "), BOS at " + options_.bos + "; " + std::to_string(remote_.size()) +
             " member(s) online on other nodes");
        said_joined_ = true;
    } catch (const RedisUnavailable &) {
        // Joined again when the link is back.
    } catch (const std::exception &e) {
        log_("joining the cluster failed: " + LogText(e.what()));
    }
    if (!*alive)
        co_return;
    joining_ = false;
    if (!joined_ && subscribed_ && commands_->Up() && !stopped_) {
        // Failed with both links up (an error reply): try again in a while.
        asio::steady_timer pause(executor_, options_.beat);
        co_await pause.async_wait(kAsTuple);
        if (*alive)
            LinkUp();
    }
}

asio::awaitable<void> Cluster::Reload(std::string node) {
    auto alive = alive_;
    auto read = commands_->Call({"HGETALL", "bwl:members:" + node});
    RedisReply reply = co_await std::move(read);
    if (!*alive)
        co_return;
    std::map<std::string, std::string> members;
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2)
        members[reply.elements[i].str] = reply.elements[i + 1].str;
    Reconcile(node, members);
}

void Cluster::Reconcile(const std::string &node, const std::map<std::string, std::string> &members) {
    std::vector<std::string> gone;
    if (auto it = by_node_.find(node); it != by_node_.end())
        for (const std::string &normal : it->second)
            if (!members.contains(normal))
                gone.push_back(normal);
    for (const std::string &normal : gone)
        DropRemote(normal, node);
    for (const auto &[normal, name] : members)
        SetRemote(node, name);
}

void Cluster::SetRemote(const std::string &node, const std::string &name) {
    std::string normal = NormalName(name);
    auto it = remote_.find(normal);
    if (it != remote_.end()) {
        if (it->second.node == node)
            return;
        by_node_[it->second.node].erase(normal);
    }
    remote_[normal] = Remote{node, name};
    by_node_[node].insert(normal);
    hub_.RemoteArrived(name);
}

void Cluster::DropRemote(const std::string &normal, const std::string &node) {
    auto it = remote_.find(normal);
    if (it == remote_.end() || it->second.node != node)
        return;
    std::string name = it->second.name;
    remote_.erase(it);
    if (auto n = by_node_.find(node); n != by_node_.end()) {
        n->second.erase(normal);
        if (n->second.empty())
            by_node_.erase(n);
    }
    hub_.RemoteDeparted(name);
}

void Cluster::DropNode(const std::string &node, const char *why) {
    auto it = by_node_.find(node);
    if (it == by_node_.end())
        return;
    std::set<std::string> normals = it->second;
    log_("node " + LogText(node) + " " + why + ": " + std::to_string(normals.size()) + " member(s) departed");
    for (const std::string &normal : normals)
        DropRemote(normal, node);
}

void Cluster::Heard(const RedisReply &reply) {
    if (reply.type != RedisReply::Type::array || reply.elements.size() < 3)
        return;
    const std::string &kind = reply.elements[0].str;
    if (kind == "subscribe") {
        if (reply.elements[2].integer == 2) {
            subscribed_ = true;
            LinkUp();
        }
        return;
    }
    if (kind != "message")
        return;
    const std::string &payload = reply.elements[2].str;
    auto events = DecodeEvents(reinterpret_cast<const std::uint8_t *>(payload.data()), payload.size());
    if (!events) {
        log_("dropped an unreadable message on " + LogText(reply.elements[1].str));
        return;
    }
    for (const ClusterEvent &e : *events)
        Handle(e);
}

void Cluster::Handle(const ClusterEvent &e) {
    using Kind = ClusterEvent::Kind;
    const bool mine = e.node == options_.node;
    switch (e.kind) {
    case Kind::arrive:
        if (!mine)
            SetRemote(e.node, e.a);
        break;
    case Kind::depart:
        if (!mine)
            DropRemote(NormalName(e.a), e.node);
        break;
    case Kind::hello:
        if (!mine)
            Spawn(executor_, Reload(e.node), [](std::string_view) {}, "reading a node's members");
        break;
    case Kind::bye:
        if (!mine)
            DropNode(e.node, "stopped");
        break;
    case Kind::im:
        if (auto refused = hub_.TakeRemoteIm(OutFrame::Im{e.a, e.c}, e.b))
            Send(Channel(e.node), ClusterEvent{Kind::nack, e.seq, options_.node, std::to_string(*refused), {}, {}});
        else
            acks_[e.node].push_back(e.seq);
        FlushSoon();
        break;
    case Kind::ack:
        for (std::uint64_t seq : UnpackSeqs(e.c))
            unacknowledged_.erase(seq);
        break;
    case Kind::nack:
        if (auto it = unacknowledged_.find(e.seq); it != unacknowledged_.end()) {
            auto refused = std::move(it->second.refused);
            unacknowledged_.erase(it);
            std::uint16_t code = oscar::kErrorMailboxFull;
            try {
                code = static_cast<std::uint16_t>(std::stoul(e.a));
            } catch (const std::exception &) {
            }
            if (refused)
                refused(code);
        }
        break;
    case Kind::kick:
        if (hub_.EndMember(e.a, EndReason::newer_sign_on))
            log_("ended the session of " + LogText(e.a) + ": signed on again through node " + LogText(e.node));
        Send(Channel(e.node), ClusterEvent{Kind::gone, e.seq, options_.node, {}, {}, {}});
        FlushSoon();
        break;
    case Kind::gone:
        if (auto it = claims_.find(e.seq); it != claims_.end())
            it->second->cancel();
        break;
    case Kind::end:
        if (on_account_changed)
            on_account_changed(e.a);
        break;
    case Kind::mail:
        hub_.MailArrivedHere(e.a);
        break;
    }
}

void Cluster::Send(const std::string &channel, const ClusterEvent &event) {
    if (outgoing_.empty() || outgoing_.back().channel != channel || outgoing_.back().message.size() >= kMessageBytes)
        outgoing_.push_back(Outgoing{channel, {}, {}});
    AppendEvent(outgoing_.back().message, event);
    if (event.kind == ClusterEvent::Kind::im)
        outgoing_.back().ims.push_back(event.seq);
    FlushSoon();
}

// Events gathered while the network thread handles what it has are sent
// together: one PUBLISH carries many.
void Cluster::FlushSoon() {
    if (flush_posted_)
        return;
    flush_posted_ = true;
    asio::post(executor_, [this, alive = alive_] {
        if (*alive)
            Flush();
    });
}

void Cluster::Flush() {
    flush_posted_ = false;
    for (auto &[node, seqs] : acks_) {
        std::string packed = PackSeqs(seqs);
        if (outgoing_.empty() || outgoing_.back().channel != Channel(node))
            outgoing_.push_back(Outgoing{Channel(node), {}, {}});
        AppendEvent(outgoing_.back().message, ClusterEvent{ClusterEvent::Kind::ack, 0, options_.node, {}, {}, packed});
    }
    acks_.clear();
    std::vector<Outgoing> batch;
    batch.swap(outgoing_);
    for (Outgoing &out : batch) {
        if (out.ims.empty()) {
            commands_->Command({"PUBLISH", out.channel, std::move(out.message)});
            continue;
        }
        // Nobody listening on that node's channel: it is gone, and what was
        // for it is kept as mail here at once.
        commands_->Command({"PUBLISH", out.channel, std::move(out.message)},
                           [this, alive = alive_, ims = std::move(out.ims)](std::optional<RedisReply> reply) {
                               if (!*alive || (reply && reply->type == RedisReply::Type::integer && reply->integer > 0))
                                   return;
                               std::size_t kept = 0;
                               for (std::uint64_t seq : ims) {
                                   auto it = unacknowledged_.find(seq);
                                   if (it == unacknowledged_.end())
                                       continue;
                                   hub_.KeepAsMail(it->second.to, {it->second.im});
                                   unacknowledged_.erase(it);
                                   kept++;
                               }
                               if (kept > 0)
                                   log_("kept " + std::to_string(kept) + " message(s) for another node as mail: " +
                                        (reply ? "nobody there heard them" : "redis is unreachable"));
                           });
    }
}

asio::awaitable<void> Cluster::Beat() {
    auto alive = alive_;
    asio::steady_timer timer(executor_);
    auto last_beat = std::chrono::steady_clock::now() - options_.beat;
    while (*alive && !stopped_) {
        timer.expires_after(kTick);
        co_await timer.async_wait(kAsTuple);
        if (!*alive || stopped_)
            co_return;
        KeepUnacknowledged(false);
        auto now = std::chrono::steady_clock::now();
        if (!joined_ || now - last_beat < options_.beat)
            continue;
        last_beat = now;
        const std::string expiry = std::to_string(options_.expiry.count());
        commands_->Command({"HSET", "bwl:node:" + options_.node, "bos", options_.bos, "sessions",
                            std::to_string(Sessions())});
        commands_->Command({"PEXPIRE", "bwl:node:" + options_.node, expiry});
        commands_->Command({"PEXPIRE", "bwl:members:" + options_.node, expiry});
        commands_->Command({"SADD", "bwl:nodes", options_.node});
        // A node whose key has expired has missed its beats: its members are
        // gone. Not in the first expiry after joining: after a Redis restart
        // the others may not have registered again yet.
        if (now - joined_at_ < options_.expiry)
            continue;
        for (const auto &entry : by_node_)
            commands_->Command({"EXISTS", "bwl:node:" + entry.first}, [this, alive, node = entry.first](std::optional<RedisReply> r) {
                if (*alive && joined_ && r && r->type == RedisReply::Type::integer && r->integer == 0)
                    DropNode(node, "missed its beats");
            });
    }
}

void Cluster::KeepUnacknowledged(bool all) {
    auto now = std::chrono::steady_clock::now();
    std::size_t kept = 0;
    for (auto it = unacknowledged_.begin(); it != unacknowledged_.end();) {
        if (!all && now - it->second.sent < options_.ack_time) {
            ++it;
            continue;
        }
        hub_.KeepAsMail(it->second.to, {it->second.im});
        it = unacknowledged_.erase(it);
        kept++;
    }
    if (kept > 0)
        log_("kept " + std::to_string(kept) + " message(s) for another node as mail: not acknowledged within " +
             std::to_string(options_.ack_time.count() / 1000) + " s");
}

std::optional<std::string> Cluster::Online(std::string_view normal) const {
    auto it = remote_.find(normal);
    if (it == remote_.end())
        return std::nullopt;
    return it->second.name;
}

std::vector<std::string> Cluster::OnlineNames() const {
    std::vector<std::string> names;
    for (const auto &[normal, r] : remote_)
        names.push_back(r.name);
    return names;
}

void Cluster::Arrived(std::string_view name) {
    if (stopped_ || !commands_->Up())
        return;  // told with the others when this node joins again
    commands_->Command({"HSET", "bwl:members:" + options_.node, NormalName(name), std::string(name)});
    Send(kAll, ClusterEvent{ClusterEvent::Kind::arrive, 0, options_.node, std::string(name), {}, {}});
}

void Cluster::Departed(std::string_view name) {
    if (!commands_->Up())
        return;
    commands_->Command({"HDEL", "bwl:members:" + options_.node, NormalName(name)});
    // The sign-on hands out by this count: it should not wait for the beat.
    // (Not once this node has left: that would bring its key back.)
    if (!stopped_)
        commands_->Command({"HSET", "bwl:node:" + options_.node, "sessions", std::to_string(Sessions())});
    Send(kAll, ClusterEvent{ClusterEvent::Kind::depart, 0, options_.node, std::string(name), {}, {}});
}

bool Cluster::Forward(const OutFrame::Im &im, std::string_view to_normal,
                      std::function<void(std::uint16_t code)> refused) {
    auto it = remote_.find(to_normal);
    if (it == remote_.end() || !commands_->Up() || stopped_)
        return false;
    std::uint64_t seq = next_seq_++;
    unacknowledged_[seq] = Unacknowledged{im, std::string(to_normal), it->second.node, std::chrono::steady_clock::now(),
                                          std::move(refused)};
    Send(Channel(it->second.node),
         ClusterEvent{ClusterEvent::Kind::im, seq, options_.node, im.from, std::string(to_normal), im.text});
    return true;
}

void Cluster::MailArrived(std::string_view normal) {
    auto it = remote_.find(normal);
    if (it == remote_.end())
        return;
    Send(Channel(it->second.node), ClusterEvent{ClusterEvent::Kind::mail, 0, options_.node, std::string(normal), {}, {}});
}

asio::awaitable<void> Cluster::Claim(std::string normal) {
    auto alive = alive_;
    auto it = remote_.find(normal);
    if (it == remote_.end() || !commands_->Up())
        co_return;
    std::string node = it->second.node;
    std::uint64_t token = next_seq_++;
    Send(Channel(node), ClusterEvent{ClusterEvent::Kind::kick, token, options_.node, normal, {}, {}});
    asio::steady_timer wait(executor_, options_.claim_time);
    claims_[token] = &wait;
    co_await wait.async_wait(kAsTuple);
    if (!*alive)
        co_return;
    claims_.erase(token);
    // Its node did not answer in time: dead or cut off, its old session must
    // not hide the new one.
    DropRemote(normal, node);
}

void Cluster::AccountChanged(std::string_view name) {
    if (!commands_->Up()) {
        // The others cannot be told; this node at least acts at once.
        if (on_account_changed)
            on_account_changed(name);
        return;
    }
    commands_->Command({"EVAL", scripts::kAccountChanged, "0", NormalName(name), AccountChangedMessage(name)});
}

bool TellClusterAccountChanged(const RedisAddress &redis, std::string_view name, std::string &why) {
    timeval timeout{3, 0};
    redisContext *c = redisConnectWithTimeout(redis.host.c_str(), redis.port, timeout);
    std::unique_ptr<redisContext, void (*)(redisContext *)> context(c, [](redisContext *x) {
        if (x)
            redisFree(x);
    });
    if (c == nullptr || c->err) {
        why = c ? c->errstr : "out of memory";
        return false;
    }
    redisSetTimeout(c, timeout);
    auto run = [&](const std::vector<std::string> &args) {
        std::vector<const char *> argv;
        std::vector<std::size_t> lengths;
        for (const std::string &a : args) {
            argv.push_back(a.data());
            lengths.push_back(a.size());
        }
        auto *reply = static_cast<redisReply *>(
            redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()));
        if (reply == nullptr) {
            why = c->errstr;
            return false;
        }
        bool ok = reply->type != REDIS_REPLY_ERROR;
        if (!ok)
            why = std::string(reply->str, reply->len);
        freeReplyObject(reply);
        return ok;
    };
    if (!redis.password.empty() && !run({"AUTH", redis.password}))
        return false;
    return run({"EVAL", scripts::kAccountChanged, "0", NormalName(name), AccountChangedMessage(name)});
}

}  // namespace bwl
