#include "cluster/cluster.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/as_tuple.h"
#include "base/log_text.h"
#include "base/names.h"
#include "base/spawn.h"
#include "cluster/cluster_keys.h"
#include "cluster/scripts.h"
#include "core/passwords.h"
#include "wire/errors.h"

namespace bwl {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kTick{500};
// A published message holds at most about this much; more waits for the next.
constexpr std::size_t kMessageBytes = 64 * 1024;
// A member's place outlives its last session by this much: its session
// numbers go on from where they were for a member who comes back within it.
constexpr std::chrono::hours kPlaceKept{24};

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

std::vector<std::string> AccountChangedCall(std::string_view name) {
    return {"EVAL", scripts::kAccountChanged, "2", keys::Revoked(NormalName(name)), keys::AllNodes(),
            AccountChangedMessage(name)};
}

std::vector<std::string> BeatCall(const ClusterOptions &options, std::size_t sessions, const std::string &token) {
    return {"EVAL", scripts::kBeat, "2", keys::NodeList(), keys::NodeKey(options.node), options.node, options.bos,
            std::to_string(sessions), token, std::to_string(options.expiry.count())};
}

std::string Seconds(std::chrono::steady_clock::duration span) {
    auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(span).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::uint64_t Number(const RedisReply &r) {
    if (r.type == RedisReply::Type::integer)
        return r.integer > 0 ? static_cast<std::uint64_t>(r.integer) : 0;
    try {
        return r.type == RedisReply::Type::string ? std::stoull(r.str) : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

}  // namespace

Cluster::Cluster(asio::any_io_executor executor, ClusterOptions options, Hub &hub, Logger log)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      hub_(hub),
      log_(std::move(log)),
      redis_(std::make_shared<RedisCluster>(executor_, options_.redis, log_)),
      token_(RandomHex(8)) {
    for (unsigned char c : RandomBytes(4))
        next_seq_ = (next_seq_ << 8) | c;
    next_seq_ = (next_seq_ << 24) + 1;
}

Cluster::~Cluster() {
    *alive_ = false;
    Stop();
}

void Cluster::Start() {
    redis_->Start([this] { LinkUp(); }, [this] { LinkDown(); },
                  [this](const std::string &channel, const std::string &payload) { Heard(channel, payload); },
                  [this](const std::string &channel) { Subscribed(channel); });
    redis_->Subscribe(keys::AllNodes());
    redis_->Subscribe(keys::ToNode(options_.node));
    Spawn(executor_, Beat(), log_, "the cluster's beat");
}

void Cluster::Leave() {
    if (stopped_)
        return;
    stopped_ = true;
    // Without the lease the name may be another process's: its bye would
    // be taken for that one's.
    if (!redis_->Up() || !leased_)
        return;
    Send(keys::AllNodes(), ClusterEvent{ClusterEvent::Kind::bye, 0, options_.node, {}, {}, {}});
    Flush();
    redis_->Command(keys::NodeList(),
                    {"EVAL", scripts::kLeave, "2", keys::NodeList(), keys::NodeKey(options_.node), options_.node, token_});
    redis_->Command(keys::Members(options_.node), {"DEL", keys::Members(options_.node)});
}

void Cluster::Stop() {
    stopped_ = true;
    joined_ = false;
    redis_->Stop();
}

void Cluster::LinkUp() {
    if (!name_taken_ && redis_->Up() && redis_->Subscribed(keys::AllNodes()) && redis_->Subscribed(keys::ToNode(options_.node)) &&
        !joining_ && !stopped_)
        Spawn(executor_, Join(), log_, "joining the cluster");
}

void Cluster::LinkDown() {
    if (joined_ && !stopped_)
        log_("left the cluster until redis is reachable again: members of other nodes are shown as they were");
    joined_ = false;
}

void Cluster::Subscribed(const std::string &channel) {
    if (channel == keys::AllNodes() || channel == keys::ToNode(options_.node)) {
        LinkUp();
        return;
    }
    // Read once subscribed: what changes after the read is heard.
    if (channel.starts_with(keys::kPresencePrefix) && channel.back() == '}') {
        std::string normal = channel.substr(keys::kPresencePrefix.size(),
                                            channel.size() - keys::kPresencePrefix.size() - 1);
        if (watched_.contains(normal))
            Read(normal);
    }
}

// Registers this node, says where each of its members is (after a Redis
// restart nothing of it is left there), forgets those it said before and
// that have left meanwhile, and reads again what its members watch.
asio::awaitable<void> Cluster::Join() {
    auto alive = alive_;
    joining_ = true;
    const std::uint64_t fences = fences_;
    try {
        auto sent = std::chrono::steady_clock::now();
        auto beat = redis_->Call(keys::NodeList(), BeatCall(options_, Sessions(), token_));
        RedisReply live = co_await std::move(beat);
        if (!*alive)
            co_return;
        if (live.type == RedisReply::Type::integer) {
            NameHeld(live.integer);
            throw RedisUnavailable("the name is another process's");
        }
        if (fences_ != fences)
            throw RedisUnavailable("fenced while joining");
        // Renewed at once on the way back, after a failover too: the lease
        // runs from here.
        leased_ = true;
        renewed_at_ = sent;
        next_renewal_ = sent + options_.beat;
        name_wait_.reset();
        Renewed(live);
        const std::string members = keys::Members(options_.node);
        auto listed = redis_->Call(members, {"HGETALL", members});
        RedisReply before = co_await std::move(listed);
        if (!*alive)
            co_return;
        std::set<std::string> here;
        std::vector<std::string> set{"HSET", members};
        for (const std::string &name : hub_.LocalOnlineNames()) {
            here.insert(NormalName(name));
            set.push_back(NormalName(name));
            set.push_back(name);
        }
        auto cleared = redis_->Call(members, {"DEL", members});
        co_await std::move(cleared);
        if (set.size() > 2) {
            auto written = redis_->Call(members, std::move(set));
            co_await std::move(written);
        }
        if (!*alive)
            co_return;
        // Those that left while Redis was away: their place may still name
        // this process.
        for (std::size_t i = 0; i + 1 < before.elements.size(); i += 2)
            if (!here.contains(before.elements[i].str))
                Vacate(before.elements[i].str, before.elements[i + 1].str, "");
        for (const std::string &name : hub_.LocalOnlineNames())
            Announce(name);
        Send(keys::AllNodes(), ClusterEvent{ClusterEvent::Kind::hello, 0, options_.node, {}, {}, {}});
        Flush();
        if (!redis_->Up() || !redis_->Subscribed(keys::AllNodes()) || !redis_->Subscribed(keys::ToNode(options_.node)))
            throw RedisUnavailable("a link went down while joining");
        if (fences_ != fences || !leased_)
            throw RedisUnavailable("fenced while joining");
        joined_ = true;
        fenced_ = false;
        joined_at_ = std::chrono::steady_clock::now();
        for (const auto &[normal, known] : watched_)
            Read(normal);
        log_(std::string(said_joined_ ? "joined the cluster again" : "joined the cluster") + " as " + options_.node +
             " (" + options_.redis.Shown() + ", " + std::to_string(redis_->Shards()) + " shard(s)), BOS at " +
             options_.bos + "; " + std::to_string(live_.size()) + " node(s) live");
        said_joined_ = true;
    } catch (const RedisUnavailable &) {
        // Joined again when the link is back.
    } catch (const std::exception &e) {
        log_("joining the cluster failed: " + LogText(e.what()));
    }
    if (!*alive)
        co_return;
    joining_ = false;
    if (!joined_ && redis_->Up() && !stopped_ && !name_taken_) {
        // Failed with the links up (an error reply, the name held, a fence
        // meanwhile): try again in a moment.
        asio::steady_timer pause(executor_, kTick);
        co_await pause.async_wait(kAsTuple);
        if (*alive)
            LinkUp();
    }
}

// The member's session, taken at its sign-on, is online now that its client
// is ready; a later sign-on may have taken the member meanwhile, and then
// nothing is said (its kick ends this one).
void Cluster::Ready(const std::string &name, std::uint64_t session) {
    std::string normal = NormalName(name);
    sessions_[normal] = Here{next_seq_++, session};
    redis_->Subscribe(keys::ToMember(normal));
    redis_->Command(keys::Member(normal),
                    {"EVAL", scripts::kMemberReady, "1", keys::Member(normal), options_.node, token_,
                     std::to_string(session), name},
                    [this, alive = alive_, normal, name, session](std::optional<RedisReply> reply) {
                        if (!*alive || !reply || Number(*reply) != 1)
                            return;
                        auto it = sessions_.find(normal);
                        if (it == sessions_.end() || it->second.session != session)
                            return;  // left meanwhile: its departure is said with this number
                        Send(keys::Presence(normal),
                             ClusterEvent{ClusterEvent::Kind::arrive, session, options_.node, name, token_, {}});
                    });
}

void Cluster::Announce(const std::string &name) {
    std::string normal = NormalName(name);
    std::uint64_t arrival = next_seq_++;
    sessions_[normal] = Here{arrival, 0};
    redis_->Subscribe(keys::ToMember(normal));
    redis_->Command(keys::Member(normal),
                    {"EVAL", scripts::kMemberArrived, "1", keys::Member(normal), options_.node, token_, name},
                    [this, alive = alive_, normal, name, arrival](std::optional<RedisReply> reply) {
                        if (!*alive || !reply || reply->IsError())
                            return;
                        std::uint64_t session = Number(*reply);
                        auto it = sessions_.find(normal);
                        if (it == sessions_.end()) {
                            // Left before its number came: its place is given up now.
                            Vacate(normal, name, std::to_string(session));
                            return;
                        }
                        if (it->second.arrival != arrival)
                            return;  // announced again since; that place is the one that holds
                        it->second.session = session;
                        claimed_[normal] = session;
                        Send(keys::Presence(normal),
                             ClusterEvent{ClusterEvent::Kind::arrive, session, options_.node, name, token_, {}});
                    });
}

// Gives up the member's place if this process still holds it (`session`, or
// whichever with ''), and tells its watchers that the session departed:
// one taken over by a later sign-on departs all the same.
void Cluster::Vacate(const std::string &normal, const std::string &name, const std::string &session) {
    redis_->Command(keys::Member(normal),
                    {"EVAL", scripts::kMemberDeparted, "1", keys::Member(normal), options_.node, token_, session,
                     std::to_string(std::chrono::milliseconds(kPlaceKept).count())},
                    [this, alive = alive_, normal, name, session](std::optional<RedisReply> reply) {
                        if (!*alive || !reply)
                            return;
                        std::uint64_t ended = session.empty() ? Number(*reply) : std::strtoull(session.c_str(), nullptr, 10);
                        if (ended != 0)
                            Send(keys::Presence(normal),
                                 ClusterEvent{ClusterEvent::Kind::depart, ended, options_.node, name, {}, {}});
                    });
}

void Cluster::Arrived(std::string_view name) {
    if (stopped_ || !redis_->Up())
        return;  // said with the others when this node joins again
    std::string normal = NormalName(name);
    redis_->Command(keys::Members(options_.node), {"HSET", keys::Members(options_.node), normal, std::string(name)});
    if (auto it = claimed_.find(normal); it != claimed_.end() && it->second != 0)
        Ready(std::string(name), it->second);
    else
        Announce(std::string(name));
}

void Cluster::Departed(std::string_view name) {
    std::string normal = NormalName(name);
    auto it = sessions_.find(normal);
    std::uint64_t session = it != sessions_.end() ? it->second.session : 0;
    if (it != sessions_.end())
        sessions_.erase(it);
    // A newer session of the member on this node keeps the member's channel.
    if (auto c = claimed_.find(normal); c == claimed_.end() || c->second == session || c->second == 0) {
        if (c != claimed_.end())
            claimed_.erase(c);
        redis_->Unsubscribe(keys::ToMember(normal));
    }
    if (!redis_->Up())
        return;
    redis_->Command(keys::Members(options_.node), {"HDEL", keys::Members(options_.node), normal});
    // The sign-on hands out by this count: it should not wait for the beat.
    // (Not once this node has left or lost its lease: that would bring its
    // key back.)
    if (!stopped_ && leased_)
        redis_->Command(keys::NodeKey(options_.node),
                        {"HSET", keys::NodeKey(options_.node), "sessions", std::to_string(Sessions())});
    // Without its number yet, the arrival's answer gives the place up.
    if (session != 0)
        Vacate(normal, std::string(name), std::to_string(session));
}

void Cluster::Watch(std::string_view normal) {
    auto [it, added] = watched_.try_emplace(std::string(normal));
    if (added)
        redis_->Subscribe(keys::Presence(normal));  // read once confirmed
}

void Cluster::Unwatch(std::string_view normal) {
    auto it = watched_.find(normal);
    if (it == watched_.end())
        return;
    watched_.erase(it);
    redis_->Unsubscribe(keys::Presence(normal));
}

std::optional<std::string> Cluster::Online(std::string_view normal) const {
    auto it = watched_.find(normal);
    if (it == watched_.end() || !it->second.online)
        return std::nullopt;
    return it->second.name;
}

std::size_t Cluster::RemoteCount() const {
    std::size_t n = 0;
    for (const auto &[normal, w] : watched_)
        n += w.online;
    return n;
}

std::vector<std::string> Cluster::LiveNodes() const {
    std::vector<std::string> nodes;
    for (const auto &[node, token] : live_)
        nodes.push_back(node);
    return nodes;
}

bool Cluster::Live(const std::string &node, const std::string &token) const {
    auto it = live_.find(node);
    return it != live_.end() && it->second == token;
}

void Cluster::Read(const std::string &normal, bool again) {
    redis_->Command(keys::Member(normal), {"HMGET", keys::Member(normal), "node", "token", "name", "session", "ready"},
                    [this, alive = alive_, normal, again](std::optional<RedisReply> reply) {
                        if (!*alive || !reply || reply->type != RedisReply::Type::array ||
                            reply->elements.size() != 5)
                            return;
                        const auto &e = reply->elements;
                        std::uint64_t session = Number(e[3]);
                        if (session == 0)
                            return;  // never online
                        // A session taken and not yet ready is not online yet.
                        bool online = !e[0].str.empty() && e[4].str == "1";
                        if (online && !Live(e[0].str, e[1].str)) {
                            // A node that joined since the last beat, or a place left
                            // by a node that is gone: the registry tells which.
                            if (!again) {
                                unsure_.insert(normal);
                                RefreshLive();
                                return;
                            }
                            online = false;
                        }
                        Apply(normal, session, online, e[0].str, e[1].str, e[2].str);
                    });
}

void Cluster::Apply(const std::string &normal, std::uint64_t session, bool online, const std::string &node,
                    const std::string &token, const std::string &name) {
    auto it = watched_.find(normal);
    if (it == watched_.end() || node == options_.node)
        return;
    WatchedMember &w = it->second;
    // An older session's news; or the departure of this one already heard.
    if (session < w.session || (session == w.session && online && !w.online && w.node == node))
        return;
    bool was = w.online;
    w.session = session;
    w.online = online;
    w.node = node;
    if (!token.empty())
        w.token = token;
    if (online && !name.empty())
        w.name = name;
    if (online && !was)
        hub_.RemoteArrived(w.name);
    else if (!online && was)
        hub_.RemoteDeparted(w.name);
}

void Cluster::Drop(WatchedMember &w) {
    if (!w.online)
        return;
    w.online = false;
    hub_.RemoteDeparted(w.name);
}

void Cluster::DropWhere(const std::function<bool(const WatchedMember &)> &gone, const char *why) {
    std::map<std::string, std::size_t> dropped;  // by node
    for (auto &[normal, w] : watched_)
        if (w.online && gone(w)) {
            dropped[w.node]++;
            Drop(w);
        }
    for (const auto &[node, count] : dropped)
        log_("node " + LogText(node) + " " + why + ": " + std::to_string(count) + " watched member(s) departed");
}

void Cluster::Heard(const std::string &channel, const std::string &payload) {
    // What queued while this node was paused past its lease finds its
    // sessions ended, and kicks find nobody.
    Fenced();
    auto events = DecodeEvents(reinterpret_cast<const std::uint8_t *>(payload.data()), payload.size());
    if (!events) {
        log_("dropped an unreadable message on " + LogText(channel));
        return;
    }
    // Messages wait for their records; everything else is handled at once.
    std::map<std::string, std::vector<ClusterEvent>> ims;
    for (ClusterEvent &e : *events) {
        if (e.kind == ClusterEvent::Kind::im)
            ims[e.b].push_back(std::move(e));
        else
            Handle(e);
    }
    for (auto &[to, batch] : ims)
        Take(to, std::move(batch));
}

// Each message is taken in its recipient's slot before it is written to the
// client: one that its sender kept as mail already (its acknowledgement was
// late) is dropped here, so that no message arrives both ways. One script
// for the batch, pipelined: a round trip of latency, none per message.
void Cluster::Take(const std::string &to, std::vector<ClusterEvent> batch) {
    if (fenced_)
        return;  // unacknowledged: the sender's node keeps them as mail
    std::vector<std::string> args{"EVAL", scripts::kDelivering, "1", keys::Messages(to), options_.node,
                                  std::to_string((2 * options_.expiry).count())};
    for (const ClusterEvent &e : batch)
        args.push_back(e.node + ":" + std::to_string(e.seq));
    redis_->Command(keys::Messages(to), std::move(args),
                    [this, alive = alive_, batch = std::move(batch)](std::optional<RedisReply> reply) {
                        if (!*alive || Fenced() || !reply || reply->type != RedisReply::Type::array ||
                            reply->elements.size() != batch.size())
                            return;  // not taken: the sender's node decides when the acknowledgement is late
                        for (std::size_t i = 0; i < batch.size(); i++)
                            if (reply->elements[i].integer == 1)
                                Handle(batch[i]);
                    });
}

void Cluster::Handle(const ClusterEvent &e) {
    using Kind = ClusterEvent::Kind;
    const bool mine = e.node == options_.node;
    switch (e.kind) {
    case Kind::arrive:
        if (!mine) {
            if (!e.b.empty() && !live_.contains(e.node))
                live_[e.node] = e.b;  // it says so itself; the next beat's list agrees
            Apply(NormalName(e.a), e.seq, true, e.node, e.b, e.a);
        }
        break;
    case Kind::depart:
        if (!mine) {
            auto it = watched_.find(NormalName(e.a));
            // The departure of a session not yet numbered (it left before its
            // arrival was said) ends whatever that node's session was.
            std::uint64_t session = e.seq != 0 ? e.seq : it != watched_.end() ? it->second.session : 0;
            if (it != watched_.end() && (e.seq != 0 || it->second.node == e.node))
                Apply(it->first, session, false, e.node, {}, e.a);
        }
        break;
    case Kind::hello:
        if (!mine)
            RefreshLive();
        break;
    case Kind::bye:
        if (!mine) {
            live_.erase(e.node);
            DropWhere([&e](const WatchedMember &w) { return w.node == e.node; }, "stopped");
        }
        break;
    case Kind::im:
        // Not even as mail: unacknowledged, it is kept as mail by its
        // sender's node, which may have done so already.
        if (fenced_)
            break;
        if (auto refused = hub_.TakeRemoteIm(OutFrame::Im{e.a, e.c}, e.b))
            Send(keys::ToNode(e.node), ClusterEvent{Kind::nack, e.seq, options_.node, std::to_string(*refused), {}, {}});
        else
            acks_[e.node].push_back(e.seq);
        FlushSoon();
        break;
    case Kind::ack:
        for (std::uint64_t seq : UnpackSeqs(e.c)) {
            auto it = unacknowledged_.find(seq);
            if (it == unacknowledged_.end())
                continue;
            if (it->second.told)
                it->second.told(Fate::heard, 0, it->second.im);
            unacknowledged_.erase(it);
        }
        break;
    case Kind::nack:
        if (auto it = unacknowledged_.find(e.seq); it != unacknowledged_.end()) {
            auto told = std::move(it->second.told);
            OutFrame::Im im = std::move(it->second.im);
            unacknowledged_.erase(it);
            std::uint16_t code = oscar::kErrorMailboxFull;
            try {
                code = static_cast<std::uint16_t>(std::stoul(e.a));
            } catch (const std::exception &) {
            }
            if (told)
                told(Fate::refused, code, im);
        }
        break;
    case Kind::kick:
        if (mine)
            break;  // a claim from here reaches this node too, on the member's channel
        if (Superseded(e.a, e.b) && hub_.EndMember(e.a, EndReason::newer_sign_on))
            log_("ended the session of " + LogText(e.a) + ": signed on again through node " + LogText(e.node));
        Send(keys::ToNode(e.node), ClusterEvent{Kind::gone, e.seq, options_.node, {}, {}, {}});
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
// together: one SPUBLISH carries many.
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
        std::string channel = keys::ToNode(node);
        if (outgoing_.empty() || outgoing_.back().channel != channel)
            outgoing_.push_back(Outgoing{channel, {}, {}});
        AppendEvent(outgoing_.back().message, ClusterEvent{ClusterEvent::Kind::ack, 0, options_.node, {}, {}, packed});
    }
    acks_.clear();
    std::vector<Outgoing> batch;
    batch.swap(outgoing_);
    for (Outgoing &out : batch) {
        if (out.ims.empty()) {
            redis_->Command(out.channel, {"SPUBLISH", out.channel, std::move(out.message)});
            continue;
        }
        redis_->Command(out.channel, {"SPUBLISH", out.channel, std::move(out.message)},
                        [this, alive = alive_, ims = std::move(out.ims)](std::optional<RedisReply> reply) {
                            if (*alive)
                                Published(ims, reply);
                        });
    }
}

// Nobody listening on the recipient's channel: no node holds the member,
// and the message is for someone offline. Redis out of reach: the message
// may or may not have gone out, and is kept as mail.
void Cluster::Published(const std::vector<std::uint64_t> &ims, const std::optional<RedisReply> &reply) {
    if (reply && reply->type == RedisReply::Type::integer && reply->integer > 0)
        return;
    std::size_t kept = 0;
    for (std::uint64_t seq : ims) {
        auto it = unacknowledged_.find(seq);
        if (it == unacknowledged_.end())
            continue;
        Unacknowledged u = std::move(it->second);
        unacknowledged_.erase(it);
        if (reply && reply->type == RedisReply::Type::integer) {
            if (u.told)
                u.told(Fate::nobody, 0, u.im);
            continue;
        }
        hub_.KeepAsMail(u.to, {u.im});
        kept++;
    }
    if (kept > 0)
        log_("kept " + std::to_string(kept) + " message(s) for another node as mail: " +
             (reply ? LogText(reply->str) : std::string("redis is unreachable")));
}

// Every tick measures the time since the last confirmed renewal on the
// steady clock, so a node that was paused notices at its first wake-up. A
// renewal that failed is tried again at the next tick, joined or not: the
// lease is the registry's slot's, whatever the other shards do.
asio::awaitable<void> Cluster::Beat() {
    auto alive = alive_;
    asio::steady_timer timer(executor_);
    while (*alive && !stopped_) {
        timer.expires_after(kTick);
        co_await timer.async_wait(kAsTuple);
        if (!*alive || stopped_)
            co_return;
        Fenced();
        KeepUnacknowledged(false);
        auto now = std::chrono::steady_clock::now();
        // Without the lease, the join takes it (again).
        if (!leased_ || renewing_ || now < next_renewal_)
            continue;
        renewing_ = true;
        redis_->Command(keys::NodeList(), BeatCall(options_, Sessions(), token_),
                        [this, alive, sent = now, fences = fences_](std::optional<RedisReply> r) {
                            if (!*alive)
                                return;
                            renewing_ = false;
                            if (fences != fences_ || !leased_ || !r)
                                return;
                            if (r->type == RedisReply::Type::integer) {
                                // Another process holds the name: this one's lease is gone.
                                Fence();
                                return;
                            }
                            if (r->type != RedisReply::Type::array)
                                return;
                            renewed_at_ = std::max(renewed_at_, sent);
                            next_renewal_ = sent + options_.beat;
                            if (joined_)
                                Renewed(*r);
                        });
    }
}

bool Cluster::Fenced() {
    if (leased_ && std::chrono::steady_clock::now() - renewed_at_ >= options_.fence)
        Fence();
    return fenced_;
}

// The others take this node for dead once its key expires; it stops serving
// before that, whatever kept it from renewing (Redis away, a partition, its
// own process paused).
void Cluster::Fence() {
    auto lapsed = std::chrono::steady_clock::now() - renewed_at_;
    leased_ = false;
    fenced_ = true;
    joined_ = false;
    fences_++;
    std::size_t ended = hub_.EndAll(EndReason::lost_cluster);
    KeepUnacknowledged(true);
    log_("fenced: no lease renewal confirmed for " + Seconds(lapsed) + " s; ended " + std::to_string(ended) +
         " session(s)");
    LinkUp();
}

// A process restarted at once after a crash finds its predecessor's lease:
// it lapses within the expiry, since nobody renews it. One that grows
// between two looks was renewed: another process serves under the name.
void Cluster::NameHeld(long long ttl) {
    auto now = std::chrono::steady_clock::now();
    if (!name_wait_) {
        name_wait_ = now;
        log_("another process holds the lease on the name " + options_.node + " for " + std::to_string(ttl) +
             " ms more: waiting for it to lapse");
    } else if (ttl > name_ttl_ || now - *name_wait_ > options_.expiry) {
        name_taken_ = true;
        std::string why = "another node is serving as " + options_.node +
                          " (its lease was renewed while this one waited)";
        if (on_name_taken)
            on_name_taken(why);
        else
            log_(why);
    }
    name_ttl_ = ttl;
}

void Cluster::RefreshLive() {
    if (refreshing_ || !redis_->Up())
        return;
    refreshing_ = true;
    redis_->Command(keys::NodeList(), {"EVAL", scripts::kLive, "1", keys::NodeList()},
                    [this, alive = alive_](std::optional<RedisReply> r) {
                        if (!*alive)
                            return;
                        refreshing_ = false;
                        if (r && !r->IsError())
                            Renewed(*r);
                    });
}

// The live nodes as the registry has them: the members watched here of a
// node that is gone depart. Not in the first expiry after joining: after a
// Redis restart the others may not have registered again yet.
void Cluster::Renewed(const RedisReply &live) {
    std::map<std::string, std::string> now;
    for (std::size_t i = 0; i + 1 < live.elements.size(); i += 2)
        now[live.elements[i].str] = live.elements[i + 1].str;
    live_ = std::move(now);
    std::set<std::string> unsure;
    unsure.swap(unsure_);
    for (const std::string &normal : unsure)
        if (watched_.contains(normal))
            Read(normal, true);
    if (!joined_ || std::chrono::steady_clock::now() - joined_at_ < options_.expiry)
        return;
    DropWhere([this](const WatchedMember &w) { return !Live(w.node, w.token); }, "missed its beats");
}

// A message whose acknowledgement is late becomes mail here only if this
// node wins its record: a receiving node that is merely slow finds the
// record taken and drops it, and one that took it delivers it. With Redis out
// of reach nothing can be decided, and it is kept as mail (`all`: at once,
// this node fenced itself).
void Cluster::KeepUnacknowledged(bool all) {
    auto now = std::chrono::steady_clock::now();
    std::size_t kept = 0;
    for (auto it = unacknowledged_.begin(); it != unacknowledged_.end();) {
        Unacknowledged &u = it->second;
        if (!all && (u.deciding || now - u.sent < options_.ack_time)) {
            ++it;
            continue;
        }
        if (all || !redis_->Up()) {
            hub_.KeepAsMail(u.to, {u.im});
            it = unacknowledged_.erase(it);
            kept++;
            continue;
        }
        u.deciding = true;
        std::string key = keys::Message(u.to, options_.node, it->first);
        redis_->Command(key, {"EVAL", scripts::kUndelivered, "1", key, std::to_string((2 * options_.expiry).count())},
                        [this, alive = alive_, seq = it->first](std::optional<RedisReply> reply) {
                            if (!*alive)
                                return;
                            auto found = unacknowledged_.find(seq);
                            if (found == unacknowledged_.end())
                                return;  // acknowledged meanwhile
                            if (!reply || reply->str == "mail") {
                                hub_.KeepAsMail(found->second.to, {found->second.im});
                                late_kept_++;
                            }
                            unacknowledged_.erase(found);
                        });
        ++it;
    }
    kept += late_kept_;
    late_kept_ = 0;
    if (kept > 0)
        log_("kept " + std::to_string(kept) + " message(s) for another node as mail: not acknowledged within " +
             std::to_string(options_.ack_time.count() / 1000) + " s");
}

bool Cluster::Forward(const OutFrame::Im &im, std::string_view to_normal, Told told) {
    if (Fenced() || !joined_ || !redis_->Up() || stopped_)
        return false;
    std::uint64_t seq = next_seq_++;
    unacknowledged_[seq] = Unacknowledged{im, std::string(to_normal), std::chrono::steady_clock::now(), std::move(told)};
    Send(keys::ToMember(to_normal),
         ClusterEvent{ClusterEvent::Kind::im, seq, options_.node, im.from, std::string(to_normal), im.text});
    return true;
}

void Cluster::MailArrived(std::string_view normal) {
    if (joined_)
        Send(keys::ToMember(normal), ClusterEvent{ClusterEvent::Kind::mail, 0, options_.node, std::string(normal), {}, {}});
}

// A kick names the session it ends (`session`, decimal; empty: whichever):
// one of this node's that is newer stays, one older or being set up ends.
bool Cluster::Superseded(const std::string &normal, const std::string &session) {
    std::uint64_t ended = session.empty() ? 0 : std::strtoull(session.c_str(), nullptr, 10);
    std::uint64_t here = 0;
    if (auto c = claimed_.find(normal); c != claimed_.end())
        here = c->second;
    else if (auto s = sessions_.find(normal); s != sessions_.end())
        here = s->second.session;
    if (ended != 0 && here > ended)
        return false;
    if (auto c = claimed_.find(normal); c != claimed_.end())
        c->second = 0;  // a claim under way here has lost
    return true;
}

// The sign-on takes the member's session on its slot, one step no other
// node can interleave with: of two sign-ons at once the later wins. This
// node listens on the member's channel first, so that a later sign-on's kick
// reaches it. The session taken over, if a live node holds it, is kicked on
// the member's channel; a node whose lease lapsed holds nothing, and is not
// waited for.
asio::awaitable<bool> Cluster::Claim(std::string normal) {
    auto alive = alive_;
    if (!joined_ || !redis_->Up())
        co_return true;
    const std::string channel = keys::ToMember(normal);
    redis_->Subscribe(channel);
    asio::steady_timer wait(executor_);
    for (auto until = std::chrono::steady_clock::now() + options_.claim_time;
         !redis_->Subscribed(channel) && std::chrono::steady_clock::now() < until;) {
        wait.expires_after(10ms);
        co_await wait.async_wait(kAsTuple);
        if (!*alive)
            co_return false;
    }
    RedisReply taken;
    try {
        auto claim = redis_->Call(keys::Member(normal), {"EVAL", scripts::kMemberClaimed, "1", keys::Member(normal),
                                                         options_.node, token_});
        taken = co_await std::move(claim);
    } catch (const std::exception &) {
        co_return true;  // Redis away: nothing is known of another session
    }
    if (!*alive || taken.type != RedisReply::Type::array || taken.elements.size() != 4)
        co_return *alive;
    const std::uint64_t session = Number(taken.elements[0]);
    const std::string &before = taken.elements[1].str;
    claimed_[normal] = session;
    if (!before.empty() && before != options_.node && Live(before, taken.elements[2].str)) {
        std::uint64_t token = next_seq_++;
        std::string message;
        AppendEvent(message, ClusterEvent{ClusterEvent::Kind::kick, token, options_.node, normal,
                                          std::to_string(Number(taken.elements[3])), {}});
        wait.expires_after(options_.claim_time);
        claims_[token] = &wait;
        RedisReply heard;
        try {
            auto sent = redis_->Call(channel, {"SPUBLISH", channel, std::move(message)});
            heard = co_await std::move(sent);
        } catch (const std::exception &) {
        }
        if (!*alive)
            co_return false;
        // This node hears its own kick: it listens on the channel too.
        long long others = heard.type == RedisReply::Type::integer ? heard.integer - 1 : 0;
        if (others > 0)
            co_await wait.async_wait(kAsTuple);
        if (!*alive)
            co_return false;
        claims_.erase(token);
        if (others > 0 && wait.expiry() <= std::chrono::steady_clock::now()) {
            // Its node did not answer in time: dead or cut off, its old
            // session must not hide the new one.
            if (auto it = watched_.find(normal); it != watched_.end())
                Drop(it->second);
        }
    }
    // A later sign-on elsewhere took the member meanwhile.
    auto it = claimed_.find(normal);
    co_return it != claimed_.end() && it->second == session;
}

void Cluster::AccountChanged(std::string_view name) {
    if (!redis_->Up()) {
        // The others cannot be told; this node at least acts at once.
        if (on_account_changed)
            on_account_changed(name);
        return;
    }
    redis_->Command(keys::Revoked(NormalName(name)), AccountChangedCall(name));
}

bool TellClusterAccountChanged(const RedisSeeds &redis, std::string_view name, std::string &why) {
    return RunOnce(redis, keys::Revoked(NormalName(name)), AccountChangedCall(name), why);
}

}  // namespace bwl
