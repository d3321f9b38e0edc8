/*
 * Answers what a node would ask its cluster from this process alone, so callers run the same code
 * either way. Issued cookies are the only state kept here; the other classes return a constant or
 * hand back what the caller passed. No coroutine here awaits anything, so each finishes without
 * waiting on another node.
 */
#include "core/other_nodes.h"

namespace bwl {

namespace {

class LocalCookies final : public CookieDesk {
public:
    // The body runs only once awaited, so the cookie is issued then, not at the call; parameters
    // taken by value stay alive until that point.
    boost::asio::awaitable<std::optional<Handout>> HandOut(Cookies::Holder holder, std::string here) override {
        co_return Handout{std::move(here), cookies_.Issue(std::move(holder))};
    }
    boost::asio::awaitable<std::optional<Cookies::Holder>> Redeem(std::string cookie) override {
        co_return cookies_.Redeem(cookie);
    }
    void Revoke(std::string_view account) override { cookies_.Revoke(account); }

private:
    Cookies cookies_;
};

class NoClaims final : public SessionClaims {
public:
    // Two sign-ons of one member both get true; ending the earlier session is left to Hub::Begin.
    boost::asio::awaitable<bool> Claim(std::string) override { co_return true; }
};

// The web site's table is the whole truth: nothing to tell, and a session is
// what the table holds.
class LocalWebSessions final : public MemberWebSessions {
public:
    void Made(std::string_view, std::string_view, std::string_view, bool) override {}
    void Ended(std::string_view) override {}
    // Only `here` decides: nullopt in gives nullopt out, whatever `id` and the scheme are.
    boost::asio::awaitable<std::optional<Member>> Find(std::string, bool, std::optional<Member> here) override {
        co_return here;
    }
    void EndMember(std::string_view) override {}
};

// The local throttle counts every try already.
class LocalTries final : public SharedTries {
public:
    boost::asio::awaitable<Result> Try(std::string, std::string, std::string) override { co_return Result::allowed; }
    void Finish(std::string_view, std::string_view, std::string_view, bool) override {}
    void Failed(std::string_view, std::string_view) override {}
};

class NobodyElsewhere final : public OnlineElsewhere {
public:
    boost::asio::awaitable<std::size_t> Count() override { co_return 0; }
    boost::asio::awaitable<std::vector<std::string>> Names(std::size_t) override { co_return std::vector<std::string>{}; }
    boost::asio::awaitable<bool> IsOnline(std::string) override { co_return false; }
};

class OneNode final : public OtherNodesSet {
public:
    // The references point into this object, so the set must outlive every copy of the returned
    // struct.
    OtherNodes Get() override { return OtherNodes{cookies_, claims_, web_sessions_, tries_, online_}; }

private:
    LocalCookies cookies_;
    NoClaims claims_;
    LocalWebSessions web_sessions_;
    LocalTries tries_;
    NobodyElsewhere online_;
};

}  // namespace

std::unique_ptr<OtherNodesSet> OnThisNodeOnly() { return std::make_unique<OneNode>(); }

}  // namespace bwl
