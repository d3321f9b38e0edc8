#include "wire/oscar_frames.h"

#include <algorithm>
#include <cstring>

#include "session/wire.h"

namespace bwl::oscar {
namespace {

enum : unsigned {
    kTlvName = 0x0001,
    kTlvPassword = 0x0002,
    kTlvUrl = 0x0004,
    kTlvBosAddress = 0x0005,
    kTlvCookie = 0x0006,
    kTlvErrorCode = 0x0008,
    kTlvUserClass = 0x0001,
    kTlvOnlineSince = 0x0003,
    kTlvMessageData = 0x0002,
    kTlvFeatures = 0x0501,
    kTlvMessageText = 0x0101,
};
constexpr std::size_t kVersionSize = 4;
constexpr std::size_t kTextPrefix = 4;  // character set and subset ahead of the text

void Put16(std::vector<std::uint8_t> &out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void Put32(std::vector<std::uint8_t> &out, std::uint32_t v) {
    Put16(out, v >> 16);
    Put16(out, v & 0xFFFF);
}

void PutBytes(std::vector<std::uint8_t> &out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void PutTlv(std::vector<std::uint8_t> &out, unsigned type, std::string_view value) {
    Put16(out, type);
    Put16(out, static_cast<unsigned>(value.size()));
    PutBytes(out, value);
}

std::string_view Chars(const std::uint8_t *p, std::size_t n) { return {reinterpret_cast<const char *>(p), n}; }

// TlvFind over a size_t length: the chain is searched within kMaxPayload,
// which every frame's payload respects.
const std::uint8_t *Find(const std::uint8_t *p, std::size_t n, unsigned type, int &len) {
    return TlvFind(p, static_cast<int>(std::min(n, kMaxPayload)), type, &len);
}

std::vector<std::uint8_t> Version() { return {0, 0, 0, 1}; }

// A user's block as buddy notices carry it: length-prefixed name, warning
// level, and a count of the information TLVs that follow.
void PutUser(std::vector<std::uint8_t> &out, std::string_view name, bool with_info) {
    out.push_back(static_cast<std::uint8_t>(name.size()));
    PutBytes(out, name);
    Put16(out, 0);  // warning level
    Put16(out, with_info ? 1 : 0);
    if (with_info)
        PutTlv(out, kTlvUserClass, std::string_view("\x00\x10", 2));
}

}  // namespace

Split NextFrame(const std::uint8_t *p, std::size_t n, Frame &out, std::size_t &used) {
    if (n < 1)
        return Split::more;
    if (p[0] != FLAP_START)
        return Split::broken;
    if (n < kFlapHeader)
        return Split::more;
    std::uint8_t channel = 0;
    std::size_t length = static_cast<std::size_t>(FlapParseHeader(p, &channel));
    if (length > kMaxPayload)
        return Split::broken;
    if (n - kFlapHeader < length)
        return Split::more;
    out = Frame{channel, p + kFlapHeader, length};
    used = kFlapHeader + length;
    return Split::frame;
}

void AppendFrame(std::vector<std::uint8_t> &out, std::uint8_t channel, std::uint16_t sequence,
                 const std::uint8_t *payload, std::size_t size) {
    std::uint8_t header[kFlapHeader];
    FlapBuildHeader(header, channel, sequence, static_cast<unsigned>(size));
    out.insert(out.end(), header, header + kFlapHeader);
    if (size > 0)
        out.insert(out.end(), payload, payload + size);
}

std::vector<std::uint8_t> Greeting() { return Version(); }

std::optional<Login> ParseLogin(const std::uint8_t *p, std::size_t n) {
    if (n < kVersionSize)
        return std::nullopt;
    const std::uint8_t *chain = p + kVersionSize;
    std::size_t chain_size = n - kVersionSize;
    int name_len = 0, password_len = 0;
    const std::uint8_t *name = Find(chain, chain_size, kTlvName, name_len);
    const std::uint8_t *roasted = Find(chain, chain_size, kTlvPassword, password_len);
    if (name == nullptr || roasted == nullptr || name_len < 1 || name_len >= SCREEN_NAME_SIZE ||
        password_len > PASSWORD_ROAST_MAX)
        return std::nullopt;
    // Roasting is an XOR with a fixed table: roasting again unroasts.
    char clear[PASSWORD_ROAST_MAX];
    RoastPassword(reinterpret_cast<const char *>(roasted), password_len, reinterpret_cast<std::uint8_t *>(clear));
    return Login{std::string(Chars(name, name_len)), std::string(clear, password_len)};
}

// The client reads the reply as a TLV chain from its first byte: no version
// in front, unlike the frames that clients send.
std::vector<std::uint8_t> AuthSuccess(std::string_view name, std::string_view bos_address, std::string_view cookie) {
    std::vector<std::uint8_t> out;
    PutTlv(out, kTlvName, name);
    PutTlv(out, kTlvBosAddress, bos_address);
    PutTlv(out, kTlvCookie, cookie);
    return out;
}

std::vector<std::uint8_t> AuthFailure(std::string_view name, std::string_view url, std::uint16_t code) {
    std::vector<std::uint8_t> out;
    PutTlv(out, kTlvName, name.substr(0, SCREEN_NAME_SIZE - 1));
    PutTlv(out, kTlvUrl, url);
    Put16(out, kTlvErrorCode);
    Put16(out, 2);
    Put16(out, code);
    return out;
}

std::optional<std::string> ParseCookie(const std::uint8_t *p, std::size_t n) {
    if (n < kVersionSize)
        return std::nullopt;
    int len = 0;
    const std::uint8_t *cookie = Find(p + kVersionSize, n - kVersionSize, kTlvCookie, len);
    if (cookie == nullptr || len == 0)
        return std::nullopt;
    return std::string(Chars(cookie, len));
}

std::optional<Snac> ParseSnac(const std::uint8_t *p, std::size_t n) {
    if (n < SNAC_HEADER_SIZE)
        return std::nullopt;
    Snac s;
    s.family = static_cast<std::uint16_t>(GetU16BE(p));
    s.subtype = static_cast<std::uint16_t>(GetU16BE(p + 2));
    s.request_id = (static_cast<std::uint32_t>(GetU16BE(p + 6)) << 16) | GetU16BE(p + 8);
    s.data = p + SNAC_HEADER_SIZE;
    s.size = n - SNAC_HEADER_SIZE;
    return s;
}

std::vector<std::uint8_t> BuildSnac(std::uint16_t family, std::uint16_t subtype, std::uint32_t request_id,
                                    const std::vector<std::uint8_t> &data) {
    std::vector<std::uint8_t> out;
    out.reserve(SNAC_HEADER_SIZE + data.size());
    Put16(out, family);
    Put16(out, subtype);
    Put16(out, 0);
    Put32(out, request_id);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<ImRequest> ParseImRequest(const std::uint8_t *p, std::size_t n) {
    // Cookie (8), channel (2), length-prefixed recipient, then TLVs.
    if (n < 11 || GetU16BE(p + 8) != 1)
        return std::nullopt;
    std::size_t name_len = p[10];
    if (name_len == 0 || 11 + name_len > n)
        return std::nullopt;
    const std::uint8_t *tlvs = p + 11 + name_len;
    std::size_t tlvs_size = n - 11 - name_len;
    int message_len = 0, text_len = 0;
    const std::uint8_t *message = Find(tlvs, tlvs_size, kTlvMessageData, message_len);
    if (message == nullptr)
        return std::nullopt;
    const std::uint8_t *text = Find(message, message_len, kTlvMessageText, text_len);
    if (text == nullptr || static_cast<std::size_t>(text_len) <= kTextPrefix)
        return std::nullopt;
    std::string_view body = Chars(text + kTextPrefix, text_len - kTextPrefix);
    body = body.substr(0, body.find('\0'));
    if (body.empty())
        return std::nullopt;
    return ImRequest{std::string(Chars(p + 11, name_len)), std::string(body)};
}

std::vector<std::string> ParseBuddyNames(const std::uint8_t *p, std::size_t n) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < n) {
        std::size_t len = p[pos];
        if (len == 0 || len > n - pos - 1)
            break;
        names.emplace_back(Chars(p + pos + 1, len));
        pos += 1 + len;
    }
    return names;
}

std::vector<std::uint8_t> BuddyArrived(std::string_view name) {
    std::vector<std::uint8_t> data;
    PutUser(data, name, true);
    return BuildSnac(0x0003, 0x000B, 0, data);
}

std::vector<std::uint8_t> BuddyDeparted(std::string_view name) {
    std::vector<std::uint8_t> data;
    PutUser(data, name, false);
    return BuildSnac(0x0003, 0x000C, 0, data);
}

std::optional<std::vector<std::uint8_t>> IncomingIm(std::string_view sender, std::string_view text) {
    if (sender.empty() || sender.size() > 255)
        return std::nullopt;
    std::vector<std::uint8_t> data(8, 0);  // message cookie
    Put16(data, 1);                        // channel
    data.push_back(static_cast<std::uint8_t>(sender.size()));
    PutBytes(data, sender);
    Put16(data, 0);  // warning level
    Put16(data, 2);  // information TLVs: class and online-since, never type 0x0002
    PutTlv(data, kTlvUserClass, std::string_view("\x00\x10", 2));
    PutTlv(data, kTlvOnlineSince, std::string_view("\x00\x00\x00\x00", 4));
    std::size_t message_size = 4 + 1 + 4 + kTextPrefix + text.size();
    if (SNAC_HEADER_SIZE + data.size() + 4 + message_size > kMaxPayload)
        return std::nullopt;
    Put16(data, kTlvMessageData);
    Put16(data, static_cast<unsigned>(message_size));
    PutTlv(data, kTlvFeatures, std::string_view("\x01", 1));
    Put16(data, kTlvMessageText);
    Put16(data, static_cast<unsigned>(kTextPrefix + text.size()));
    Put32(data, 0);  // character set and subset
    PutBytes(data, text);
    return BuildSnac(0x0004, 0x0007, 0, data);
}

std::vector<std::uint8_t> MailCount(int unread) {
    std::vector<std::uint8_t> data;
    Put16(data, static_cast<unsigned>(std::clamp(unread, 0, 0xFFFF)));
    return BuildSnac(0x0018, 0x0007, 0, data);
}

std::vector<std::uint8_t> ErrorSnac(std::uint16_t family, std::uint32_t request_id, std::uint16_t code) {
    std::vector<std::uint8_t> data;
    Put16(data, code);
    return BuildSnac(family, 0x0001, request_id, data);
}

std::vector<std::uint8_t> StoredList(const std::vector<std::string> &names) {
    // Version, item count, then one buddy item each (name, group, item id,
    // type 0, no attributes), then the time of the last change.
    std::vector<std::uint8_t> data;
    data.push_back(0);
    Put16(data, static_cast<unsigned>(names.size()));
    unsigned id = 1;
    for (const std::string &name : names) {
        Put16(data, static_cast<unsigned>(name.size()));
        PutBytes(data, name);
        Put16(data, 1);
        Put16(data, id++);
        Put16(data, 0);
        Put16(data, 0);
    }
    Put32(data, 0);
    return BuildSnac(0x0013, 0x0006, 0, data);
}

}  // namespace bwl::oscar
