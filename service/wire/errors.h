// Every error the service sends a client, in one place: the codes of error
// SNACs (x/0x0001) and of TLV 0x0008 in a refused sign-on. The codes follow
// the protocol's own numbering where it has one, so that any client that
// knows them reads them right; docs/DESIGN.md has the same table.
#pragma once

#include <cstdint>

namespace bwl::oscar {

// TLV 0x0008 of a refused authorization reply. The desktop client shows one
// refusal text for all of them; other clients and the log tell them apart.
enum : std::uint16_t {
    kAuthUnavailable = 0x0002,   // temporarily unavailable: the password queue is full, the store failed
    kAuthBadPassword = 0x0005,   // wrong screen name or password
    kAuthSuspended = 0x0011,     // the account is suspended (sent only once the password checks out)
    kAuthHeldOff = 0x0018,       // too many failures from this address: wait a minute
};

// Error SNAC codes, in the SNAC's own family.
enum : std::uint16_t {
    kErrorInvalidSnac = 0x0001,        // a SNAC this service does not know
    kErrorRateLimited = 0x0003,        // the sender is over its message rate
    kErrorUnknownRecipient = 0x0004,   // no account of that name
    kErrorUnavailable = 0x0005,        // the store failed: try again later
    kErrorTooLarge = 0x000A,           // the message does not fit a frame
    kErrorListFull = 0x000C,           // the buddy list holds its 200 names
    kErrorInvalidName = 0x000E,        // not a valid screen name
    kErrorMailboxFull = 0x0017,        // the offline recipient's mailbox is full
};

}  // namespace bwl::oscar
