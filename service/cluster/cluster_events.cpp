/*
 * Turns events into the bytes of a pub/sub message and back. AppendEvent adds to the end of a
 * string, so several calls on one string make a batch, and DecodeEvents reads the fields in the
 * same order until no byte is left. The two must change together: nothing in the bytes says which
 * field comes next.
 */
#include "cluster/cluster_events.h"

namespace bwl {
namespace {

// DecodeEvents refuses a kind above this one, so a new last kind has to be named here as well.
constexpr std::uint8_t kLastKind = static_cast<std::uint8_t>(ClusterEvent::Kind::mail);
// No field of an event comes near this: a larger length is a broken message.
constexpr std::uint32_t kFieldMax = 1 << 20;

// Most significant byte first: 258 in 4 bytes goes out as 0, 0, 1, 2.
void PutNumber(std::string &out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void PutString(std::string &out, const std::string &s) {
    PutNumber(out, s.size(), 4);
    out += s;
}

struct Reader {
    const std::uint8_t *p;
    std::size_t left;

    bool Number(std::uint64_t &value, int bytes) {
        if (left < static_cast<std::size_t>(bytes))
            return false;
        value = 0;
        for (int i = 0; i < bytes; i++)
            value = (value << 8) | p[i];
        p += bytes;
        left -= static_cast<std::size_t>(bytes);
        return true;
    }
    bool String(std::string &s) {
        std::uint64_t n = 0;
        // The length is checked against what is left before the bytes are touched, so a message
        // cut short fails here.
        if (!Number(n, 4) || n > kFieldMax || n > left)
            return false;
        s.assign(reinterpret_cast<const char *>(p), static_cast<std::size_t>(n));
        p += n;
        left -= static_cast<std::size_t>(n);
        return true;
    }
};

}  // namespace

void AppendEvent(std::string &message, const ClusterEvent &event) {
    message.push_back(static_cast<char>(event.kind));
    PutNumber(message, event.seq, 8);
    PutString(message, event.node);
    PutString(message, event.a);
    PutString(message, event.b);
    PutString(message, event.c);
}

std::optional<std::vector<ClusterEvent>> DecodeEvents(const std::uint8_t *data, std::size_t size) {
    std::vector<ClusterEvent> events;
    Reader r{data, size};
    // A message of no bytes gives an empty list, not a failure.
    while (r.left > 0) {
        ClusterEvent e;
        std::uint64_t kind = 0;
        if (!r.Number(kind, 1) || kind == 0 || kind > kLastKind)
            return std::nullopt;
        e.kind = static_cast<ClusterEvent::Kind>(kind);
        if (!r.Number(e.seq, 8) || !r.String(e.node) || !r.String(e.a) || !r.String(e.b) || !r.String(e.c))
            return std::nullopt;
        events.push_back(std::move(e));
    }
    return events;
}

}  // namespace bwl
