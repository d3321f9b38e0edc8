// How much of what was written to a TCP socket its peer has acknowledged.
// Kept apart because <linux/tcp.h>, which has the counter, cannot share a
// translation unit with <netinet/tcp.h>, which Asio includes.
#pragma once

#include <cstdint>

namespace bwl {

// Of `written` bytes sent so far on socket `fd`, how many the peer's TCP has
// acknowledged. The kernel's cumulative count survives a reset from the peer,
// which empties the send queue; where it is missing, the send queue's length
// (SIOCOUTQ) stands in. 0 when neither can be read.
std::uint64_t AcknowledgedBytes(int fd, std::uint64_t written);

}  // namespace bwl
