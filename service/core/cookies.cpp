#include "core/cookies.h"

#include "base/names.h"
#include "core/passwords.h"

namespace bwl {

std::string Cookies::Issue(Holder holder, Clock::time_point now) {
    // Expired cookies go whenever one is issued: the table holds at most the
    // cookies of the last 30 seconds.
    std::erase_if(issued_, [now](const auto &item) { return item.second.expires <= now; });
    std::string cookie = RandomBytes(kBytes);
    issued_[cookie] = Entry{std::move(holder), now + kLifetime};
    return cookie;
}

std::optional<Cookies::Holder> Cookies::Redeem(std::string_view cookie, Clock::time_point now) {
    auto it = issued_.find(cookie);
    if (it == issued_.end())
        return std::nullopt;
    Entry entry = std::move(it->second);
    issued_.erase(it);
    if (now >= entry.expires)
        return std::nullopt;
    return entry.holder;
}

void Cookies::Revoke(std::string_view account) {
    const std::string normal = NormalName(account);
    std::erase_if(issued_, [&](const auto &item) { return NormalName(item.second.holder.account) == normal; });
}

}  // namespace bwl
