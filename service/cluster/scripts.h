// The Lua scripts the nodes run in Redis, each one step that no other node
// can interleave with. Every script touches the keys of one hash slot only,
// so that it runs on one shard of a Redis Cluster: its first key (KEYS[1])
// routes it, and the other keys it names share that key's tag. The keys are
// those listed in cluster/cluster_keys.h; the ARGV each takes is written
// above it.
#pragma once

#include <string>

namespace bwl::scripts {

// Redis's own clock (milliseconds) inside every script: the nodes' clocks
// never enter into who is live or what has expired.
inline constexpr const char *kNow = "local t = redis.call('TIME') local now = t[1] * 1000 + math.floor(t[2] / 1000) ";

// Every key of the registry's slot starts so.
#define BWL_NODES "'bwl:{nodes}:"

// The live nodes, name and token after name, forgetting those whose key has
// expired. Read-only but for that.
inline const std::string kLiveList = R"(
local live = {}
for _, n in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local token = redis.call('HGET', )" BWL_NODES R"(node:' .. n, 'token')
  if token then
    table.insert(live, n)
    table.insert(live, token)
  else
    redis.call('SREM', KEYS[1], n)
  end
end
return live
)";

// KEYS: the registry's list. ARGV: none. The live nodes, as kBeat returns.
inline const std::string kLive = std::string("local function live() ") + kLiveList + " end return live()";

// KEYS: the registry's list, this node's key. ARGV: name, bos, sessions,
// token, expiry ms. Registers or renews this node's lease, and returns the
// live nodes: name, token, name, token ... A lease that another process
// holds under the name is never taken over while it lasts: then only the
// milliseconds it has left, a number.
inline const std::string kBeat = std::string(R"(
local holder = redis.call('HGET', KEYS[2], 'token')
if holder and holder ~= ARGV[4] then
  local left = redis.call('PTTL', KEYS[2])
  if left > 0 then return left end
end
redis.call('HSET', KEYS[2], 'bos', ARGV[2], 'sessions', ARGV[3], 'token', ARGV[4])
redis.call('PEXPIRE', KEYS[2], ARGV[5])
redis.call('SADD', KEYS[1], ARGV[1])
local function live() )") + kLiveList + " end return live()";

// KEYS: the registry's list, this node's key. ARGV: name, token. Leaves the
// registry, if the lease there is this process's.
inline const std::string kLeave = R"(
if redis.call('HGET', KEYS[2], 'token') ~= ARGV[2] then return 0 end
redis.call('DEL', KEYS[2])
redis.call('SREM', KEYS[1], ARGV[1])
return 1
)";

// KEYS: the registry's list. ARGV: self, cookie (hex), holder, lifetime ms,
// the least time-to-live of a live node's key, normal name. Picks the live
// node with the fewest sessions and cookies outstanding (ties: self, then
// the first name), and keeps the cookie for it.
inline const std::string kHandOut = std::string(kNow) + R"(
local best, best_load, best_bos = nil, nil, nil
for _, n in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local key = )" BWL_NODES R"(node:' .. n
  local ttl = redis.call('PTTL', key)
  if ttl < 0 then
    redis.call('SREM', KEYS[1], n)
  elseif ttl >= tonumber(ARGV[5]) then
    local pending = )" BWL_NODES R"(pending:' .. n
    redis.call('ZREMRANGEBYSCORE', pending, '-inf', now)
    local load = tonumber(redis.call('HGET', key, 'sessions') or '0') + redis.call('ZCARD', pending)
    local better = best == nil or load < best_load
    if not better and load == best_load and best ~= ARGV[1] then
      better = n == ARGV[1] or n < best
    end
    if better then
      best, best_load, best_bos = n, load, redis.call('HGET', key, 'bos')
    end
  end
end
if best == nil or not best_bos then return false end
local pending = )" BWL_NODES R"(pending:' .. best
redis.call('ZADD', pending, now + tonumber(ARGV[4]), ARGV[2])
redis.call('PEXPIRE', pending, ARGV[4])
redis.call('SET', )" BWL_NODES R"(cookie:' .. ARGV[2], best .. '\n' .. now .. '\n' .. ARGV[6] .. '\n' .. ARGV[3], 'PX', ARGV[4])
return {best, best_bos}
)";

// KEYS: the cookie's key. ARGV: cookie (hex), self. The account, once, when
// the cookie was issued for this node and its account has not changed since.
inline const std::string kRedeem = R"(
local v = redis.call('GET', KEYS[1])
if not v then return false end
redis.call('DEL', KEYS[1])
local node, issued, normal, account = string.match(v, '^([^\n]*)\n([^\n]*)\n([^\n]*)\n(.*)$')
if not node then return false end
redis.call('ZREM', )" BWL_NODES R"(pending:' .. node, ARGV[1])
if node ~= ARGV[2] then return false end
local revoked = redis.call('GET', )" BWL_NODES R"(revoked:' .. normal)
if revoked and tonumber(revoked) >= tonumber(issued) then return false end
local key = )" BWL_NODES R"(node:' .. node
if redis.call('EXISTS', key) == 1 then
  redis.call('HINCRBY', key, 'sessions', 1)
end
return account
)";

// KEYS: the account's revocation, the channel to every node. ARGV: the
// message telling every node. Cookies issued before now are refused from
// here on.
inline const std::string kAccountChanged = std::string(kNow) + R"(
redis.call('SET', KEYS[1], now, 'PX', 60000)
redis.call('SPUBLISH', KEYS[2], ARGV[1])
return 1
)";

// KEYS: the member's key. ARGV: node, token. A sign-on takes the member's
// session: the next number, one more than the member's last, so that what
// watchers hear of one session is never taken for another's, and the node
// that holds it, not yet ready (offline to readers). Of two sign-ons at once
// the later one wins; it learns the session it took over: {session, the
// previous node (empty: none), its token, its session}.
inline const std::string kMemberClaimed = R"(
local v = redis.call('HMGET', KEYS[1], 'node', 'token', 'session')
local session = redis.call('HINCRBY', KEYS[1], 'session', 1)
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'token', ARGV[2], 'ready', '0')
redis.call('PERSIST', KEYS[1])
return {session, v[1] or '', v[2] or '', v[3] or '0'}
)";

// KEYS: the member's key. ARGV: node, token, session, registered name. The
// session taken is online (its client is ready), unless a later one took
// the member meanwhile: 1, else 0.
inline const std::string kMemberReady = R"(
local v = redis.call('HMGET', KEYS[1], 'node', 'token', 'session')
if v[1] ~= ARGV[1] or v[2] ~= ARGV[2] or v[3] ~= ARGV[3] then return 0 end
redis.call('HSET', KEYS[1], 'ready', '1', 'name', ARGV[4])
return 1
)";

// KEYS: the member's key. ARGV: node, token, registered name. A member this
// node holds, said again after Redis lost it (a restart): a new session,
// online at once; returns its number.
inline const std::string kMemberArrived = R"(
local session = redis.call('HINCRBY', KEYS[1], 'session', 1)
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'token', ARGV[2], 'name', ARGV[3], 'ready', '1')
redis.call('PERSIST', KEYS[1])
return session
)";

// KEYS: the member's key. ARGV: node, token, session ('' for whichever),
// how long the key outlives its last session (ms). The member is offline,
// unless another session holds it; returns the number of the session ended,
// or 0.
inline const std::string kMemberDeparted = R"(
local v = redis.call('HMGET', KEYS[1], 'node', 'token', 'session')
if v[1] ~= ARGV[1] or v[2] ~= ARGV[2] or (ARGV[3] ~= '' and v[3] ~= ARGV[3]) then return 0 end
redis.call('HSET', KEYS[1], 'node', '')
redis.call('PEXPIRE', KEYS[1], ARGV[4])
return tonumber(v[3])
)";

// KEYS: the prefix of the recipient's message records. ARGV: this node, how
// long a record lives (ms), then the ids of a batch of messages (sender node
// and number). The receiving node takes each message before it writes it to
// its client: 1 for each it may deliver, 0 for each its sender decided
// already (kept as mail: its acknowledgement was late).
inline const std::string kDelivering = R"(
local out = {}
for i = 3, #ARGV do
  local ok = redis.call('SET', KEYS[1] .. ':' .. ARGV[i], ARGV[1], 'NX', 'PX', ARGV[2])
  out[#out + 1] = ok and 1 or 0
end
return out
)";

// KEYS: one message's record. ARGV: how long it lives (ms). The sender of a
// message whose acknowledgement is late keeps it as mail only if no node
// took it: 'mail' when this call decided so, else the node that took it.
inline const std::string kUndelivered = R"(
if redis.call('SET', KEYS[1], 'mail', 'NX', 'PX', ARGV[1]) then return 'mail' end
return redis.call('GET', KEYS[1])
)";

// KEYS: failures, held, checking (one tag: kind and address). ARGV: max,
// window ms, hold ms, token. 1: the check may begin; 0: held off; 2: wait,
// checks under way may still succeed. A check whose node never finished it
// lapses after the window.
inline const std::string kTry = std::string(kNow) + R"(
if redis.call('EXISTS', KEYS[2]) == 1 then return 0 end
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - tonumber(ARGV[2]))
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now - tonumber(ARGV[2]))
local failures = redis.call('ZCARD', KEYS[1])
if failures >= tonumber(ARGV[1]) then
  redis.call('SET', KEYS[2], '1', 'PX', ARGV[3])
  return 0
end
if failures + redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[1]) then return 2 end
redis.call('ZADD', KEYS[3], now, ARGV[4])
redis.call('PEXPIRE', KEYS[3], ARGV[2])
return 1
)";

// KEYS: failures, held, checking. ARGV: max, window ms, hold ms, token, failed (1/0).
inline const std::string kFinish = std::string(kNow) + R"(
redis.call('ZREM', KEYS[3], ARGV[4])
if ARGV[5] == '1' then
  redis.call('ZADD', KEYS[1], now, ARGV[4])
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - tonumber(ARGV[2]))
  if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[1]) then
    redis.call('SET', KEYS[2], '1', 'PX', ARGV[3])
  end
end
return 1
)";

// KEYS: the web session. ARGV: member, csrf, secure (1/0), idle ms, max age ms.
inline const std::string kWebSessionMade = std::string(kNow) + R"(
redis.call('HSET', KEYS[1], 'member', ARGV[1], 'csrf', ARGV[2], 'secure', ARGV[3], 'until', now + tonumber(ARGV[5]))
redis.call('PEXPIRE', KEYS[1], ARGV[4])
return 1
)";

// KEYS: the web session. ARGV: secure (1/0), idle ms. {member, csrf}, or nil.
inline const std::string kWebSessionFind = std::string(kNow) + R"(
local v = redis.call('HMGET', KEYS[1], 'member', 'csrf', 'secure', 'until')
if not v[1] or v[3] ~= ARGV[1] then return false end
local left = tonumber(v[4]) - now
if left <= 0 then
  redis.call('DEL', KEYS[1])
  return false
end
redis.call('PEXPIRE', KEYS[1], math.min(left, tonumber(ARGV[2])))
return {v[1], v[2]}
)";

#undef BWL_NODES

}  // namespace bwl::scripts
