// The Lua scripts the nodes run in Redis, each one step that no other node
// can interleave with. Their keys are those listed in cluster/cluster.h;
// the ARGV each takes is written above it.
#pragma once

#include <string>

namespace bwl::scripts {

// Redis's own clock (milliseconds) inside every script: the nodes' clocks
// never enter into who is live or what has expired.
inline constexpr const char *kNow = "local t = redis.call('TIME') local now = t[1] * 1000 + math.floor(t[2] / 1000) ";

// ARGV: self, cookie (hex), account, lifetime ms, the least time-to-live of a
// live node's key, normal name. Picks the live node with the fewest sessions
// and cookies outstanding (ties: self, then the first name), and keeps the
// cookie for it.
inline const std::string kHandOut = std::string(kNow) + R"(
local best, best_load, best_bos = nil, nil, nil
for _, n in ipairs(redis.call('SMEMBERS', 'bwl:nodes')) do
  local key = 'bwl:node:' .. n
  local ttl = redis.call('PTTL', key)
  if ttl < 0 then
    redis.call('SREM', 'bwl:nodes', n)
  elseif ttl >= tonumber(ARGV[5]) then
    local pending = 'bwl:pending:' .. n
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
local pending = 'bwl:pending:' .. best
redis.call('ZADD', pending, now + tonumber(ARGV[4]), ARGV[2])
redis.call('PEXPIRE', pending, ARGV[4])
redis.call('SET', 'bwl:cookie:' .. ARGV[2], best .. '\n' .. now .. '\n' .. ARGV[6] .. '\n' .. ARGV[3], 'PX', ARGV[4])
return {best, best_bos}
)";

// ARGV: cookie (hex), self. The account, once, when the cookie was issued for
// this node and its account has not changed since.
inline const std::string kRedeem = R"(
local key = 'bwl:cookie:' .. ARGV[1]
local v = redis.call('GET', key)
if not v then return false end
redis.call('DEL', key)
local node, issued, normal, account = string.match(v, '^([^\n]*)\n([^\n]*)\n([^\n]*)\n(.*)$')
if not node then return false end
redis.call('ZREM', 'bwl:pending:' .. node, ARGV[1])
if node ~= ARGV[2] then return false end
local revoked = redis.call('GET', 'bwl:revoked:' .. normal)
if revoked and tonumber(revoked) >= tonumber(issued) then return false end
if redis.call('EXISTS', 'bwl:node:' .. node) == 1 then
  redis.call('HINCRBY', 'bwl:node:' .. node, 'sessions', 1)
end
return account
)";

// KEYS: failures, held, checking. ARGV: max, window ms, hold ms, token.
// 1: the check may begin; 0: held off; 2: wait, checks under way may still
// succeed. A check whose node never finished it lapses after the window.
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

// ARGV: normal name, the message telling every node. Cookies issued before
// now are refused from here on.
inline const std::string kAccountChanged = std::string(kNow) + R"(
redis.call('SET', 'bwl:revoked:' .. ARGV[1], now, 'PX', 60000)
redis.call('PUBLISH', 'bwl:all', ARGV[2])
return 1
)";

// ARGV: id, member, normal, csrf, secure (1/0), idle ms, max age ms.
inline const std::string kWebSessionMade = std::string(kNow) + R"(
local key = 'bwl:web:' .. ARGV[1]
redis.call('HSET', key, 'member', ARGV[2], 'csrf', ARGV[4], 'secure', ARGV[5], 'until', now + tonumber(ARGV[7]))
redis.call('PEXPIRE', key, ARGV[6])
redis.call('SADD', 'bwl:websessions:' .. ARGV[3], ARGV[1])
redis.call('PEXPIRE', 'bwl:websessions:' .. ARGV[3], ARGV[7])
return 1
)";

// ARGV: id, secure (1/0), idle ms. {member, csrf}, or nil.
inline const std::string kWebSessionFind = std::string(kNow) + R"(
local key = 'bwl:web:' .. ARGV[1]
local v = redis.call('HMGET', key, 'member', 'csrf', 'secure', 'until')
if not v[1] or v[3] ~= ARGV[2] then return false end
local left = tonumber(v[4]) - now
if left <= 0 then
  redis.call('DEL', key)
  return false
end
redis.call('PEXPIRE', key, math.min(left, tonumber(ARGV[3])))
return {v[1], v[2]}
)";

// ARGV: normal name.
inline const std::string kWebSessionsEnd = R"(
local index = 'bwl:websessions:' .. ARGV[1]
for _, id in ipairs(redis.call('SMEMBERS', index)) do
  redis.call('DEL', 'bwl:web:' .. id)
end
redis.call('DEL', index)
return 1
)";

}  // namespace bwl::scripts
