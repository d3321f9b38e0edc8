// Which connections the service takes: caps per address and in all, so that
// nobody can take every descriptor or every web connection. No sockets here:
// the accept loop asks for a place and hands the connection its ticket; the
// place is given back when the ticket goes.
//
// OSCAR connections count as pending against their address until they have
// signed on (a BOS connection that presented a good cookie); a sign-on
// connection is pending all its short life. When every place is taken, the
// oldest pending connection makes room for the new one: signed-on members and
// the web site are never pushed out by connections that never sign on.
#pragma once

#include "base/log_text.h"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bwl {

class Admission {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t pending_per_address = 20;
        std::size_t web_per_address = 50;
        std::size_t total = 1000;
    };
    enum class Kind { oscar, web };

    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket &&other) noexcept;
        Ticket &operator=(Ticket &&other) noexcept;
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;
        ~Ticket();

        // The connection has signed on: it no longer counts as pending.
        void SignedOn();
        // How to close this connection when a newer one needs its place.
        void OnEvict(std::function<void()> evict);

    private:
        friend class Admission;
        Ticket(Admission *owner, std::uint64_t id) : owner_(owner), id_(id) {}
        void Release();
        Admission *owner_ = nullptr;
        std::uint64_t id_ = 0;
    };

    Admission(Limits limits, Logger log);
    Admission(const Admission &) = delete;
    Admission &operator=(const Admission &) = delete;

    // A place for a new connection from `address`, or none (the connection is
    // closed at once). A refusal is logged once per address per minute.
    std::optional<Ticket> Admit(Kind kind, const std::string &address, Clock::time_point now = Clock::now());

    std::size_t Open() const { return places_.size(); }
    std::size_t Open(Kind kind) const;
    std::size_t Pending(std::string_view address) const;
    const Limits &Caps() const { return limits_; }

private:
    struct Place {
        Kind kind;
        std::string address;
        bool pending;
        std::function<void()> evict;
    };
    struct PerAddress {
        std::size_t pending = 0;
        std::size_t web = 0;
    };
    void Free(std::uint64_t id);
    void Refuse(const std::string &address, const char *why, Clock::time_point now);

    Limits limits_;
    Logger log_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Place> places_;   // by id, so by age
    std::map<std::uint64_t, bool> pending_;   // ids of pending places, oldest first
    std::map<std::string, PerAddress, std::less<>> addresses_;
    std::map<std::string, Clock::time_point, std::less<>> refusals_logged_;
    Clock::time_point last_sweep_{};
};

}  // namespace bwl
