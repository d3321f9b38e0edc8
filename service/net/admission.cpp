#include "net/admission.h"

#include <utility>

#include "base/log_text.h"

namespace bwl {

namespace {
constexpr std::chrono::seconds kRefusalLogEvery{60};
}

Admission::Ticket::Ticket(Ticket &&other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Admission::Ticket &Admission::Ticket::operator=(Ticket &&other) noexcept {
    if (this != &other) {
        Release();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Admission::Ticket::~Ticket() { Release(); }

void Admission::Ticket::Release() {
    if (owner_ != nullptr)
        owner_->Free(id_);
    owner_ = nullptr;
}

void Admission::Ticket::SignedOn() {
    if (owner_ == nullptr)
        return;
    auto it = owner_->places_.find(id_);
    if (it == owner_->places_.end() || !it->second.pending)
        return;
    it->second.pending = false;
    owner_->pending_.erase(id_);
    auto a = owner_->addresses_.find(it->second.address);
    if (a != owner_->addresses_.end())
        a->second.pending--;
}

void Admission::Ticket::OnEvict(std::function<void()> evict) {
    if (owner_ == nullptr)
        return;
    auto it = owner_->places_.find(id_);
    if (it != owner_->places_.end())
        it->second.evict = std::move(evict);
}

Admission::Admission(Limits limits, Logger log) : limits_(limits), log_(std::move(log)) {}

std::size_t Admission::Open(Kind kind) const {
    std::size_t open = 0;
    for (const auto &[id, place] : places_)
        open += place.kind == kind;
    return open;
}

std::size_t Admission::Pending(std::string_view address) const {
    auto it = addresses_.find(address);
    return it == addresses_.end() ? 0 : it->second.pending;
}

std::optional<Admission::Ticket> Admission::Admit(Kind kind, const std::string &address, Clock::time_point now) {
    PerAddress &counts = addresses_[address];
    if (kind == Kind::oscar && counts.pending >= limits_.pending_per_address) {
        Refuse(address, "connections that have not signed on", now);
        return std::nullopt;
    }
    if (kind == Kind::web && counts.web >= limits_.web_per_address) {
        Refuse(address, "web connections", now);
        return std::nullopt;
    }
    if (places_.size() >= limits_.total) {
        // The oldest connection that has not signed on gives way; with none,
        // the newcomer is turned away.
        if (pending_.empty()) {
            Refuse(address, "connections in all (the service is full)", now);
            return std::nullopt;
        }
        std::uint64_t oldest = pending_.begin()->first;
        std::function<void()> evict = std::move(places_[oldest].evict);
        Free(oldest);
        if (evict)
            evict();
    }
    std::uint64_t id = next_id_++;
    places_.emplace(id, Place{kind, address, kind == Kind::oscar, {}});
    PerAddress &again = addresses_[address];  // Free may have erased it
    if (kind == Kind::oscar) {
        pending_.emplace(id, true);
        again.pending++;
    } else {
        again.web++;
    }
    return Ticket(this, id);
}

void Admission::Free(std::uint64_t id) {
    auto it = places_.find(id);
    if (it == places_.end())
        return;
    auto a = addresses_.find(it->second.address);
    if (a != addresses_.end()) {
        if (it->second.pending)
            a->second.pending--;
        if (it->second.kind == Kind::web)
            a->second.web--;
        if (a->second.pending == 0 && a->second.web == 0)
            addresses_.erase(a);
    }
    pending_.erase(id);
    places_.erase(it);
}

// One line per address and minute: a flood of refusals would otherwise flood
// the journal too, which drops lines past its own rate.
void Admission::Refuse(const std::string &address, const char *why, Clock::time_point now) {
    if (auto a = addresses_.find(address); a != addresses_.end() && a->second.pending == 0 && a->second.web == 0)
        addresses_.erase(a);
    if (now - last_sweep_ >= kRefusalLogEvery) {
        last_sweep_ = now;
        std::erase_if(refusals_logged_, [&](const auto &kv) { return now - kv.second >= kRefusalLogEvery; });
    }
    auto [it, fresh] = refusals_logged_.try_emplace(address, now);
    if (!fresh && now - it->second < kRefusalLogEvery)
        return;
    it->second = now;
    if (log_)
        log_("refusing connections from " + LogText(address) + ": at the cap of " + why +
             " (said once a minute per address)");
}

}  // namespace bwl
