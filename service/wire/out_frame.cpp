#include "wire/out_frame.h"

namespace bwl {

const char *Describe(EndReason reason) {
    switch (reason) {
    case EndReason::closed_by_client: return "closed by client";
    case EndReason::newer_sign_on: return "ended by a newer sign-on";
    case EndReason::not_reading: return "dropped for not reading";
    case EndReason::over_budget: return "dropped for not reading, over the queues' memory budget";
    case EndReason::idle: return "idle";
    case EndReason::malformed_frame: return "malformed frame";
    case EndReason::store_failure: return "store failure";
    case EndReason::shutdown: return "shutdown";
    case EndReason::sign_on_timeout: return "not signed on in time";
    case EndReason::answered: return "answered";
    case EndReason::refused: return "refused";
    case EndReason::account_changed: return "account changed";
    case EndReason::evicted: return "made room at the connection cap";
    case EndReason::lost_cluster: return "lost the cluster";
    case EndReason::internal_error: return "internal error";
    }
    return "unknown";
}

}  // namespace bwl
