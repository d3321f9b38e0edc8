// Every way a sign-on is refused, with what each refusal writes to the log,
// sends the client in TLV 0x0008 and counts in the metrics, and what the web
// site's sign-in and sign-up forms answer with it, declared once so that the
// places that refuse cannot tell the same refusal differently.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/errors.h"
#include "metrics/metrics.h"

namespace bwl {

enum class Refusal {
    held_off,            // too many failures from the address
    checks_waiting,      // the password queue (or the cluster's tries) is full
    unavailable,         // the store is unreachable
    store_failure,       // the store failed otherwise (the log adds its error)
    redis_unavailable,   // a cluster node cannot reach Redis
    no_node,             // a cluster has no live node to hand the member to
    not_in_cluster,      // this node holds no lease in its cluster (fenced, or not joined yet)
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
    case Refusal::not_in_cluster:
        return {"temporarily unavailable (not in the cluster)", oscar::kAuthUnavailable,
                Metrics::SignOn::unavailable};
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

// The web site's forms tell refusals apart by status and message only: all
// that the service's state caused look alike to a visitor.
enum class WebForm { sign_in, sign_up };

struct WebRefusalText {
    int status;                // HTTP
    std::string_view message;  // shown above the form
};

inline constexpr std::string_view kWebBusy = "The service is busy. Try again in a moment.";

constexpr WebRefusalText DescribeForWeb(Refusal refusal, WebForm form) {
    switch (refusal) {
    case Refusal::held_off:
        return {429, form == WebForm::sign_in
                         ? "Too many failed sign-ins from your address. Wait a minute and try again."
                         : "Too many attempts from your address. Wait a minute and try again."};
    case Refusal::suspended: return {403, "This screen name is suspended."};
    case Refusal::wrong_password: return {200, "Wrong screen name or password."};
    case Refusal::checks_waiting:
    case Refusal::unavailable:
    case Refusal::store_failure:
    case Refusal::redis_unavailable:
    case Refusal::no_node:
    case Refusal::not_in_cluster:
    case Refusal::account_changed: return {503, kWebBusy};
    }
    return {503, kWebBusy};
}

}  // namespace bwl
