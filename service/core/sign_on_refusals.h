// Every way a sign-on is refused, with what each refusal writes to the log,
// sends the client in TLV 0x0008 and counts in the metrics, declared once so
// that the places that refuse cannot tell the same refusal differently.
#pragma once

#include <cstdint>
#include <optional>

#include "wire/errors.h"
#include "metrics/metrics.h"
#include "store/store.h"

namespace bwl {

enum class Refusal {
    held_off,            // too many failures from the address
    checks_waiting,      // the password queue (or the cluster's tries) is full
    unavailable,         // the store is unreachable
    store_failure,       // the store failed otherwise (the log adds its error)
    redis_unavailable,   // a cluster node cannot reach Redis
    no_node,             // a cluster has no live node to hand the member to
    suspended,           // told only to the right password
    wrong_password,
    account_changed,     // removed, suspended or given a new password during the sign-on
};

struct RefusalText {
    const char *log;     // after "refused NAME from ADDRESS: "
    std::uint16_t code;  // TLV 0x0008
    Metrics::SignOn metric;
};

constexpr RefusalText Describe(Refusal refusal) {
    switch (refusal) {
    case Refusal::held_off: return {"too many failures, held off", oscar::kAuthHeldOff, Metrics::SignOn::held_off};
    case Refusal::checks_waiting:
        return {"too many password checks waiting", oscar::kAuthUnavailable, Metrics::SignOn::unavailable};
    case Refusal::unavailable: return {"temporarily unavailable", oscar::kAuthUnavailable, Metrics::SignOn::unavailable};
    case Refusal::store_failure: return {"store failure", oscar::kAuthUnavailable, Metrics::SignOn::unavailable};
    case Refusal::redis_unavailable:
        return {"temporarily unavailable (redis)", oscar::kAuthUnavailable, Metrics::SignOn::unavailable};
    case Refusal::no_node:
        return {"temporarily unavailable (no node)", oscar::kAuthUnavailable, Metrics::SignOn::unavailable};
    case Refusal::suspended: return {"suspended", oscar::kAuthSuspended, Metrics::SignOn::suspended};
    case Refusal::wrong_password:
        return {"wrong screen name or password", oscar::kAuthBadPassword, Metrics::SignOn::wrong_password};
    case Refusal::account_changed:
        // Unavailable rather than refused: the client may simply sign on
        // again, and then meets the account as it is now.
        return {"account changed during sign-on", oscar::kAuthUnavailable, Metrics::SignOn::account_changed};
    }
    return {"refused", oscar::kAuthUnavailable, Metrics::SignOn::unavailable};
}

// The one check of every sign-on (the sign-on server, BOS taking a cookie,
// the web's sign-in): whether the account whose password was checked, at
// `generation`, is still the account there. A password change, suspension
// or removal advances or ends the generation, so a sign-on that a change
// outran is caught here whatever the order of events.
inline bool StillTheAccount(std::int64_t generation, const std::optional<Account> &now) {
    return now.has_value() && now->generation == generation;
}

}  // namespace bwl
