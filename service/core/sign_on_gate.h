// The one gate every sign-on passes: the OSCAR sign-on, the web's sign-in
// and its sign-up. It holds an address's tries against the failure throttle
// of this node and, through SharedTries, against the other nodes', and
// tells whether the account whose password was checked is still the one
// there.
//
// A sign-on asks HeldOff first, before anything costs (the store is not read
// for an address held off), then Begin once it is about to check a
// password; the check itself runs through PasswordChecks with the throttle
// Local(kind) names, which counts this node's tries; the Ticket that Begin
// gives is finished with the check's outcome.
//
// A Ticket is finished explicitly, not by its destructor: a sign-on's
// coroutine may be destroyed with the io_context at shutdown, after the
// link to the other nodes is gone, and a try nobody finished lapses after
// the throttle's window on every node anyway.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/other_nodes.h"
#include "core/sign_on_refusals.h"
#include "core/throttle.h"
#include "store/store.h"

namespace bwl {

class SignOnGate {
public:
    enum class Kind {
        sign_on,  // a password checked: the OSCAR sign-on, the web's sign-in
        sign_up,  // a new account made on the web site
    };
    enum class Verdict {
        allowed,
        held_off,     // too many failures from the address
        busy,         // its checks under way kept it waiting too long
        unreachable,  // the other nodes cannot be asked
    };

    // One try across the nodes, under way until finished.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket &&other) noexcept;
        Ticket &operator=(Ticket &&other) noexcept;
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;
        ~Ticket() = default;

        // Once; later calls do nothing. `failed`: the try counts as a failure.
        void Finish(bool failed);

    private:
        friend class SignOnGate;
        SharedTries *tries_ = nullptr;  // null: nothing to finish
        std::string kind_, address_, token_;
    };
    struct Taken {
        Verdict verdict = Verdict::busy;
        Ticket ticket;  // under way when allowed
    };

    SignOnGate(Throttle &sign_ons, SharedTries &tries) : sign_ons_(sign_ons), tries_(tries) {}
    SignOnGate(const SignOnGate &) = delete;
    SignOnGate &operator=(const SignOnGate &) = delete;

    // Whether this node holds the address off already.
    bool HeldOff(Kind kind, std::string_view address);
    // A try for a check of `kind`: held off here, or one taken across the
    // nodes (waiting its turn while the address's checks under way may
    // still succeed).
    boost::asio::awaitable<Taken> Begin(Kind kind, std::string address);
    // A sign-on failure that needed no check (a refused sign-up form): it
    // counts here and on every node, like a wrong password.
    void Failed(std::string_view address);
    // The throttle in which a password check of `kind` counts on this node:
    // sign-on failures, or new accounts (kept apart from sign-on failures).
    Throttle &Local(Kind kind) { return kind == Kind::sign_on ? sign_ons_ : sign_ups_; }

    // Whether the account whose password was checked, at `generation`, is
    // still the account there: the last step of every sign-on (the sign-on
    // server, BOS taking a cookie, the web's sign-in). A password change,
    // suspension or removal advances or ends the generation, so a sign-on
    // that a change outran is caught here whatever the order of events.
    static bool StillTheAccount(std::int64_t generation, const std::optional<Account> &now) {
        return now.has_value() && now->generation == generation;
    }

private:
    Throttle &sign_ons_;
    Throttle sign_ups_;
    SharedTries &tries_;
};

// The refusal a gate's verdict other than allowed makes.
constexpr Refusal RefusalOf(SignOnGate::Verdict verdict) {
    switch (verdict) {
    case SignOnGate::Verdict::held_off: return Refusal::held_off;
    case SignOnGate::Verdict::unreachable: return Refusal::redis_unavailable;
    case SignOnGate::Verdict::allowed:
    case SignOnGate::Verdict::busy: break;
    }
    return Refusal::checks_waiting;
}

}  // namespace bwl
