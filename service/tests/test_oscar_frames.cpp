// The service's frames and SNACs, built and read with the client's own wire
// code: what the service reads is what the client sends, and what it sends
// is what the client reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/oscar_frames.h"
#include "session/wire.h"
#include "test_support.h"

namespace bwl::oscar {
namespace {

using testing::Bytes;
using testing::Read;
using testing::Seen;
using testing::Text;

// Writes the high byte first. The braces build the string from two chars rather than from a C
// string, so zero bytes stay: U16(1) is two bytes long, 00 01.
std::string U16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// The length field is taken from the value, so what this returns is well formed. Cases that need a
// wrong length put the header together by hand from two U16 calls. Tlv(1, "Bob") gives 00 01 00 03
// and then the three letters.
std::string Tlv(unsigned type, std::string_view value) {
    return U16(type) + U16(static_cast<unsigned>(value.size())) + std::string(value);
}
// The length has to be given: built from the literal alone, the string would end at the first NUL
// and be empty.
const std::string kVersion("\0\0\0\1", 4);

// The client's login payload for a name and a password.
std::string ClientLogin(const std::string &name, const std::string &password) {
    uint8_t out[LOGIN_PAYLOAD_MAX];
    // Both arguments go over as C strings, so a case's name or password must not hold a NUL; the
    // builder would see just the part before it.
    int n = BuildLoginPayload(name.c_str(), password.c_str(), out);
    return std::string(reinterpret_cast<const char *>(out), n);
}

std::optional<Login> Login_(std::string_view payload) { return ParseLogin(Bytes(payload), payload.size()); }

// ---- sign-on

struct LoginCase {
    std::string name, password;
    std::string expected_password;  // what the client sends: at most 60 bytes
};

// An empty fixture that gives the cases below a suite of their own. Each row takes the same round
// trip: the client's builder writes the payload and ParseLogin reads it.
class LoginFromClient : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginFromClient, NameAndUnroastedPassword) {
    const std::string payload = ClientLogin(GetParam().name, GetParam().password);
    auto login = Login_(payload);
    // A refused login ends the test here, before the empty optional is dereferenced.
    ASSERT_TRUE(login);
    EXPECT_EQ(login->name, GetParam().name);
    EXPECT_EQ(login->password, GetParam().expected_password);
}

// The lengths sit on the limits: a 63-byte name and a 60-byte password pass whole, while 61 and 74
// bytes of password arrive as their first 60. An empty password is read as an empty string and is
// no reason to refuse, unlike an empty name in the malformed table.
INSTANTIATE_TEST_SUITE_P(
    Frames, LoginFromClient,
    ::testing::Values(LoginCase{"QDXAyvmqc58", "lantern58", "lantern58"},
                      LoginCase{"Sunny Harbor", "p", "p"},
                      LoginCase{"a", "\x7f\x80\xff spaces and bytes", "\x7f\x80\xff spaces and bytes"},
                      LoginCase{std::string(63, 'n'), std::string(60, 'x'), std::string(60, 'x')},
                      LoginCase{"Bob", std::string(61, 'y'), std::string(60, 'y')},
                      LoginCase{"Bob", "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789",
                                "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789AB"},
                      // the roasting table repeats every 16 bytes: each position unroasts on its own
                      LoginCase{"Bob", std::string(33, '\xF3'), std::string(33, '\xF3')},
                      LoginCase{"Bob", "", ""}));

// The payload is a std::string so that it can carry NUL bytes. The label is printed on failure,
// since the bytes themselves would say little.
struct MalformedLogin {
    const char *what;
    std::string payload;
};

class LoginMalformed : public ::testing::TestWithParam<MalformedLogin> {};

TEST_P(LoginMalformed, IsRefused) { EXPECT_FALSE(Login_(GetParam().payload)) << GetParam().what; }

// Each row breaks one part of the layout. The name of 64 and the password of 61 bytes are one past
// the longest the round trip above accepts. The short password declares 10 bytes and has 3.
// Without a version, the first four bytes are the name TLV's header, 00 01 00 03, which does not
// match 00 00 00 01. The passwords stand unroasted here, which makes no difference to a payload
// that is refused.
INSTANTIATE_TEST_SUITE_P(
    Frames, LoginMalformed,
    ::testing::Values(MalformedLogin{"empty", ""}, MalformedLogin{"three bytes", std::string(3, '\0')},
                      MalformedLogin{"version only", kVersion},
                      MalformedLogin{"no password", kVersion + Tlv(1, "Bob")},
                      MalformedLogin{"no name", kVersion + Tlv(2, "pw")},
                      MalformedLogin{"empty name", kVersion + Tlv(1, "") + Tlv(2, "pw")},
                      MalformedLogin{"name of 64 bytes", kVersion + Tlv(1, std::string(64, 'n')) + Tlv(2, "pw")},
                      MalformedLogin{"password of 61 bytes", kVersion + Tlv(1, "Bob") + Tlv(2, std::string(61, 'p'))},
                      MalformedLogin{"password cut short",
                                     kVersion + Tlv(1, "Bob") + U16(2) + U16(10) + "abc"},
                      MalformedLogin{"no version in front", Tlv(1, "Bob") + Tlv(2, "pw")}));

TEST(Frames, LoginTlvsInAnyOrderAndAmongOthers) {
    const std::string clear = "pw";
    uint8_t roasted[2];
    // The roasted form is raw bytes with no terminator, so the TLV below is built from the range
    // of two bytes and not from a C string.
    RoastPassword(clear.c_str(), 2, roasted);
    // The password comes before the name and an unrelated TLV, 0x4C, before both: the parser has
    // to search by type and skip what it does not use.
    const std::string payload = kVersion + Tlv(0x4C, "x") + Tlv(2, std::string(roasted, roasted + 2)) + Tlv(1, "Bob");
    auto login = Login_(payload);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->name, "Bob");
    EXPECT_EQ(login->password, "pw");
}

TEST(Frames, CookieFromClient) {
    // The first cookie holds a NUL, so its length of 10 is spelled out; a parser that treated
    // cookies as C strings would lose the rest of it.
    for (const std::string &cookie : {std::string("\0\x01\xff cookie", 10), std::string(32, '\0'), std::string(8188, 'c')}) {
        std::vector<uint8_t> out(COOKIE_PAYLOAD_MAX);
        int n = BuildCookiePayload(Bytes(cookie), static_cast<int>(cookie.size()), out.data());
        // Must hold before n is passed on as a size: a negative result would turn into a huge
        // unsigned length.
        ASSERT_GT(n, 0);
        EXPECT_EQ(ParseCookie(out.data(), n), cookie);
    }
    // The rows stop the parser one step later each time: no bytes, less than a version, no TLV, an
    // empty cookie, another TLV type, and a cookie that declares 9 bytes but has 5.
    const std::string refused[] = {"", std::string(3, '\0'), kVersion, kVersion + Tlv(6, ""), kVersion + Tlv(1, "Bob"),
                                   kVersion + U16(6) + U16(9) + "short"};
    // The size printed on failure is enough to tell the row, as the six payloads are 0, 3, 4, 8,
    // 11 and 13 bytes long.
    for (const std::string &payload : refused)
        EXPECT_FALSE(ParseCookie(Bytes(payload), payload.size())) << payload.size();
}

// The service's greeting carries the same four bytes that a login or cookie payload must begin
// with.
TEST(Frames, GreetingIsFlapVersionOne) { EXPECT_EQ(Text(Greeting()), kVersion); }

// The client takes the reply's payload as a TLV chain from its first byte.
TEST(Frames, AuthReplyAsTheClientReadsIt) {
    const std::string cookie(32, '\x9c');
    const auto ok = AuthSuccess("Sunny Harbor", "192.168.1.20:5191", cookie);
    // Each successful search below overwrites len, so a value has to be compared before the next
    // search.
    int len = 0;
    const uint8_t *address = TlvFind(ok.data(), static_cast<int>(ok.size()), 0x0005, &len);
    ASSERT_NE(address, nullptr);
    // One byte more than the longest address, for the terminator that EXPECT_STREQ relies on.
    char host[BOS_ADDRESS_MAX + 1];
    int port = 0;
    // Zero means success. The value is a single "host:port" text, which is split at the colon into
    // the string and the number checked below.
    ASSERT_EQ(ParseBosAddress(address, len, host, &port), 0);
    EXPECT_STREQ(host, "192.168.1.20");
    EXPECT_EQ(port, 5191);
    const uint8_t *found = TlvFind(ok.data(), static_cast<int>(ok.size()), 0x0006, &len);
    ASSERT_NE(found, nullptr);
    // TLV values have no terminator, so the string is made from the pointer and the length just
    // found.
    EXPECT_EQ(std::string(found, found + len), cookie);
    found = TlvFind(ok.data(), static_cast<int>(ok.size()), 0x0001, &len);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found, found + len), "Sunny Harbor");

    const auto refused = AuthFailure("sunny harbor", "http://localhost/signin", kAuthHeldOff);
    const int n = static_cast<int>(refused.size());
    // A refusal must carry neither the address nor the cookie of a successful sign-on. The length
    // is of no interest here, so null is passed for it.
    EXPECT_EQ(TlvFind(refused.data(), n, 0x0005, nullptr), nullptr);
    EXPECT_EQ(TlvFind(refused.data(), n, 0x0006, nullptr), nullptr);
    found = TlvFind(refused.data(), n, 0x0008, &len);
    ASSERT_NE(found, nullptr);
    // GetU16BE takes no length, so the two bytes it reads have to be known to exist first.
    ASSERT_EQ(len, 2);
    EXPECT_EQ(GetU16BE(found), kAuthHeldOff);
    found = TlvFind(refused.data(), n, 0x0004, &len);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found, found + len), "http://localhost/signin");
    // The name comes back in the spelling it was given, here in lower case.
    found = TlvFind(refused.data(), n, 0x0001, &len);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found, found + len), "sunny harbor");
}

// ---- what clients receive

struct ImCase {
    std::string sender, text;
    std::string read;  // what the client shows: at most 1023 bytes
};

class IncomingImReadBack : public ::testing::TestWithParam<ImCase> {};

TEST_P(IncomingImReadBack, ByTheClient) {
    // The result is an optional, since a message too long for a SNAC or a sender name that does
    // not fit is refused; the tests further down cover those.
    auto payload = IncomingIm(GetParam().sender, GetParam().text);
    ASSERT_TRUE(payload);
    EXPECT_EQ(Read(*payload), testing::Im(GetParam().sender, GetParam().read));
}

// The service sends long texts whole and the cut happens in the client's reader: 2000 bytes go out
// and 1023 are read. In the last row the text holds a NUL, where the client stops, so 1003 bytes
// in give 1001 out. That row's length of 3 is needed to get the NUL into the string at all.
INSTANTIATE_TEST_SUITE_P(Frames, IncomingImReadBack,
                         ::testing::Values(ImCase{"Bob Two", "hello", "hello"}, ImCase{"abc", "x", "x"},
                                           ImCase{"Sunny Harbor Hat", "<b>bold</b> & \xE9", "<b>bold</b> & \xE9"},
                                           ImCase{"Bob", std::string(1023, 't'), std::string(1023, 't')},
                                           ImCase{"Bob", std::string(2000, 'u'), std::string(1023, 'u')},
                                           ImCase{"Bob", std::string(1000, 'v') + std::string("\x02\x00\x05", 3),
                                                  std::string(1000, 'v') + "\x02"}));

// The user-information TLVs ahead of the message never use the message
// TLV's type: a client that searches the whole chain finds the message.
TEST(Frames, IncomingImInformationTlvsNeverUseTheMessageType) {
    auto payload = IncomingIm("Bob Two", "hello there");
    ASSERT_TRUE(payload);
    const uint8_t *data = payload->data() + SNAC_HEADER_SIZE;
    const int d = static_cast<int>(payload->size()) - SNAC_HEADER_SIZE;
    // Past the SNAC header come ten bytes, the name's length, the name, two more bytes, the
    // two-byte TLV count and then the chain. For "Bob Two", 7 bytes long, the count is at offset
    // 20 and the chain starts at 22.
    const int name_len = data[10];
    const unsigned count = GetU16BE(data + 13 + name_len);
    const uint8_t *chain = data + 15 + name_len;
    const int chain_len = d - 15 - name_len;

    int pos = 0;
    for (unsigned i = 0; i < count; i++) {
        // Makes sure the four header bytes lie within the chain before the type and length are
        // read from them.
        ASSERT_LE(pos + 4, chain_len);
        EXPECT_NE(GetU16BE(chain + pos), 0x0002u) << "information TLV " << i;
        // Steps over the header and the value, so after the counted TLVs pos stands on the message
        // TLV's header.
        pos += 4 + static_cast<int>(GetU16BE(chain + pos + 2));
    }
    ASSERT_LE(pos + 4, chain_len);
    EXPECT_EQ(GetU16BE(chain + pos), 0x0002u) << "the message follows the counted information TLVs";

    int message_len = 0, text_len = 0;
    const uint8_t *message = TlvFind(chain, chain_len, 0x0002, &message_len);
    // TlvFind returns the start of the value, four bytes past the header that the walk above
    // reached. An information TLV of type 0x0002 would be found first and the pointers would
    // differ.
    EXPECT_EQ(message, chain + pos + 4) << "the first TLV 0x0002 of the whole chain is the message";
    const uint8_t *text = TlvFind(message, message_len, 0x0101, &text_len);
    ASSERT_NE(text, nullptr);
    // The text follows a four-byte prefix inside the TLV's value.
    EXPECT_EQ(std::string(text + 4, text + text_len), "hello there");
    // The message TLV reaches exactly to the end of the payload; nothing may follow it.
    EXPECT_EQ(message + message_len, payload->data() + payload->size());
}

TEST(Frames, IncomingImFitsEightKilobytesOrIsRefused) {
    for (const std::string &sender : std::vector<std::string>{"a", "Bob", std::string(16, 's'), std::string(63, 'L')}) {
        // The longest text that is accepted makes a SNAC of exactly 8192 bytes.
        std::size_t lo = 0, hi = kMaxPayload;
        // Binary search for the longest accepted text, which relies on acceptance changing from
        // yes to no just once as the length grows.
        while (lo < hi) {
            // Rounds up so that the range shrinks each time. With lo 5 and hi 6, rounding down
            // would give 5 again and "lo = mid" would loop for ever.
            std::size_t mid = (lo + hi + 1) / 2;
            if (IncomingIm(sender, std::string(mid, 'm')))
                lo = mid;
            else
                hi = mid - 1;
        }
        // Built again because the search may end on a length it never tried, such as 0 if each
        // attempt was refused.
        auto longest = IncomingIm(sender, std::string(lo, 'm'));
        ASSERT_TRUE(longest) << sender;
        EXPECT_EQ(longest->size(), kMaxPayload) << sender;
        EXPECT_FALSE(IncomingIm(sender, std::string(lo + 1, 'm'))) << sender;
        // 70000 does not fit a 16-bit length and would wrap to 4464, which looks small enough, so
        // the size must be checked before it is narrowed.
        EXPECT_FALSE(IncomingIm(sender, std::string(70000, 'm'))) << sender;
        EXPECT_EQ(Read(*longest), testing::Im(sender, std::string(1023, 'm')));
    }
    EXPECT_FALSE(IncomingIm("", "hello"));
    // The name's length is a single byte, in which 256 would become 0.
    EXPECT_FALSE(IncomingIm(std::string(256, 's'), "hello"));
}

struct NoticeCase {
    const char *what;
    std::vector<uint8_t> payload;
    Seen seen;
};

class NoticeReadBack : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(NoticeReadBack, ByTheClient) { EXPECT_EQ(Read(GetParam().payload), GetParam().seen) << GetParam().what; }

// Counts are clamped to the 16-bit field rather than cut to it: 70000 reads as 65535 and not 4464,
// and -5 as 0 and not 65531. The error row checks that family, request id and code each come back
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Frames, NoticeReadBack,
    ::testing::Values(NoticeCase{"arrival", BuddyArrived("Sunny Harbor"), testing::Online("Sunny Harbor")},
                      NoticeCase{"arrival of the bot", BuddyArrived("WittyCompass"), testing::Online("WittyCompass")},
                      NoticeCase{"departure", BuddyDeparted("Bob Two"), testing::Offline("Bob Two")},
                      NoticeCase{"longest name", BuddyArrived(std::string(16, 'z')), testing::Online(std::string(16, 'z'))},
                      NoticeCase{"no mail", MailCount(0), testing::MailNotice(0)},
                      NoticeCase{"three", MailCount(3), testing::MailNotice(3)},
                      NoticeCase{"most", MailCount(65535), testing::MailNotice(65535)},
                      NoticeCase{"more than fit", MailCount(70000), testing::MailNotice(65535)},
                      NoticeCase{"negative", MailCount(-5), testing::MailNotice(0)},
                      NoticeCase{"error", ErrorSnac(0x0004, 0x12345678, kErrorUnknownRecipient),
                                 testing::Error(0x0004, 0x12345678, kErrorUnknownRecipient)}));

TEST(Frames, StoredListOfTwoHundredLongNamesFits) {
    std::vector<std::string> names;
    for (int i = 0; i < 200; i++) {
        std::string name = "Buddy " + std::to_string(i);
        // Pads to 16 bytes with a letter, so the names stay distinct: "Buddy 1" and "Buddy 10"
        // differ in the byte after the 1.
        name.resize(16, 'x');
        names.push_back(name);
    }
    const auto payload = StoredList(names);
    // Each item takes 2 + 16 + 8 = 26 bytes, so 200 of them make 5200. With 3 bytes in front, 4
    // behind and the ten-byte SNAC header that is 5217, under the limit of 8192.
    EXPECT_LE(payload.size(), kMaxPayload);
    auto snac = ParseSnac(payload.data(), payload.size());
    ASSERT_TRUE(snac);
    EXPECT_EQ(snac->family, 0x0013);
    EXPECT_EQ(snac->subtype, 0x0006);

    // Version, count, then items: name, group, item id, type, attributes.
    const uint8_t *p = snac->data;
    const uint8_t *end = snac->data + snac->size;
    ASSERT_GE(snac->size, 3u);
    EXPECT_EQ(p[0], 0);
    ASSERT_EQ(GetU16BE(p + 1), 200u);
    p += 3;
    for (int i = 0; i < 200; i++) {
        ASSERT_LE(p + 2, end);
        const unsigned len = GetU16BE(p);
        // Covers the name and the four two-byte fields behind it, so the reads below stay inside
        // the data.
        ASSERT_LE(p + 2 + len + 8, end);
        EXPECT_EQ(std::string(p + 2, p + 2 + len), names[i]);
        EXPECT_EQ(GetU16BE(p + 2 + len + 2), static_cast<unsigned>(i + 1)) << "item ids are distinct";
        // The attributes must be empty for the step below to be right: it moves past the fixed
        // fields and would land inside any attribute bytes.
        EXPECT_EQ(GetU16BE(p + 2 + len + 6), 0u);
        p += 2 + len + 8;
    }
    EXPECT_EQ(end - p, 4) << "the time of the last change ends the list";
}

// ---- splitting a connection's bytes

std::string Flap(uint8_t channel, std::size_t declared, std::size_t present, char fill = 'p') {
    uint8_t header[FLAP_HEADER_SIZE];
    // The declared length and the bytes that follow are set apart, so a header can promise more
    // than there is: Flap(2, 10, 9) announces ten bytes and brings nine. The sequence number 7 is
    // arbitrary, as the split does not depend on it in these cases.
    FlapBuildHeader(header, channel, 7, static_cast<unsigned>(declared));
    return std::string(header, header + FLAP_HEADER_SIZE) + std::string(present, fill);
}

struct SplitCase {
    const char *what;
    std::string bytes;
    Split split;
    // The defaults let rows without a frame leave out channel and size, which the test then does
    // not look at.
    uint8_t channel = 0;
    std::size_t size = 0;
};

class NextFrameTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(NextFrameTable, Splits) {
    const SplitCase &c = GetParam();
    Frame frame;
    std::size_t used = 0;
    ASSERT_EQ(NextFrame(Bytes(c.bytes), c.bytes.size(), frame, used), c.split) << c.what;
    if (c.split != Split::frame)
        return;
    EXPECT_EQ(frame.channel, c.channel);
    EXPECT_EQ(frame.size, c.size);
    // The payload points into the caller's buffer and is no copy, so a frame is good just as long
    // as those bytes stay in place.
    EXPECT_EQ(frame.payload, Bytes(c.bytes) + FLAP_HEADER_SIZE);
    EXPECT_EQ(used, FLAP_HEADER_SIZE + c.size);
}

// Too few bytes mean "more", but a fault is reported as soon as it shows: a wrong start byte when
// it is the sole byte present, and a length of 8193 from the header, with no payload waited for.
// An unknown channel such as 0xEE still gives a frame, so judging channels is left to the caller.
INSTANTIATE_TEST_SUITE_P(
    Frames, NextFrameTable,
    ::testing::Values(SplitCase{"nothing", "", Split::more},
                      SplitCase{"start byte only", "*", Split::more},
                      SplitCase{"five header bytes", Flap(2, 10, 0).substr(0, 5), Split::more},
                      SplitCase{"header only", Flap(2, 10, 0), Split::more},
                      SplitCase{"partial payload", Flap(2, 10, 9), Split::more},
                      SplitCase{"whole payload", Flap(2, 10, 10), Split::frame, 2, 10},
                      SplitCase{"empty keep-alive", Flap(5, 0, 0), Split::frame, 5, 0},
                      SplitCase{"bad start byte", "+" + Flap(2, 10, 10).substr(1), Split::broken},
                      SplitCase{"bad start byte alone", std::string(1, '\0'), Split::broken},
                      SplitCase{"8192 bytes", Flap(2, 8192, 8192), Split::frame, 2, 8192},
                      SplitCase{"8192 bytes, one missing", Flap(2, 8192, 8191), Split::more},
                      SplitCase{"8193 declared", Flap(2, 8193, 0), Split::broken},
                      SplitCase{"65535 declared", Flap(2, 65535, 100), Split::broken},
                      SplitCase{"any channel", Flap(0xEE, 3, 3), Split::frame, 0xEE, 3},
                      SplitCase{"more bytes behind", Flap(1, 4, 4) + Flap(2, 1, 1), Split::frame, 1, 4}));

TEST(Frames, FramesBackToBack) {
    std::vector<uint8_t> stream;
    const std::string first = "first", second(300, 's');
    // The sequence numbers run 65535, 0, 1, across the wrap of the 16-bit field.
    AppendFrame(stream, 1, 65535, Bytes(first), first.size());
    AppendFrame(stream, 2, 0, Bytes(second), second.size());
    // A null pointer goes with a size of zero here and yields a frame that is just a header.
    AppendFrame(stream, 5, 1, nullptr, 0);

    std::vector<std::pair<uint8_t, std::string>> got;
    std::size_t at = 0;
    for (;;) {
        Frame frame;
        std::size_t used = 0;
        Split s = NextFrame(stream.data() + at, stream.size() - at, frame, used);
        // Once the last frame is taken no bytes remain, and an empty input answers "more", which
        // is the expected way out of the loop.
        if (s != Split::frame) {
            EXPECT_EQ(s, Split::more);
            break;
        }
        got.emplace_back(frame.channel, std::string(frame.payload, frame.payload + frame.size));
        at += used;
    }
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(got, (std::vector<std::pair<uint8_t, std::string>>{{1, first}, {2, second}, {5, ""}}));
    uint8_t channel = 0;
    // The return value is the payload's length, 5 for "first". The sequence number is then read
    // straight from bytes 2 and 3 of the header.
    EXPECT_EQ(FlapParseHeader(stream.data(), &channel), 5);
    EXPECT_EQ(GetU16BE(stream.data() + 2), 65535u);
}

// ---- SNACs from clients

TEST(Frames, SnacHeaderRoundTrip) {
    const auto built = BuildSnac(0x0004, 0x0006, 0xDEADBEEF, {1, 2, 3});
    auto snac = ParseSnac(built.data(), built.size());
    ASSERT_TRUE(snac);
    EXPECT_EQ(snac->family, 0x0004);
    EXPECT_EQ(snac->subtype, 0x0006);
    EXPECT_EQ(snac->request_id, 0xDEADBEEFu);
    EXPECT_EQ(snac->size, 3u);
    // The parsed data points into the built bytes, right behind the ten-byte header, so the buffer
    // has to outlive the result.
    EXPECT_EQ(snac->data, built.data() + 10);

    uint8_t client[SNAC_MAX_SIZE];
    // The leading colons pick the client's global function, which writes to a buffer and returns a
    // length; the unqualified call above is the service's own.
    int n = ::BuildSnac(0x0013, 0x0004, REQID_STORED_LIST, nullptr, 0, client);
    snac = ParseSnac(client, n);
    ASSERT_TRUE(snac);
    EXPECT_EQ(snac->request_id, static_cast<uint32_t>(REQID_STORED_LIST));
    EXPECT_EQ(snac->size, 0u);
    // Nine bytes are one short of a header.
    EXPECT_FALSE(ParseSnac(client, 9));
}

std::string ClientIm(const std::string &recipient, const std::string &text) {
    uint8_t out[IM_SNAC_DATA_MAX];
    int n = BuildImSnacData(recipient.c_str(), text.c_str(), out);
    // A failed build gives an empty string, which the test below reports by asserting that the
    // data is not empty.
    return n < 0 ? std::string() : std::string(reinterpret_cast<const char *>(out), n);
}

struct ImRequestCase {
    std::string recipient, text;
};

class ImRequestFromClient : public ::testing::TestWithParam<ImRequestCase> {};

TEST_P(ImRequestFromClient, RecipientAndText) {
    const std::string data = ClientIm(GetParam().recipient, GetParam().text);
    ASSERT_FALSE(data.empty());
    auto im = ParseImRequest(Bytes(data), data.size());
    ASSERT_TRUE(im);
    EXPECT_EQ(im->recipient, GetParam().recipient);
    EXPECT_EQ(im->text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Frames, ImRequestFromClient,
                         ::testing::Values(ImRequestCase{"WittyCompass", "weather Lisbon"},
                                           ImRequestCase{"bob two", "x"},
                                           ImRequestCase{std::string(48, 'r'), std::string(1000, 't')},
                                           ImRequestCase{"Sunny Harbor", "<font>caf\xE9</font>\r\n"}));

struct BadImRequest {
    const char *what;
    std::string data;
    // Without a value here the request must be refused. Some rows do have one, to show which
    // oddities are tolerated.
    std::optional<std::string> text;  // what is read, if anything
};

const std::string kCookie(8, '\0');
// The text TLV's value starts with four bytes that are not text, so Message("hi") is 5 + 4 + 4 + 2
// = 15 bytes long.
std::string Message(std::string_view text) { return Tlv(0x0501, "\x01") + Tlv(0x0101, std::string(4, '\0') + std::string(text)); }

class ImRequestMalformed : public ::testing::TestWithParam<BadImRequest> {};

TEST_P(ImRequestMalformed, Read) {
    auto im = ParseImRequest(Bytes(GetParam().data), GetParam().data.size());
    ASSERT_EQ(im.has_value(), GetParam().text.has_value()) << GetParam().what;
    if (im)
        EXPECT_EQ(im->text, *GetParam().text);
}

// The length byte and the name are separate literals because "\x03Bob" would read the B as a third
// hex digit. A NUL ends the text, so "ab\0cd" is read as "ab", and a text that begins with one
// counts as empty and is refused. The name that runs past the end declares 200 bytes and has 3;
// the message TLV declares 40 and has 15.
INSTANTIATE_TEST_SUITE_P(
    Frames, ImRequestMalformed,
    ::testing::Values(
        BadImRequest{"well formed", kCookie + U16(1) + "\x03" "Bob" + Tlv(2, Message("hi")), "hi"},
        BadImRequest{"other TLVs first", kCookie + U16(1) + "\x03" "Bob" + Tlv(3, "") + Tlv(2, Message("hi")), "hi"},
        BadImRequest{"NUL inside the text", kCookie + U16(1) + "\x03" "Bob" + Tlv(2, Message(std::string("ab\0cd", 5))), "ab"},
        BadImRequest{"empty", "", std::nullopt},
        BadImRequest{"ten bytes", kCookie + U16(1), std::nullopt},
        BadImRequest{"channel 2", kCookie + U16(2) + "\x03" "Bob" + Tlv(2, Message("hi")), std::nullopt},
        BadImRequest{"empty recipient", kCookie + U16(1) + std::string(1, '\0') + Tlv(2, Message("hi")), std::nullopt},
        BadImRequest{"recipient past the end", kCookie + U16(1) + "\xC8" "Bob", std::nullopt},
        BadImRequest{"no message TLV", kCookie + U16(1) + "\x03" "Bob" + Tlv(5, Message("hi")), std::nullopt},
        BadImRequest{"message TLV past the end", kCookie + U16(1) + "\x03" "Bob" + U16(2) + U16(40) + Message("hi"), std::nullopt},
        BadImRequest{"no text TLV", kCookie + U16(1) + "\x03" "Bob" + Tlv(2, Tlv(0x0501, "\x01")), std::nullopt},
        BadImRequest{"empty text", kCookie + U16(1) + "\x03" "Bob" + Tlv(2, Message("")), std::nullopt},
        BadImRequest{"text TLV of 3 bytes", kCookie + U16(1) + "\x03" "Bob" + Tlv(2, Tlv(0x0101, "abc")), std::nullopt},
        BadImRequest{"text beginning with NUL", kCookie + U16(1) + "\x03" "Bob" + Tlv(2, Message(std::string("\0hi", 3))), std::nullopt}));

TEST(Frames, BuddyNamesFromClient) {
    std::string data;
    for (const std::string &name : std::vector<std::string>{"Bob Two", "WittyCompass", std::string(48, 'b')}) {
        uint8_t out[1 + REQUEST_NAME_MAX];
        int n = BuildAddBuddySnacData(name.c_str(), out);
        ASSERT_GT(n, 0);
        // The entries are joined without a separator, since each begins with its own length byte.
        data.append(reinterpret_cast<const char *>(out), n);
    }
    EXPECT_EQ(ParseBuddyNames(Bytes(data), data.size()),
              (std::vector<std::string>{"Bob Two", "WittyCompass", std::string(48, 'b')}));

    struct Case {
        std::string data;
        std::vector<std::string> names;
    };
    // Reading stops at the first entry that is empty or runs past the end, and the names before it
    // are kept: "Bob" survives both a zero length and a length of 9 with three bytes left, while
    // "Ann" behind the zero is not reached. A length byte of 0xFF is an ordinary length of 255.
    const Case cases[] = {
        {"", {}},
        {std::string(1, '\0'), {}},
        {"\x03" "Bob" + std::string(1, '\0') + "\x03" "Ann", {"Bob"}},
        {"\x03" "Bob" "\x09" "Ann", {"Bob"}},
        {"\x03" "Bo", {}},
        {"\x01" "a" "\x01" "b", {"a", "b"}},
        {"\xFF" + std::string(255, 'n'), {std::string(255, 'n')}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseBuddyNames(Bytes(c.data), c.data.size()), c.names) << c.data.size();
}

}  // namespace
}  // namespace bwl::oscar
