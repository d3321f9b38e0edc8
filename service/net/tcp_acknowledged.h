// How much of what was written to a TCP socket its peer has acknowledged.
// Kept apart because <linux/tcp.h>, which has the counter, cannot share a
// translation unit with <netinet/tcp.h>, which Asio includes.
#pragma once

#include <cstdint>

namespace bwl {

// Of the bytes sent so far on socket `fd` (`written` whose write has
// completed, and up to `in_flight` more of a write still under way), how many
// the peer's TCP has acknowledged. The kernel's cumulative count survives a
// reset from the peer, which empties the send queue, and may reach into the
// write under way; where it is missing, the send queue's length (SIOCOUTQ)
// stands in, which cannot tell how much of that write the kernel took and so
// counts from `written` alone (a message may then arrive and be kept as
// well, but none is lost). 0 when neither can be read.
std::uint64_t AcknowledgedBytes(int fd, std::uint64_t written, std::uint64_t in_flight = 0);

}  // namespace bwl
