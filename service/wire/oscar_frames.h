// The service's side of the OSCAR wire format: splitting a connection's bytes
// into FLAP frames, reading what clients send (login, cookie, SNACs) and
// building what they receive. Pure functions over a pointer and a length,
// built on the client's own wire code (session/wire.h), so both sides share
// one TLV, FLAP and roasting implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/errors.h"

namespace bwl::oscar {

// The largest frame payload either side accepts: every frame sent to a
// client fits in it, and a longer frame from a client ends its connection.
inline constexpr std::size_t kMaxPayload = 8192;
inline constexpr std::size_t kFlapHeader = 6;

enum : std::uint8_t { kChannelSignon = 1, kChannelSnac = 2, kChannelError = 3, kChannelClose = 4, kChannelKeepAlive = 5 };

struct Frame {
    std::uint8_t channel = 0;
    const std::uint8_t *payload = nullptr;
    std::size_t size = 0;
};

enum class Split { more, frame, broken };

// Looks at the front of `n` buffered bytes: a whole frame (*used gets its
// length with the header), more bytes needed, or a broken stream (a bad start
// byte, or a payload over kMaxPayload).
Split NextFrame(const std::uint8_t *p, std::size_t n, Frame &out, std::size_t &used);

// Appends a FLAP header and payload to `out`.
void AppendFrame(std::vector<std::uint8_t> &out, std::uint8_t channel, std::uint16_t sequence,
                 const std::uint8_t *payload, std::size_t size);

// The greeting on channel 1 (FLAP version 1), and the payload of the client's
// login frame: TLV 0x0001 name, TLV 0x0002 roasted password (unroasted here).
std::vector<std::uint8_t> Greeting();
struct Login {
    std::string name;
    std::string password;
};
std::optional<Login> ParseLogin(const std::uint8_t *p, std::size_t n);

// The authorization reply: the registered name, the BOS address and the cookie;
// or the name, the page to visit and the failure code.
std::vector<std::uint8_t> AuthSuccess(std::string_view name, std::string_view bos_address, std::string_view cookie);
std::vector<std::uint8_t> AuthFailure(std::string_view name, std::string_view url, std::uint16_t code);

// The cookie (TLV 0x0006) of the BOS sign-on frame on channel 1.
std::optional<std::string> ParseCookie(const std::uint8_t *p, std::size_t n);

struct Snac {
    std::uint16_t family = 0;
    std::uint16_t subtype = 0;
    std::uint32_t request_id = 0;
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
};
std::optional<Snac> ParseSnac(const std::uint8_t *p, std::size_t n);
std::vector<std::uint8_t> BuildSnac(std::uint16_t family, std::uint16_t subtype, std::uint32_t request_id,
                                    const std::vector<std::uint8_t> &data);

// An instant message as a client sends it (0x0004/0x0006).
struct ImRequest {
    std::string recipient;
    std::string text;  // up to an embedded NUL
};
std::optional<ImRequest> ParseImRequest(const std::uint8_t *p, std::size_t n);
// Buddy additions (0x0003/0x0004): length-prefixed names; stops at the first
// that does not fit.
std::vector<std::string> ParseBuddyNames(const std::uint8_t *p, std::size_t n);

// What clients receive (channel-2 payloads).
std::vector<std::uint8_t> BuddyArrived(std::string_view name);
std::vector<std::uint8_t> BuddyDeparted(std::string_view name);
// An incoming message from `sender`: no user-information TLV uses type 0x0002,
// which the message TLV holds. Null when the SNAC would exceed kMaxPayload.
std::optional<std::vector<std::uint8_t>> IncomingIm(std::string_view sender, std::string_view text);
std::vector<std::uint8_t> MailCount(int unread);
std::vector<std::uint8_t> ErrorSnac(std::uint16_t family, std::uint32_t request_id, std::uint16_t code);
std::vector<std::uint8_t> StoredList(const std::vector<std::string> &names);

}  // namespace bwl::oscar
