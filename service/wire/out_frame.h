// What leaves the service for one client, and why a connection ended. Shared
// by the hub (which has no sockets) and the network code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bwl {

// One frame on its way to a client. An instant message keeps its sender and
// text, so that a connection that ends before its client has it can leave it
// as mail.
struct OutFrame {
    std::uint8_t channel = 2;
    std::vector<std::uint8_t> payload;
    struct Im {
        std::string from;
        std::string text;
    };
    std::optional<Im> im;
};

// Every connection ends with exactly one of these, logged in its last line.
enum class EndReason {
    closed_by_client,
    newer_sign_on,
    not_reading,
    over_budget,        // the connections' queues together went over their memory budget
    idle,
    malformed_frame,
    store_failure,
    shutdown,
    sign_on_timeout,
    answered,           // the sign-on server gave its one reply
    refused,            // a sign-on step was refused (cookie, cap)
    account_changed,    // removed, password changed or suspended from outside
    evicted,            // made room for a newer connection at the connection cap
    lost_cluster,       // this node could not renew its lease in the cluster, and fenced itself
    internal_error,
};

const char *Describe(EndReason reason);

}  // namespace bwl
