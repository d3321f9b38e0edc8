/*
 * Routes commands and sharded subscriptions to the Redis primary that owns their hash slot. Start
 * launches the Keep coroutine, which reads the slot map and applies it to `owner`; a command then
 * goes through Send, Transmit and Answered, which follows redirects and corrects the map on the
 * way. Wanted channels are placed on a second connection to the owner of their slot and moved when
 * the map changes. The tables `nodes`, `owner` and `placed` are shared by all of this without a
 * lock, so it has to run on one thread. Apart from that, RunOnce sends a single command over
 * blocking connections of its own.
 */
#include "cluster/redis_cluster.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hiredis/hiredis.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "base/as_tuple.h"
#include "base/spawn.h"

namespace bwl {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A redirect that leads to another redirect this often is a map in flux;
// the caller hears the last error instead of the command going round.
constexpr int kMostRedirects = 5;
// Between two readings of the map while a primary is out of reach: a
// failover takes a few seconds, and each reading is one round trip.
constexpr auto kMapPause = 500ms;
// A node named by the map or a redirect for the first time: commands wait
// this long for its first connection rather than failing at once.
constexpr auto kFirstConnection = 2s;
// A node asked for the map on a connection of its own.
constexpr auto kMapAnswer = 2s;

// The whole text must be a number from 1 to 65535: "6379x", "0", "70000" and an empty text all
// give nothing.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string NameOf(const std::string &host, std::uint16_t port) { return host + ":" + std::to_string(port); }

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<RedisSeeds> RedisSeeds::Parse(std::string_view url) {
    constexpr std::string_view scheme = "redis://";
    if (!StartsWith(url, scheme))
        return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    // The last '@' ends the credentials, so a password may hold '@' or ',' itself: the list is
    // split only after this point.
    auto at = rest.rfind('@');
    std::string_view hosts = at == std::string_view::npos ? rest : rest.substr(at + 1);
    // One address is exactly what the service took before it knew of shards.
    if (hosts.find(',') == std::string_view::npos) {
        auto one = RedisAddress::Parse(url);
        if (!one)
            return std::nullopt;
        return RedisSeeds{{std::move(*one)}};
    }
    if (!hosts.empty() && hosts.back() == '/')
        hosts.remove_suffix(1);
    std::string prefix(url.substr(0, scheme.size() + (at == std::string_view::npos ? 0 : at + 1)));
    RedisSeeds out;
    for (;;) {
        auto comma = hosts.find(',');
        std::string_view one = hosts.substr(0, comma);
        // An empty entry refuses the whole list, so "a,,b" and a comma at the end are errors and
        // not skipped. The one closing slash is already gone, so a slash found here stands inside
        // the list.
        if (one.empty() || one.find('/') != std::string_view::npos)
            return std::nullopt;
        auto address = RedisAddress::Parse(prefix + std::string(one));
        if (!address)
            return std::nullopt;
        out.seeds.push_back(std::move(*address));
        if (comma == std::string_view::npos)
            break;
        hosts.remove_prefix(comma + 1);
    }
    return out;
}

// Made for logs: host and port of each seed, with the passwords left out.
std::string RedisSeeds::Shown() const {
    std::string out = "redis://";
    for (std::size_t i = 0; i < seeds.size(); i++) {
        if (i > 0)
            out += ',';
        out += NameOf(seeds[i].host, seeds[i].port);
    }
    return out;
}

// The first seed's password serves for the nodes that the map or a redirect names, since those
// come with a host and port alone. The static empty string gives the returned reference something
// to name when there is no seed.
const std::string &RedisSeeds::Password() const {
    static const std::string none;
    return seeds.empty() ? none : seeds.front().password;
}

// An entry is the first slot, the last slot and the primary, then any replicas, which are not
// read. One malformed entry refuses the whole reply, so that a half-read map is not applied.
std::optional<std::vector<SlotRange>> ParseClusterSlots(const RedisReply &reply) {
    using Type = RedisReply::Type;
    if (reply.type != Type::array)
        return std::nullopt;
    std::vector<SlotRange> out;
    for (const RedisReply &entry : reply.elements) {
        if (entry.type != Type::array || entry.elements.size() < 3)
            return std::nullopt;
        const RedisReply &first = entry.elements[0], &last = entry.elements[1], &primary = entry.elements[2];
        if (first.type != Type::integer || last.type != Type::integer || first.integer < 0 ||
            first.integer > last.integer || last.integer >= kSlots)
            return std::nullopt;
        // An empty host (or nil) is the node that answered: it does not
        // know the address it is reached at.
        if (primary.type != Type::array || primary.elements.size() < 2 ||
            (primary.elements[0].type != Type::string && primary.elements[0].type != Type::nil) ||
            primary.elements[1].type != Type::integer || primary.elements[1].integer <= 0 ||
            primary.elements[1].integer > 65535)
            return std::nullopt;
        out.push_back(SlotRange{static_cast<std::uint16_t>(first.integer), static_cast<std::uint16_t>(last.integer),
                                primary.elements[0].str, static_cast<std::uint16_t>(primary.elements[1].integer)});
    }
    return out;
}

// "MOVED 3999 h:6381" gives slot 3999, host h and port 6381; "ASK" gives the same with `ask` set.
// Any other error text gives nothing, which is how callers tell a redirect from a plain error.
std::optional<Redirect> ParseRedirect(std::string_view error) {
    Redirect r;
    if (StartsWith(error, "MOVED ")) {
        error.remove_prefix(6);
    } else if (StartsWith(error, "ASK ")) {
        r.ask = true;
        error.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    auto space = error.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    std::string_view slot = error.substr(0, space), endpoint = error.substr(space + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(slot.data(), slot.data() + slot.size(), value);
    if (slot.empty() || ec != std::errc{} || end != slot.data() + slot.size() || value >= kSlots)
        return std::nullopt;
    r.slot = static_cast<std::uint16_t>(value);
    // The last colon parts host and port, so a host that has colons of its own, as an IPv6 address
    // does, stays whole.
    auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos || endpoint.find(' ') != std::string_view::npos)
        return std::nullopt;
    auto port = ParsePort(endpoint.substr(colon + 1));
    if (!port)
        return std::nullopt;
    r.host = std::string(endpoint.substr(0, colon));  // empty: the node that answered
    r.port = *port;
    return r;
}

struct RedisCluster::Impl {
    // One Redis server as this client sees it. `link` carries commands; `subscriber` stays null
    // until Place first has a channel for the node. `owner` and `placed` point here without
    // owning, so a node must be out of both before it leaves `nodes`.
    struct Node {
        Node(Impl &i, RedisAddress a)
            : impl(i), address(std::move(a)), name(NameOf(address.host, address.port)),
              link(std::make_shared<RedisLink>(i.executor, address, i.log)), first_connection(i.executor) {}
        Impl &impl;
        RedisAddress address;
        std::string name;
        std::shared_ptr<RedisLink> link, subscriber;
        std::size_t slots = 0;  // owned in the map: a primary when not 0
        bool connecting = true;  // not yet connected once: commands wait for it
        std::vector<std::function<void(bool sent)>> held;
        asio::steady_timer first_connection;
    };
    using Args = std::shared_ptr<const std::vector<std::string>>;

    Impl(asio::any_io_executor e, RedisSeeds s, Logger l, std::set<std::string> &c)
        : executor(std::move(e)), seeds(std::move(s)), log(std::move(l)), channels(c),
          owner(kSlots, nullptr), wake(std::make_shared<asio::steady_timer>(executor)) {}
    ~Impl() { Stop(); }

    void Say(const std::string &line) const {
        if (log)
            log(line);
    }

    // Finds the node or makes it and starts connecting. The name is the identity: the same host
    // and port give the same object as long as it stays in `nodes`, which ApplyMap relies on to
    // see whether a map changed.
    Node &NodeFor(const std::string &host, std::uint16_t port) {
        std::shared_ptr<Node> &node = nodes[NameOf(host, port)];
        if (node)
            return *node;
        RedisAddress address{host, port, seeds.Password()};
        node = std::make_shared<Node>(*this, address);
        // The callbacks hold the node weakly: they do not keep it alive, and one that runs after
        // the node was erased does nothing.
        std::weak_ptr<Node> weak = node;
        node->link->Start(
            [weak] {
                if (auto n = weak.lock())
                    n->impl.LinkUp(*n);
            },
            [weak] {
                if (auto n = weak.lock())
                    n->impl.LinkDown();
            });
        node->first_connection.expires_after(kFirstConnection);
        // This handler also runs when Release cancels the timer; `connecting` is false by then, so
        // the second Release returns at once.
        node->first_connection.async_wait([weak](boost::system::error_code) {
            if (auto n = weak.lock())
                n->impl.Release(*n, false);
        });
        return *node;
    }

    // The commands held for a node's first connection go now, or fail.
    void Release(Node &n, bool sent) {
        if (!n.connecting)
            return;
        // Cleared before the held commands run, or Transmit would put them back on the list.
        n.connecting = false;
        n.first_connection.cancel();
        auto held = std::move(n.held);
        for (auto &h : held)
            h(sent);
    }

    // Runs at each connection, not just the first; on a later one Release has nothing to do.
    void LinkUp(Node &n) {
        Release(n, true);
        UpdateUp();
    }
    void LinkDown() {
        UpdateUp();
        Wake();  // the map is read again until the primary is back or replaced
    }

    // Prepares a node for removal from `nodes`, which is left to the caller. Its held commands
    // fail, its channels lose their place, and its byte counts are carried over so that BytesRead
    // does not fall when a node goes.
    void Retire(Node &n) {
        Release(n, false);
        for (auto it = placed.begin(); it != placed.end();)
            it = it->second == &n ? placed.erase(it) : std::next(it);
        retired_bytes += n.link->BytesRead();
        n.link->Stop();
        if (n.subscriber) {
            retired_bytes += n.subscriber->BytesRead();
            n.subscriber->Stop();
        }
    }

    // The one way to change an owner while running: it keeps each node's `slots` equal to the
    // number of entries in `owner` that point to it. Setting the same owner again takes one off
    // and adds it back.
    void SetOwner(std::uint16_t slot, Node *n) {
        if (owner[slot])
            owner[slot]->slots--;
        owner[slot] = n;
        if (n)
            n->slots++;
    }

    // Looks at nodes that own slots; a node known just from an ASK redirect may be down without
    // effect. A slot with no owner does not count as down here.
    bool AllPrimariesUp() const {
        for (const auto &[name, n] : nodes)
            if (n->slots && !n->link->Up())
                return false;
        return true;
    }

    // Calls on_up and on_down on a change only, so it may be run after any event that could
    // matter. One primary out of reach makes the whole cluster count as down.
    void UpdateUp() {
        bool now = !stopped && map_known && AllPrimariesUp();
        if (now == up)
            return;
        up = now;
        if (up && on_up)
            on_up();
        else if (!up && on_down)
            on_down();
    }

    // Posted and not called directly, so that `done` does not run inside Command or while Retire's
    // callers are walking `nodes`. The posted handler holds only `done` and so does not depend on
    // this object.
    void Fail(const Done &done) {
        if (done)
            asio::post(executor, [done] { done(std::nullopt); });
    }

    // A slot without an owner, as before the first map, fails the command at once; it is a node
    // still connecting for the first time that makes commands wait.
    void Send(std::uint16_t slot, Args args, Done done) {
        Node *n = owner[slot];
        if (stopped || !n)
            return Fail(done);
        Transmit(*n, std::move(args), std::move(done), 0, false);
    }

    // Sends on the node's command link, or holds the command until its first connection comes up
    // or kFirstConnection runs out. `args` is shared so that a redirect can send the same command
    // again without a copy.
    void Transmit(Node &n, Args args, Done done, int hops, bool asking) {
        if (n.connecting) {
            n.held.push_back([this, node = &n, args, done, hops, asking](bool sent) {
                if (sent)
                    Transmit(*node, args, done, hops, asking);
                else
                    Fail(done);
            });
            return;
        }
        // ASKING holds for the next command only, so both go together.
        if (asking)
            n.link->Command({"ASKING"});
        // The answer may come after this object is gone; `still` is then expired and `done` is not
        // called. The host is copied for a like reason: the node may have been retired before its
        // answer arrives.
        std::weak_ptr<int> still = alive;
        n.link->Command(*args, [this, still, args, done = std::move(done), hops,
                                host = n.address.host](std::optional<RedisReply> r) mutable {
            if (!still.expired())
                Answered(host, std::move(args), std::move(done), hops, std::move(r));
        });
    }

    // Takes a reply to the caller, or sends the command on when it is a redirect. The first
    // sending has `hops` 0, so five redirects are followed and a sixth goes to the caller as the
    // error it is. No reply at all is passed on as such and not tried again.
    void Answered(const std::string &from, Args args, Done done, int hops, std::optional<RedisReply> r) {
        if (r && r->IsError() && !stopped) {
            auto redirect = ParseRedirect(r->str);
            if (redirect && hops < kMostRedirects) {
                Node &to = NodeFor(redirect->host.empty() ? from : redirect->host, redirect->port);
                // MOVED gives the slot to another node for good, so the map is corrected at once.
                // ASK is for this one command during a migration, and the slot keeps its owner.
                if (!redirect->ask) {
                    SetOwner(redirect->slot, &to);
                    Refresh();  // one slot moved seldom moves alone
                    // The new owner may not be connected yet, in which case the cluster counts as
                    // down until it is.
                    UpdateUp();
                }
                Transmit(to, std::move(args), std::move(done), hops + 1, redirect->ask);
                return;
            }
            // These errors still reach the caller, who decides whether to try again; here they
            // only ask for a new map.
            if (redirect || StartsWith(r->str, "CLUSTERDOWN") || StartsWith(r->str, "TRYAGAIN"))
                Refresh();
        }
        if (done)
            done(std::move(r));
    }

    // Sharded subscriptions: each wanted channel on the subscriber link of
    // its slot's primary, and nowhere else.
    void Place(const std::string &channel) {
        // Safe to repeat for any channel: one already with its slot's owner is left alone, so
        // PlaceAll can run after each map and each connection.
        Node *to = owner[KeySlot(channel)];
        if (auto it = placed.find(channel); it != placed.end()) {
            if (it->second == to)
                return;
            Node *from = it->second;
            // The entry goes even when no SUNSUBSCRIBE can be sent: with the link down, the server
            // has ended the subscription along with the connection.
            placed.erase(it);
            if (from->subscriber && from->subscriber->Up())
                from->subscriber->Command({"SUNSUBSCRIBE", channel});
        }
        if (!to || stopped)
            return;
        if (!to->subscriber) {
            to->subscriber = std::make_shared<RedisLink>(executor, to->address, log);
            std::weak_ptr<Node> weak = nodes.at(to->name);
            to->subscriber->Start(
                [weak] {
                    if (auto n = weak.lock())
                        n->impl.PlaceAll();
                },
                [weak] {
                    if (auto n = weak.lock())
                        n->impl.SubscriberDown(*n);
                },
                [weak](const RedisReply &r) {
                    if (auto n = weak.lock())
                        n->impl.Pushed(*n, r);
                });
            return;  // its connection places what belongs there
        }
        // Not connected at the moment: the up callback set above runs PlaceAll, which comes back
        // to this channel.
        if (!to->subscriber->Up())
            return;
        to->subscriber->Command({"SSUBSCRIBE", channel});
        // Placed means asked for; the server's answer in Pushed makes it confirmed. A confirmation
        // left from an earlier placing is removed so that it does not vouch for this one.
        placed[channel] = to;
        confirmed.erase(channel);
    }

    void PlaceAll() {
        for (const std::string &channel : channels)
            Place(channel);
    }

    // Ends a subscription that is no longer wanted. The caller has taken the channel out of
    // `channels` already, or the next PlaceAll would place it again.
    void Drop(const std::string &channel) {
        auto it = placed.find(channel);
        if (it == placed.end())
            return;
        if (it->second->subscriber && it->second->subscriber->Up())
            it->second->subscriber->Command({"SUNSUBSCRIBE", channel});
        placed.erase(it);
    }

    // Subscriptions end with their connection. Forgetting the places lets PlaceAll ask for them
    // anew at the next connection; with the entries kept, Place would take them for done.
    void SubscriberDown(Node &n) {
        for (auto it = placed.begin(); it != placed.end();)
            it = it->second == &n ? placed.erase(it) : std::next(it);
    }

    void Pushed(Node &n, const RedisReply &r) {
        if (r.IsError()) {
            // A subscription refused where the map put it: the slot has
            // moved and this node says where to.
            if (auto redirect = ParseRedirect(r.str)) {
                // The error names a slot and not a channel, so all channels of that slot placed on
                // this node are taken off, to be placed again when the map has been read.
                for (auto it = placed.begin(); it != placed.end();)
                    it = it->second == &n && KeySlot(it->first) == redirect->slot ? placed.erase(it) : std::next(it);
                if (!redirect->ask) {
                    SetOwner(redirect->slot, &NodeFor(redirect->host.empty() ? n.address.host : redirect->host,
                                                      redirect->port));
                    UpdateUp();
                }
            } else if (r.str != last_refusal) {
                // Said once: the subscription is tried again with every map.
                last_refusal = r.str;
                Say("redis at " + n.address.Shown() + " refused a subscription: " + LogText(r.str));
            }
            Refresh();
            return;
        }
        if (r.type != RedisReply::Type::array || r.elements.size() < 2)
            return;
        const std::string &kind = r.elements[0].str, &channel = r.elements[1].str;
        if (kind == "smessage" && r.elements.size() >= 3) {
            if (on_message)
                on_message(channel, r.elements[2].str);
        } else if (kind == "ssubscribe") {
            auto it = placed.find(channel);
            // A confirmation counts only from the node where the channel is placed now; a late one
            // from its former node is passed over.
            if (it != placed.end() && it->second == &n) {
                confirmed.insert(channel);
                if (on_subscribed)
                    on_subscribed(channel);
            }
        } else if (kind == "sunsubscribe") {
            // Not asked for: the node gave the slot away and ended its
            // subscriptions there.
            auto it = placed.find(channel);
            // Place and Drop erase the entry before they send SUNSUBSCRIBE, so an entry still
            // naming this node points to an end that the server chose.
            if (it != placed.end() && it->second == &n) {
                placed.erase(it);
                Refresh();
            }
        }
    }

    // The map, read at start, after redirects and errors that say it is
    // stale, and every kMapPause while a primary is out of reach or a
    // wanted subscription has nowhere to go.
    void Refresh() {
        // When Keep is reading or pausing, the flag alone is enough: it is looked at on the next
        // round.
        refresh_wanted = true;
        Wake();
    }
    void Wake() {
        // Only the endless wait is cut short. The pause after a reading is left to run out, so a
        // burst of redirects leads to one reading per kMapPause and not one each.
        if (idle)
            wake->cancel();
    }

    bool NeedsMap() const {
        if (refresh_wanted || !map_known || !AllPrimariesUp())
            return true;
        for (const std::string &channel : channels)
            if (!placed.count(channel)) {
                // An unplaced channel calls for a map when its slot has no owner, or when the
                // owner's subscriber is up and yet does not have it. While that subscriber is
                // missing or still connecting, its connection will place the channel and a new map
                // would not help.
                Node *n = owner[KeySlot(channel)];
                if (!n || (n->subscriber && n->subscriber->Up()))
                    return true;
            }
        return false;
    }

    // The loop behind the map: read it when needed, pause, look again, and sleep without end once
    // nothing is wanted. It is static and holds its own share of the timer because the object may
    // be destroyed while it waits; `impl` may be touched only after `still` has been checked
    // following each wait.
    static asio::awaitable<void> Keep(Impl *impl, std::weak_ptr<int> still, std::shared_ptr<asio::steady_timer> wake) {
        for (;;) {
            if (still.expired() || impl->stopped)
                co_return;
            if (impl->NeedsMap()) {
                // Cleared before the reading, so that a Refresh during it leads to another one.
                impl->refresh_wanted = false;
                co_await impl->ReadMap(still);
                if (still.expired() || impl->stopped)
                    co_return;
                wake->expires_after(kMapPause);
            } else {
                impl->idle = true;
                wake->expires_at(std::chrono::steady_clock::time_point::max());
            }
            co_await wake->async_wait(kAsTuple);
            if (still.expired())
                co_return;
            impl->idle = false;
        }
    }

    // CLUSTER SLOTS from one node: on its command link when that is up, else
    // on a connection of its own, given up when it cannot connect.
    asio::awaitable<std::optional<RedisReply>> AskForMap(RedisAddress address, std::weak_ptr<int> still,
                                                         std::shared_ptr<std::string> why) {
        // The timer doubles as the signal: an answer is stored and cancels it, and without one it
        // runs out and `answer` stays empty. Both are shared with the callback, which may still
        // run after this coroutine has returned.
        auto timer = std::make_shared<asio::steady_timer>(executor);
        auto answer = std::make_shared<std::optional<RedisReply>>();
        auto got = [timer, answer](std::optional<RedisReply> r) {
            *answer = std::move(r);
            timer->cancel();
        };
        std::shared_ptr<RedisLink> own;
        auto it = nodes.find(NameOf(address.host, address.port));
        if (it != nodes.end() && it->second->link->Up()) {
            it->second->link->Command({"CLUSTER", "SLOTS"}, got);
            timer->expires_after(RedisLink::kAnswerTime + 1s);  // the link's watchdog answers first
        } else {
            // Whatever it says is trouble (cannot connect, password
            // refused): the next node is asked instead of waiting.
            own = std::make_shared<RedisLink>(executor, address, [timer, why](std::string_view line) {
                *why = line;
                timer->cancel();
            });
            // The link stores this callback, so a strong pointer in it would keep the link alive
            // through itself.
            std::weak_ptr<RedisLink> weak = own;
            own->Start(
                [weak, got] {
                    if (auto l = weak.lock())
                        l->Command({"CLUSTER", "SLOTS"}, got);
                },
                {});
            timer->expires_after(kMapAnswer);
        }
        co_await timer->async_wait(kAsTuple);
        if (own) {
            own->Stop();
            // `own` belongs to this coroutine, but retired_bytes is a member of an object that may
            // have gone during the wait.
            if (!still.expired())
                retired_bytes += own->BytesRead();
        }
        co_return std::move(*answer);
    }

    // Asks one node after another until one gives a map: connected primaries first, then the other
    // known nodes, then the seeds, with no address asked twice. The addresses are copied into
    // `order` because `nodes` may change while an answer is awaited.
    asio::awaitable<void> ReadMap(std::weak_ptr<int> still) {
        std::vector<RedisAddress> order;
        std::set<std::string> listed;
        auto add = [&](const RedisAddress &a) {
            if (listed.insert(NameOf(a.host, a.port)).second)
                order.push_back(a);
        };
        for (const auto &[name, n] : nodes)
            if (n->slots && n->link->Up())
                add(n->address);
        for (const auto &[name, n] : nodes)
            add(n->address);
        for (const RedisAddress &a : seeds.seeds)
            add(a);
        auto why = std::make_shared<std::string>();
        for (const RedisAddress &a : order) {
            std::optional<RedisReply> reply = co_await AskForMap(a, still, why);
            if (still.expired() || stopped)
                co_return;
            if (!reply)
                continue;
            // Not ready to say, or not to us: another node may.
            if (reply->IsError() && (StartsWith(reply->str, "NOAUTH") || StartsWith(reply->str, "WRONGPASS") ||
                                     StartsWith(reply->str, "LOADING") || StartsWith(reply->str, "BUSY"))) {
                *why = "redis at " + a.Shown() + " said " + LogText(reply->str);
                continue;
            }
            if (reply->IsError()) {
                // No cluster support: a plain server, the one shard.
                ApplyMap({SlotRange{0, kSlots - 1, a.host, a.port}}, a.host);
                co_return;
            }
            if (auto ranges = ParseClusterSlots(*reply)) {
                ApplyMap(*ranges, a.host);
                co_return;
            }
            *why = "redis at " + a.Shown() + " gave an unreadable slot map";
        }
        // Logged at the first failure only; `unanswered` stays set until ApplyMap clears it.
        if (!unanswered)
            Say("no node of " + seeds.Shown() + " gave the slot map" + (why->empty() ? "" : "; last: " + *why));
        unanswered = true;
    }

    // Makes `ranges` the whole truth: a slot that no range covers ends up without an owner. The
    // steps depend on their order: owners are set first, then nodes without slots are retired, and
    // channels are placed last, on nodes that stay.
    void ApplyMap(const std::vector<SlotRange> &ranges, const std::string &from) {
        unanswered = false;
        std::vector<Node *> next(kSlots, nullptr);
        for (const SlotRange &r : ranges) {
            Node &n = NodeFor(r.host.empty() ? from : r.host, r.port);
            for (unsigned s = r.first; s <= r.last; s++)
                next[s] = &n;
        }
        // Compared before `owner` is overwritten. Reading the same map again gives the same
        // pointers, so the line below is logged for real changes only.
        bool changed = !map_known || next != owner;
        for (unsigned s = 0; s < kSlots; s++)
            SetOwner(static_cast<std::uint16_t>(s), next[s]);
        map_known = true;
        for (auto it = nodes.begin(); it != nodes.end();) {
            // Goes by the counts SetOwner has just brought up to date, so no entry of `owner`
            // points to an erased node.
            if (it->second->slots == 0) {
                Retire(*it->second);
                it = nodes.erase(it);
            } else {
                ++it;
            }
        }
        if (changed) {
            std::string names;
            for (const auto &[name, n] : nodes) {
                if (!names.empty())
                    names += ", ";
                names += name;
            }
            Say("redis slot map: " + std::to_string(nodes.size()) + (nodes.size() == 1 ? " primary (" : " primaries (") +
                names + ")");
        }
        PlaceAll();
        UpdateUp();
    }

    // Final: nothing sets `stopped` back. `up` is cleared here directly, so stopping does not call
    // on_down. The owners are emptied before the nodes they point to are destroyed, and cancelling
    // the timer lets Keep wake and end.
    void Stop() {
        if (stopped)
            return;
        stopped = true;
        up = false;
        for (unsigned s = 0; s < kSlots; s++)
            owner[s] = nullptr;
        for (auto &[name, n] : nodes)
            Retire(*n);
        nodes.clear();
        placed.clear();
        wake->cancel();
    }

    asio::any_io_executor executor;
    RedisSeeds seeds;
    Logger log;
    // The set belongs to RedisCluster, whose Subscribe and Unsubscribe change it; here it is read
    // to place what is wanted.
    std::set<std::string> &channels;  // wanted
    std::function<void()> on_up, on_down;
    std::function<void(const std::string &, const std::string &)> on_message;
    std::function<void(const std::string &)> on_subscribed;
    std::map<std::string, std::shared_ptr<Node>> nodes;  // by host:port
    // Null where no node is known to own the slot.
    std::vector<Node *> owner;                           // by slot
    std::map<std::string, Node *> placed;                // channel: where its SSUBSCRIBE went
    // May keep channels that have lost their place, so it means something only together with
    // `placed`.
    std::set<std::string> confirmed;                     // of those, the ones the server confirmed there
    bool map_known = false, up = false, stopped = false, refresh_wanted = false, idle = false, unanswered = false;
    std::shared_ptr<asio::steady_timer> wake;
    std::shared_ptr<int> alive = std::make_shared<int>(0);  // the handlers' way to tell this is gone
    std::uint64_t retired_bytes = 0;
    std::string last_refusal;
};

RedisCluster::RedisCluster(asio::any_io_executor executor, RedisSeeds seeds, Logger log)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(seeds), std::move(log), channels_)) {}

RedisCluster::~RedisCluster() = default;

// Nothing connects before this: the handlers are stored first, then Keep runs and, with no map
// known, reads one from the seeds.
void RedisCluster::Start(std::function<void()> up, std::function<void()> down,
                         std::function<void(const std::string &, const std::string &)> message,
                         std::function<void(const std::string &)> subscribed) {
    impl_->on_up = std::move(up);
    impl_->on_down = std::move(down);
    impl_->on_message = std::move(message);
    impl_->on_subscribed = std::move(subscribed);
    Logger log = impl_->log ? impl_->log : [](std::string_view) {};
    Spawn(impl_->executor, Impl::Keep(impl_.get(), impl_->alive, impl_->wake), log,
          "reading the slot map of " + impl_->seeds.Shown());
}

void RedisCluster::Stop() { impl_->Stop(); }

// True only when the subscription is in force now: placed, confirmed by the server and its
// connection up.
bool RedisCluster::Subscribed(const std::string &channel) const {
    auto it = impl_->placed.find(channel);
    return it != impl_->placed.end() && impl_->confirmed.contains(channel) && it->second->subscriber &&
           it->second->subscriber->Up();
}

bool RedisCluster::Up() const { return impl_->up; }

// `key` picks the slot and is not added to `args`. It must share its slot with the keys or channel
// inside `args`, or the server answers with a redirect.
void RedisCluster::Command(std::string_view key, std::vector<std::string> args, Done done) {
    impl_->Send(KeySlot(key), std::make_shared<const std::vector<std::string>>(std::move(args)), std::move(done));
}

asio::awaitable<RedisReply> RedisCluster::Call(std::string key, std::vector<std::string> args) {
    return AwaitReply([this, key = std::move(key), args = std::move(args)](Done done) mutable {
        Command(key, std::move(args), std::move(done));
    });
}

// The wish is recorded even when there is no map or connection yet; PlaceAll sees to it later.
// Wishes are not counted, so one Unsubscribe ends the subscription however often it was asked for.
void RedisCluster::Subscribe(const std::string &channel) {
    if (channels_.insert(channel).second)
        impl_->Place(channel);
}

void RedisCluster::Unsubscribe(const std::string &channel) {
    if (channels_.erase(channel))
        impl_->Drop(channel);
}

// Primaries that own slots; a plain server counts as one.
std::size_t RedisCluster::Shards() const {
    std::size_t n = 0;
    for (const auto &[name, node] : impl_->nodes)
        n += node->slots != 0;
    return n;
}

std::uint64_t RedisCluster::BytesRead() const {
    std::uint64_t n = impl_->retired_bytes;
    for (const auto &[name, node] : impl_->nodes) {
        n += node->link->BytesRead();
        if (node->subscriber)
            n += node->subscriber->BytesRead();
    }
    return n;
}

namespace {

// With these deleters hiredis objects are freed on each early return below.
struct ContextFree {
    void operator()(redisContext *c) const { redisFree(c); }
};
struct ReplyFree {
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Lengths go along with the pointers, so an argument may hold spaces or zero bytes. A null reply
// means the connection failed, and the context's errstr says how.
Reply RunBlocking(redisContext &c, const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    std::vector<std::size_t> lengths;
    for (const std::string &a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    return Reply(static_cast<redisReply *>(
        redisCommandArgv(&c, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

// Connected and authenticated, or nothing with `why`.
Context ConnectBlocking(const RedisAddress &a, std::string &why) {
    // Three seconds to connect, and the same again for each command that follows.
    timeval timeout{3, 0};
    Context c(redisConnectWithTimeout(a.host.c_str(), a.port, timeout));
    if (!c || c->err) {
        why = a.Shown() + ": " + (c ? c->errstr : "out of memory");
        return nullptr;
    }
    redisSetTimeout(c.get(), timeout);
    if (!a.password.empty()) {
        Reply r = RunBlocking(*c, {"AUTH", a.password});
        if (!r || r->type == REDIS_REPLY_ERROR) {
            why = a.Shown() + ": " + (r ? std::string(r->str, r->len) : std::string(c->errstr));
            return nullptr;
        }
    }
    return c;
}

}  // namespace

// Connects to the first seed that accepts and runs the command there, following up to five
// redirects. It blocks its thread for the whole time. `key` serves only to name the slot in `why`,
// which has a meaning only when the result is false.
bool RunOnce(const RedisSeeds &seeds, std::string_view key, const std::vector<std::string> &args, std::string &why) {
    why = "no seed given";
    for (const RedisAddress &seed : seeds.seeds) {
        Context c = ConnectBlocking(seed, why);
        if (!c)
            continue;  // another seed may answer
        // The node being asked now: `why` names it, and a redirect without a host means the same
        // host at another port.
        RedisAddress at = seed;
        bool asking = false;
        for (int hops = 0;; hops++) {
            if (asking) {
                // Has to go on the same connection right before the command, as it holds for that
                // one alone.
                Reply a = RunBlocking(*c, {"ASKING"});
                if (!a) {
                    why = at.Shown() + ": " + c->errstr;
                    return false;
                }
            }
            Reply r = RunBlocking(*c, args);
            // Sent and not answered: it may have run, so no other seed is
            // asked to run it again.
            if (!r) {
                why = at.Shown() + ": " + c->errstr;
                return false;
            }
            if (r->type != REDIS_REPLY_ERROR)
                return true;
            why = at.Shown() + " (slot " + std::to_string(KeySlot(key)) + "): " + std::string(r->str, r->len);
            auto redirect = ParseRedirect(std::string_view(r->str, r->len));
            if (!redirect || hops >= kMostRedirects)
                return false;
            // Each redirect opens a new connection, with the first seed's password; failing to
            // connect there ends the attempt, and the other seeds are not tried.
            at = RedisAddress{redirect->host.empty() ? at.host : redirect->host, redirect->port, seeds.Password()};
            asking = redirect->ask;
            c = ConnectBlocking(at, why);
            if (!c)
                return false;
        }
    }
    // Reached when no seed could be connected to, with `why` from the last one, or when there was
    // none to try.
    return false;
}

}  // namespace bwl
