// The service's Redis as the nodes see it: a Redis Cluster of several shards,
// or one plain redis-server taken for a cluster of one shard that owns every
// slot, through one code path.
//
// The slot map is read from a seed (CLUSTER SLOTS; a server without cluster
// support answers with an error and becomes the one shard). Each command goes
// to the primary of its key's slot (KeySlot), on a pipelined RedisLink per
// primary; a MOVED reply updates that slot, sends the command on and has the
// whole map read again, an ASK reply sends ASKING and the command to the
// node named, once. A primary whose link goes down fails what was sent to it
// (the callers keep or refuse what they were doing) and has the map read
// again from the other nodes until one of them names its successor, so a
// failover is followed within a few map reads.
//
// Sharded subscriptions (SSUBSCRIBE) are kept here too: each channel on a
// subscriber link to the primary of its slot, made again when that link comes
// back or the slot has moved (the server then says `sunsubscribe`).
//
// No C or C++ Redis Cluster client is packaged in Debian 12; this is the
// small part of one the service needs, on hiredis's formatter and reader
// (RESP2 only: sharded pushes arrive as plain arrays).
//
// Everything here runs on the network thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
#include "cluster/key_slot.h"
#include "cluster/redis_link.h"

namespace bwl {

// redis://[:PASSWORD@]HOST[:PORT][,HOST[:PORT]...]: the seeds of one
// service's Redis, every one with the same password.
struct RedisSeeds {
    std::vector<RedisAddress> seeds;

    static std::optional<RedisSeeds> Parse(std::string_view url);
    // For the log and the store's setting: never the password.
    std::string Shown() const;
    const std::string &Password() const;
};

// The slot map as CLUSTER SLOTS gives it: ranges of slots and the primary
// that serves each (replicas are not used). Pure, for the tests.
struct SlotRange {
    std::uint16_t first = 0, last = 0;
    std::string host;
    std::uint16_t port = 0;
};
std::optional<std::vector<SlotRange>> ParseClusterSlots(const RedisReply &reply);

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
struct Redirect {
    bool ask = false;
    std::uint16_t slot = 0;
    std::string host;
    std::uint16_t port = 0;
};
std::optional<Redirect> ParseRedirect(std::string_view error);

class RedisCluster : public std::enable_shared_from_this<RedisCluster> {
public:
    using Done = RedisLink::Done;

    RedisCluster(boost::asio::any_io_executor executor, RedisSeeds seeds, Logger log);
    ~RedisCluster();
    RedisCluster(const RedisCluster &) = delete;
    RedisCluster &operator=(const RedisCluster &) = delete;

    // `up` runs each time the map is known and every primary's command link
    // is connected, `down` each time that stops being so. `message` hears
    // every sharded message (channel, payload); `subscribed` hears each
    // confirmed SSUBSCRIBE (after every resubscription too), so that what
    // was said before it can be read.
    void Start(std::function<void()> up, std::function<void()> down,
               std::function<void(const std::string &channel, const std::string &payload)> message,
               std::function<void(const std::string &channel)> subscribed = {});
    void Stop();
    bool Up() const;

    // To the primary of `key`'s slot. `done` runs later, never inside the
    // call: the reply, or nothing when that primary is out of reach.
    void Command(std::string_view key, std::vector<std::string> args, Done done = {});
    // Throws RedisUnavailable when out of reach and std::runtime_error for an
    // error reply.
    // `key` is taken by value: the call begins only when awaited.
    boost::asio::awaitable<RedisReply> Call(std::string key, std::vector<std::string> args);

    // Sharded subscriptions, kept until unsubscribed.
    void Subscribe(const std::string &channel);
    void Unsubscribe(const std::string &channel);
    std::size_t Subscriptions() const { return channels_.size(); }
    // Confirmed by the shard that serves it now, on a link that is up.
    bool Subscribed(const std::string &channel) const;

    // Primaries in the map, and what every link has read from Redis so far.
    std::size_t Shards() const;
    std::uint64_t BytesRead() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::set<std::string> channels_;
};

// For another process (the account commands): runs one command on the
// primary of `key`'s slot with hiredis's blocking client, following MOVED and
// ASK. False (with `why`) when no seed answers or the command failed.
bool RunOnce(const RedisSeeds &seeds, std::string_view key, const std::vector<std::string> &args, std::string &why);

}  // namespace bwl
