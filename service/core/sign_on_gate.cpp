/*
 * Lets a sign-on try through in two stages: this node's own throttles, then SharedTries for all
 * nodes. Begin only asks the local throttles; what it takes is a try in SharedTries, named by
 * kind, address and a random token, and the Ticket carries those three back so that Finish closes
 * that same try.
 */
#include "core/sign_on_gate.h"

#include <exception>
#include <utility>

#include "core/passwords.h"

namespace bwl {

namespace {

// The kinds as the other nodes key them.
const char *KindName(SignOnGate::Kind kind) { return kind == SignOnGate::Kind::sign_on ? "signon" : "signup"; }

}  // namespace

// The source loses its pointer, so only one of the two tickets can finish the try.
SignOnGate::Ticket::Ticket(Ticket &&other) noexcept
    : tries_(std::exchange(other.tries_, nullptr)), kind_(std::move(other.kind_)), address_(std::move(other.address_)),
      token_(std::move(other.token_)) {}

SignOnGate::Ticket &SignOnGate::Ticket::operator=(Ticket &&other) noexcept {
    tries_ = std::exchange(other.tries_, nullptr);
    kind_ = std::move(other.kind_);
    address_ = std::move(other.address_);
    token_ = std::move(other.token_);
    return *this;
}

void SignOnGate::Ticket::Finish(bool failed) {
    if (SharedTries *tries = std::exchange(tries_, nullptr))
        tries->Finish(kind_, address_, token_, failed);
}

bool SignOnGate::HeldOff(Kind kind, std::string_view address) {
    // Five counted sign-ups bar an address from signing up but not from signing in; a hold for
    // failed sign-ins bars it from both.
    return sign_ons_.Refused(address) || (kind == Kind::sign_up && sign_ups_.Refused(address));
}

boost::asio::awaitable<SignOnGate::Taken> SignOnGate::Begin(Kind kind, std::string address) {
    Taken taken;
    if (HeldOff(kind, address)) {
        taken.verdict = Verdict::held_off;
        co_return taken;
    }
    std::string token = RandomHex(16);
    SharedTries::Result result = SharedTries::Result::busy;
    try {
        // Named, not a temporary inside the co_await: GCC 12 destroys the
        // captures of such temporaries wrongly.
        auto asked = tries_.Try(KindName(kind), address, token);
        result = co_await std::move(asked);
    } catch (const std::exception &) {
        // When the other nodes cannot be asked, the sign-on is turned away rather than let through
        // on this node's count alone.
        taken.verdict = Verdict::unreachable;
        co_return taken;
    }
    if (result == SharedTries::Result::held_off) {
        taken.verdict = Verdict::held_off;
    } else if (result == SharedTries::Result::busy) {
        taken.verdict = Verdict::busy;
    } else {
        taken.verdict = Verdict::allowed;
        taken.ticket.tries_ = &tries_;
        taken.ticket.kind_ = KindName(kind);
        taken.ticket.address_ = std::move(address);
        taken.ticket.token_ = std::move(token);
    }
    co_return taken;
}

void SignOnGate::Failed(std::string_view address) {
    // Counted in the sign-on throttle, so refused forms can bar sign-ins from the address too.
    sign_ons_.Failed(address);
    tries_.Failed(KindName(Kind::sign_on), address);
}

}  // namespace bwl
