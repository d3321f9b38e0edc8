// What the nodes of one service tell each other through Redis pub/sub: a
// message is a run of events, each a kind, a number and four strings, every
// length given before its bytes. Encoding and decoding are pure functions;
// a message that does not decode whole is dropped whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bwl {

struct ClusterEvent {
    // The numbers are what goes on the wire: a kind keeps its number for good,
    // and a new kind takes the next one.
    enum class Kind : std::uint8_t {
        arrive = 1,  // node's member `a` (registered name) went online
        depart = 2,  // ... left
        hello = 3,   // node (re)joined: read its members anew
        bye = 4,     // node stops: all its members have left
        im = 5,      // seq; from node `node`, sender `a`, recipient `b` (normal), text `c`
        ack = 6,     // `node` delivered (or kept) messages sent to it: `c` holds their seqs, eight bytes
                     // each, most significant first; seq is 0
        nack = 7,    // seq refused by `node` with the error code `a` (decimal): the sender's node tells the sender
        kick = 8,    // seq = token; `node` asks for the session of `a` (normal) to end
        gone = 9,    // seq = token; the session asked for has ended
        end = 10,    // the account `a` changed: end its sessions, wherever
        mail = 11,   // `a` (normal) has new mail
    };
    Kind kind = Kind::hello;
    std::uint64_t seq = 0;
    std::string node, a, b, c;

    bool operator==(const ClusterEvent &) const = default;
};

// Appends one event to a message.
void AppendEvent(std::string &message, const ClusterEvent &event);
// Every event of a message, or nothing when any part is cut short, too long
// or of an unknown kind.
std::optional<std::vector<ClusterEvent>> DecodeEvents(const std::uint8_t *data, std::size_t size);

}  // namespace bwl
