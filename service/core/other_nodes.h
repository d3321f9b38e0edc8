// What a node asks of the other nodes of its service, each through a named
// interface, so that the sign-on server, BOS and the web site are written
// once for a service of one node and for a cluster:
//
//   CookieDesk         hands out the sign-on cookies and redeems them at BOS
//   SessionClaims      ends a member's session on another node before a new
//                      one begins here
//   MemberWebSessions  members' web sessions as every node sees them
//   SharedTries        the failure throttle's tries of an address, counted
//                      once across the nodes (SignOnGate uses it)
//   OnlineElsewhere    who is online on the other nodes, for the web site
//
// On one node (OnThisNodeOnly) each is the node's own table or does
// nothing; in a cluster (cluster/shared_state.h) each is kept in Redis. An
// awaitable that asks the other nodes throws (a std::exception) when they
// cannot be reached; the caller decides what the client is told. Everything
// here runs on the network thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cookies.h"

namespace bwl {

class CookieDesk {
public:
    struct Handout {
        std::string bos;     // host:port of the BOS that takes the cookie
        std::string cookie;  // raw bytes
    };
    virtual ~CookieDesk() = default;
    // A cookie for `holder` and the BOS it is good at; `here` is this node's
    // BOS as the client reached it. Nothing when no node can take the member.
    virtual boost::asio::awaitable<std::optional<Handout>> HandOut(Cookies::Holder holder, std::string here) = 0;
    // The holder of a cookie good at this node's BOS, used up either way.
    virtual boost::asio::awaitable<std::optional<Cookies::Holder>> Redeem(std::string cookie) = 0;
    // The account changed: its cookies handed out so far are no longer good.
    virtual void Revoke(std::string_view account) = 0;
    // Whether this node takes sign-ons now: a node of a cluster does not
    // while it holds no lease there (before it first joined, or fenced off
    // until it has joined again).
    virtual bool TakesSignOns() const { return true; }
};

class SessionClaims {
public:
    virtual ~SessionClaims() = default;
    // Takes the member's one session for this sign-on: ends the session of
    // `normal` on another node, if any, and waits (a little) until it has
    // ended, so that its watchers see it depart before the new session
    // arrives. False when a later sign-on of the member took it meanwhile:
    // of two at once, one wins.
    virtual boost::asio::awaitable<bool> Claim(std::string normal) = 0;
};

// A member stays signed in to the web site while using it, at most a day;
// the same on every node.
struct MemberWebLifetime {
    static constexpr std::chrono::hours kIdle{4};
    static constexpr std::chrono::hours kMaxAge{24};
};

class MemberWebSessions {
public:
    struct Member {
        std::string member, csrf;
    };
    virtual ~MemberWebSessions() = default;
    virtual void Made(std::string_view id, std::string_view member, std::string_view csrf, bool secure) = 0;
    virtual void Ended(std::string_view id) = 0;
    // The member's session `id` as the service knows it, its idle time
    // started again; `here` is what this node's own table holds of it.
    // Nothing when unknown, over or of the other scheme.
    virtual boost::asio::awaitable<std::optional<Member>> Find(std::string id, bool secure,
                                                               std::optional<Member> here) = 0;
    // Every web session of the member ends (its account changed).
    virtual void EndMember(std::string_view name) = 0;
};

// The tries of an address, per kind ("signon", "signup"): a check under way
// counts as a failure until it ends, and enough failures within the window
// hold the address off (the limits are Throttle's).
class SharedTries {
public:
    enum class Result { allowed, held_off, busy };
    virtual ~SharedTries() = default;
    // A check may begin (end it with Finish, `token` naming it), or the
    // address is held off, or its checks under way kept it waiting too long.
    virtual boost::asio::awaitable<Result> Try(std::string kind, std::string address, std::string token) = 0;
    virtual void Finish(std::string_view kind, std::string_view address, std::string_view token, bool failed) = 0;
    // A failure that needed no check.
    virtual void Failed(std::string_view kind, std::string_view address) = 0;
};

// The members online on the other nodes, as those nodes register them (the
// hub knows only those its own members watch): for the web site's count,
// its people page and a member's page.
class OnlineElsewhere {
public:
    virtual ~OnlineElsewhere() = default;
    virtual boost::asio::awaitable<std::size_t> Count() = 0;
    // At most `most` registered names, in no order.
    virtual boost::asio::awaitable<std::vector<std::string>> Names(std::size_t most) = 0;
    virtual boost::asio::awaitable<bool> IsOnline(std::string normal) = 0;
};

struct OtherNodes {
    CookieDesk &cookies;
    SessionClaims &claims;
    MemberWebSessions &web_sessions;
    SharedTries &tries;
    OnlineElsewhere &online;
};

// The implementations behind OtherNodes, owned together for the node's life.
class OtherNodesSet {
public:
    virtual ~OtherNodesSet() = default;
    virtual OtherNodes Get() = 0;
};

// A service of one node: cookies in this node's table, nobody elsewhere to
// claim from or online, web sessions in the web site's own table, tries
// counted by the local throttle alone.
std::unique_ptr<OtherNodesSet> OnThisNodeOnly();

}  // namespace bwl
