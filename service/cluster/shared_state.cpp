#include "cluster/shared_state.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <vector>

#include "base/as_tuple.h"
#include "base/names.h"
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
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string Millis(std::chrono::milliseconds span) { return std::to_string(span.count()); }

std::vector<std::string> ThrottleCall(const std::string &script, std::string_view kind, std::string_view address,
                                      std::string_view token) {
    std::string key = std::string(kind) + ":" + std::string(address);
    return {"EVAL", script, "3", "bwl:tries:" + key, "bwl:held:" + key, "bwl:checking:" + key,
            std::to_string(Throttle::kFailures), Millis(Throttle::kWindow), Millis(Throttle::kHold),
            std::string(token)};
}

}  // namespace

asio::awaitable<std::optional<CookieDesk::Handout>> ClusterCookies::HandOut(Cookies::Holder holder, std::string) {
    const ClusterOptions &options = cluster_.Options();
    std::string cookie = RandomBytes(Cookies::kBytes);
    // The holder travels as the cookie's last field, "NAME\nGENERATION":
    // names hold no line breaks.
    auto call = cluster_.Commands().Call({"EVAL", scripts::kHandOut, "0", options.node, Hex(cookie),
                                          holder.account + "\n" + std::to_string(holder.generation),
                                          Millis(Cookies::kLifetime),
                                          std::to_string((options.expiry - 2 * options.beat).count()),
                                          NormalName(holder.account)});
    RedisReply reply = co_await std::move(call);
    if (reply.type != RedisReply::Type::array || reply.elements.size() != 2)
        co_return std::nullopt;
    co_return Handout{reply.elements[1].str, cookie};
}

asio::awaitable<std::optional<Cookies::Holder>> ClusterCookies::Redeem(std::string cookie) {
    auto call = cluster_.Commands().Call({"EVAL", scripts::kRedeem, "0", Hex(cookie), cluster_.Options().node});
    RedisReply reply = co_await std::move(call);
    if (reply.type != RedisReply::Type::string)
        co_return std::nullopt;
    std::size_t cut = reply.str.rfind('\n');
    if (cut == std::string::npos)
        co_return std::nullopt;
    Cookies::Holder holder{reply.str.substr(0, cut), 0};
    try {
        holder.generation = std::stoll(reply.str.substr(cut + 1));
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    co_return holder;
}

asio::awaitable<SharedTries::Result> ClusterTries::Try(std::string kind, std::string address, std::string token) {
    auto until = std::chrono::steady_clock::now() + cluster_.Options().try_wait;
    asio::steady_timer pause(cluster_.Executor());
    for (;;) {
        auto call = cluster_.Commands().Call(ThrottleCall(scripts::kTry, kind, address, token));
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

void ClusterTries::Finish(std::string_view kind, std::string_view address, std::string_view token, bool failed) {
    auto args = ThrottleCall(scripts::kFinish, kind, address, token);
    args.push_back(failed ? "1" : "0");
    cluster_.Commands().Command(std::move(args));
}

void ClusterTries::Failed(std::string_view kind, std::string_view address) {
    Finish(kind, address, RandomHex(16), true);
}

void ClusterWebSessions::Made(std::string_view id, std::string_view member, std::string_view csrf, bool secure) {
    cluster_.Commands().Command({"EVAL", scripts::kWebSessionMade, "0", std::string(id), std::string(member),
                                 NormalName(member), std::string(csrf), secure ? "1" : "0",
                                 Millis(MemberWebLifetime::kIdle), Millis(MemberWebLifetime::kMaxAge)});
}

void ClusterWebSessions::Ended(std::string_view id) {
    cluster_.Commands().Command({"DEL", "bwl:web:" + std::string(id)});
}

asio::awaitable<std::optional<MemberWebSessions::Member>> ClusterWebSessions::Find(std::string id, bool secure,
                                                                                   std::optional<Member>) {
    auto call = cluster_.Commands().Call(
        {"EVAL", scripts::kWebSessionFind, "0", id, secure ? "1" : "0", Millis(MemberWebLifetime::kIdle)});
    RedisReply reply = co_await std::move(call);
    if (reply.type != RedisReply::Type::array || reply.elements.size() != 2)
        co_return std::nullopt;
    co_return Member{reply.elements[0].str, reply.elements[1].str};
}

void ClusterWebSessions::EndMember(std::string_view name) {
    cluster_.Commands().Command({"EVAL", scripts::kWebSessionsEnd, "0", NormalName(name)});
}

namespace {

class ClusterSet final : public OtherNodesSet {
public:
    explicit ClusterSet(Cluster &cluster)
        : cluster_(cluster), cookies_(cluster), tries_(cluster), web_sessions_(cluster) {}
    OtherNodes Get() override { return OtherNodes{cookies_, cluster_, web_sessions_, tries_}; }

private:
    Cluster &cluster_;
    ClusterCookies cookies_;
    ClusterTries tries_;
    ClusterWebSessions web_sessions_;
};

}  // namespace

std::unique_ptr<OtherNodesSet> AcrossCluster(Cluster &cluster) { return std::make_unique<ClusterSet>(cluster); }

std::unique_ptr<OtherNodesSet> OtherNodesFor(Cluster *cluster) {
    return cluster != nullptr ? AcrossCluster(*cluster) : OnThisNodeOnly();
}

}  // namespace bwl
