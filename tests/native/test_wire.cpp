// The OSCAR wire code: big-endian helpers, TLVs, FLAP headers, the sign-on
// payloads, the outgoing SNACs and the incoming SNACs the reader turns into
// events. Every parse runs on an exactly-sized heap copy so that the address
// sanitizer sees any read past the end.
#include "session/wire.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the wire functions against byte strings that are assembled here, independently of the
// code under test. Small builders nest from the inside out: values go into TLVs, TLVs into SNAC
// data, and data behind a SNAC header. Outgoing tests compare a produced buffer with such a
// string, while incoming tests feed one to the parser and compare the fields of the resulting
// event. Table-driven tests name or size the current case in the failure message. The tests share
// no changing state, so they can run in any order.
typedef std::vector<uint8_t> Bytes;

// Joins the parts in the order given. An empty part adds nothing, which lets callers pass
// `Bytes{}` for an absent value without a special case.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies by iterator range, so no terminator is added. A string literal is converted to
// std::string first and would end at an embedded NUL, so cases that need one insert `Bytes{0}`
// through Cat.
Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The casts keep the low 16 bits: 0x10002 becomes 00 02.
Bytes U16(unsigned v) { return Bytes{(uint8_t)(v >> 8), (uint8_t)v}; }

// The parentheses choose the count-and-value constructor. With braces this would be read as a list
// of two elements.
Bytes Fill(size_t n, char c) { return Bytes(n, (uint8_t)c); }

// The length field is taken from the value, so a TLV made here is consistent as long as the value
// fits 16 bits: type 5 with "ab" gives 00 05 00 02 'a' 'b'. Cases that need a false length write
// the header by hand with U16.
Bytes Tlv(unsigned type, const Bytes &value) {
    return Cat({U16(type), U16((unsigned)value.size()), value});
}

// Puts a 10-byte header before the data: family, subtype, two zero flag bytes and four zero
// request id bytes. The "d" in the case names below counts the bytes behind this header.
Bytes Snac(unsigned family, unsigned subtype, const Bytes &data) {
    return Cat({U16(family), U16(subtype), U16(0), Bytes{0, 0, 0, 0}, data});
}

// Buddy arrived or departed: length byte, name, then user information.
Bytes Buddy(unsigned subtype, unsigned length_byte, const Bytes &rest) {
    // The length byte is passed separately from the name so that a case can claim more or fewer
    // bytes than really follow.
    return Snac(0x0003, subtype, Cat({Bytes{(uint8_t)length_byte}, rest}));
}

// The value of a message-data TLV 0x0002 carrying TLV 0x0101 with `text`.
Bytes MessageData(const Bytes &text) {
    // Takes 13 bytes plus the text: 5 for TLV 0x0501, 4 for the header of 0x0101 and 4 zero bytes
    // ahead of the text. Because 0x0501 comes first, the parser has to step over a TLV before it
    // reaches the text.
    return Cat({Tlv(0x0501, Bytes{1}), Tlv(0x0101, Cat({Bytes{0, 0, 0, 0}, text}))});
}

// An incoming ICBM from `sender` on ICBM channel `channel`, with `chain`
// behind the warning level and the count of information TLVs.
Bytes IcbmData(const std::string &sender, const Bytes &chain, unsigned channel = 1,
               unsigned info_count = 2) {
    // The fixed part is 8 + 2 + 1 + 2 + 2 = 15 bytes, so the chain starts at offset 15 plus the
    // sender's length. The parser's minimum size for an ICBM follows from this sum.
    return Cat({Fill(8, 0x11), U16(channel), Bytes{(uint8_t)sender.size()}, Str(sender),
                U16(0), U16(info_count), chain});
}

// Leaves the information count at its default of 2. A chain holding just the message TLV therefore
// has fewer TLVs than announced and takes the whole-chain search, while a chain with two TLVs
// ahead of the message is searched behind them.
Bytes Icbm(const std::string &sender, const Bytes &chain, unsigned channel = 1) {
    return Snac(0x0004, 0x0007, IcbmData(sender, chain, channel));
}

// The same with the count of information TLVs given.
Bytes IcbmCounted(unsigned info_count, const Bytes &chain) {
    return Snac(0x0004, 0x0007, IcbmData("bob", chain, 1, info_count));
}

Bytes Mail(const Bytes &data) { return Snac(0x0018, 0x0007, data); }

// Exactly-sized heap copy; a zero-length input still gets its own allocation.
std::unique_ptr<uint8_t[]> HeapCopy(const Bytes &b) {
    // The copy has no slack behind its last byte, unlike a vector, whose capacity may exceed its
    // size and hide an overrun.
    std::unique_ptr<uint8_t[]> p(new uint8_t[b.size()]);
    // An empty vector may return a null data pointer, and memcpy must not be given one even for
    // zero bytes.
    if (!b.empty())
        memcpy(p.get(), b.data(), b.size());
    return p;
}

// The caller must know that n is not negative and that n bytes are readable. Tests with a computed
// length therefore assert it before calling this.
Bytes At(const uint8_t *p, int n) { return Bytes(p, p + n); }

// --- Big-endian helpers and TLVs -------------------------------------------

TEST(BigEndian, WritesAndReadsNetworkOrder) {
    uint8_t b[4] = {0};
    PutU16BE(b, 0x12345);                       // bits above 15 are ignored
    EXPECT_EQ(At(b, 2), (Bytes{0x23, 0x45}));
    EXPECT_EQ(GetU16BE(b), 0x2345u);
    // Four different bytes, the first with its top bit set, show a swapped order or a signed shift
    // at once.
    PutU32BE(b, 0xC0FFEE01u);
    EXPECT_EQ(At(b, 4), (Bytes{0xC0, 0xFF, 0xEE, 0x01}));
    // All bits set must read back as 65535, not -1, so the getter may not sign-extend.
    PutU16BE(b, 0xFFFF);
    EXPECT_EQ(GetU16BE(b), 65535u);
}

TEST(TlvPut, AppendsHeaderAndValue) {
    uint8_t b[16];
    // The fill value makes a write past the second TLV visible in b[11].
    memset(b, 0xAA, sizeof b);
    // The return value is the offset just behind the TLV, which the next call takes as its start.
    // A null value is accepted together with length 0.
    EXPECT_EQ(TlvPut(b, 0, 0x0006, NULL, 0), 4);
    EXPECT_EQ(At(b, 4), (Bytes{0, 6, 0, 0}));
    // Starts at offset 4 and adds 4 header bytes and 3 value bytes, so the next free offset is 11.
    EXPECT_EQ(TlvPut(b, 4, 0x0105, "xyz", 3), 11);
    EXPECT_EQ(At(b + 4, 7), (Bytes{1, 5, 0, 3, 'x', 'y', 'z'}));
    EXPECT_EQ(b[11], 0xAA);
}

// Offsets point at the value, not at the header. In "length 0 is found" the first TLV takes 5
// bytes and the second header 4, hence 9, which is also the end of the chain. A TLV whose declared
// length runs past the end stops the search: one before it is still found, but neither the cut one
// nor anything behind it is.
TEST(TlvFind, Cases) {
    struct Case {
        const char *what;
        Bytes chain;
        unsigned type;
        int offset;  // of the value found, -1 for none
        int length;
    } cases[] = {
        {"empty chain", Bytes{}, 1, -1, 0},
        {"three bytes", Bytes{0, 1, 0}, 1, -1, 0},
        {"one TLV", Tlv(5, Str("ab")), 5, 4, 2},
        {"length 0 is found", Cat({Tlv(7, Str("x")), Tlv(5, Bytes{})}), 5, 9, 0},
        {"absent type", Cat({Tlv(1, Str("a")), Tlv(2, Str("b"))}), 3, -1, 0},
        {"first of two wins", Cat({Tlv(2, Str("one")), Tlv(2, Str("two!"))}), 2, 4, 3},
        {"compared as 16 bits", Tlv(2, Str("v")), 0x10002, 4, 1},
        {"before a cut TLV", Cat({Tlv(1, Str("a")), U16(2), U16(5), Str("abcd")}), 1, 4, 1},
        {"the cut TLV itself", Cat({Tlv(1, Str("a")), U16(2), U16(5), Str("abcd")}), 2, -1, 0},
        {"wanted after a cut TLV", Cat({U16(1), U16(9), Str("ab"), Tlv(2, Bytes{})}), 2, -1, 0},
        {"trailing header fragment", Cat({Tlv(1, Str("a")), Bytes{0, 2, 0}}), 2, -1, 0},
        {"value ends exactly at the end", Cat({Tlv(1, Str("a")), Tlv(2, Fill(300, 'q'))}), 2, 9, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto chain = HeapCopy(c.chain);
        // No case expects -7, so a write to the length on a failed search shows up.
        int len = -7;
        const uint8_t *v = TlvFind(chain.get(), (int)c.chain.size(), c.type, &len);
        if (c.offset < 0) {
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(len, -7);  // left untouched
        } else {
            // Stops this test before the subtraction below, which has no meaning for a null
            // pointer.
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v - chain.get(), c.offset);
            EXPECT_EQ(len, c.length);
        }
        // The length pointer is optional. Without it the search must give the same answer, found
        // or not found, for each chain.
        EXPECT_EQ(TlvFind(chain.get(), (int)c.chain.size(), c.type, NULL) != nullptr, c.offset >= 0);
    }
}

// --- FLAP header -----------------------------------------------------------

TEST(FlapHeader, BuildAndParse) {
    uint8_t h[FLAP_HEADER_SIZE];
    FlapBuildHeader(h, 0x105, 0x1FFFF, 8192);   // channel and numbers cut to their fields
    EXPECT_EQ(At(h, 6), (Bytes{0x2A, 0x05, 0xFF, 0xFF, 0x20, 0x00}));
    uint8_t channel = 0;
    // The payload length is the return value and the channel comes back through the pointer. 0x20
    // 0x00 in the last two bytes is 8192.
    EXPECT_EQ(FlapParseHeader(h, &channel), 8192);
    EXPECT_EQ(channel, 5);

    // The largest length must come back as a positive number, which keeps -1 free to report a bad
    // header.
    FlapBuildHeader(h, 2, 1, 0xFFFF);
    EXPECT_EQ(FlapParseHeader(h, &channel), 65535);
    // '+' is 0x2B, one above the start byte 0x2A. Everything else in the header stays valid, so
    // the rejection can come from this byte alone.
    h[0] = '+';
    EXPECT_EQ(FlapParseHeader(h, &channel), -1);
}

// --- Sign-on payloads ------------------------------------------------------

const uint8_t kRoast[16] = {0xF3, 0x26, 0x81, 0xC4, 0x39, 0x86, 0xDB, 0x92,
                            0x71, 0xA3, 0xB9, 0xE6, 0x53, 0x7A, 0x95, 0x7C};

// Reference result for the password TLV. It stops after 60 bytes, the same limit that the payload
// builder applies, and the table index starts again at 0 after 16 bytes.
Bytes Roasted(const std::string &password) {
    Bytes out;
    for (size_t i = 0; i < password.size() && i < 60; i++)
        out.push_back((uint8_t)password[i] ^ kRoast[i % 16]);
    return out;
}

TEST(RoastPassword, XorsWithTheTableAndWraps) {
    std::string pw = "abcdefghijklmnopqr";     // 18 bytes: wraps to the table's start
    // Exactly as long as the password, so there is no room for a terminator: the output is raw
    // bytes with an explicit length.
    uint8_t out[18];
    RoastPassword(pw.c_str(), 18, out);
    EXPECT_EQ(At(out, 18), Roasted(pw));
    // Literal checks beside the helper's result. Bytes 0 and 16 both use table entry 0, because 16
    // % 16 is 0.
    EXPECT_EQ(out[0], 'a' ^ 0xF3);
    EXPECT_EQ(out[16], 'q' ^ 0xF3);
    EXPECT_EQ(pw, "abcdefghijklmnopqr");        // the password is not changed
}

// A password over 60 bytes is cut and the payload still built, in contrast to the request builders
// below, which refuse input that is too long.
TEST(LoginPayload, Layout) {
    struct Case {
        std::string name, password;
    } cases[] = {
        {"", ""},
        {"QDXAyvmqc58", "lantern58"},
        {std::string(63, 'n'), std::string(60, 'p')},
        {"x", std::string(61, 'p')},
        {"y", std::string(63, 'p')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + "/" + c.password);
        // The spare bytes leave room for reading out[len] even when a payload fills
        // LOGIN_PAYLOAD_MAX.
        uint8_t out[LOGIN_PAYLOAD_MAX + 8];
        memset(out, 0xAA, sizeof out);
        int n = (int)c.name.size();
        // For the 63-byte password p is 60, so the expected length is 46 + 1 + 60 = 107.
        int p = c.password.size() > 60 ? 60 : (int)c.password.size();
        int len = BuildLoginPayload(c.name.c_str(), c.password.c_str(), out);
        // The constant 46 is 4 version bytes, three TLV headers of 4 bytes each and the 30-byte
        // client string. A 63-byte name with a 60-byte password gives 169.
        ASSERT_EQ(len, 46 + n + p);
        Bytes expected = Cat({Bytes{0, 0, 0, 1}, Tlv(1, Str(c.name)), Tlv(2, Roasted(c.password)),
                              Tlv(3, Str("Brightwaveline 5.0 for Windows"))});
        EXPECT_EQ(At(out, len), expected);
        EXPECT_EQ(out[len], 0xAA);
    }
}

TEST(CookiePayload, EmptyLargestAndTooLong) {
    // Static storage keeps this large buffer off the stack. Both successful calls write from its
    // start, so each result is compared before the next call.
    static uint8_t out[COOKIE_PAYLOAD_MAX + 1];
    // With no cookie the payload is still complete: 4 version bytes and an empty TLV 6.
    EXPECT_EQ(BuildCookiePayload(NULL, 0, out), 8);
    EXPECT_EQ(At(out, 8), (Bytes{0, 0, 0, 1, 0, 6, 0, 0}));

    // The largest accepted cookie. With the 8 bytes of version and TLV header the payload is
    // RECV_CAPACITY + 4 bytes, which has to equal COOKIE_PAYLOAD_MAX.
    Bytes cookie = Fill(RECV_CAPACITY - 4, 'c');
    // A leading zero shows that the cookie is copied by length and not as a string.
    cookie[0] = 0;
    ASSERT_EQ(BuildCookiePayload(cookie.data(), (int)cookie.size(), out), COOKIE_PAYLOAD_MAX);
    EXPECT_EQ(At(out, COOKIE_PAYLOAD_MAX), Cat({Bytes{0, 0, 0, 1}, Tlv(6, cookie)}));

    // One byte over the limit is refused as a whole; a cookie is not shortened the way a password
    // is.
    Bytes longer = Fill(RECV_CAPACITY - 3, 'c');
    EXPECT_EQ(BuildCookiePayload(longer.data(), (int)longer.size(), out), -1);
}

// The port is a signed decimal after the first colon: leading blanks and one sign are accepted,
// reading stops at the first other character, and no digits give 0. Values outside int clamp to
// INT_MAX or INT_MIN. The range of a TCP port is not applied, so -5 and 70000 come back as they
// are. Without a colon ahead of any NUL the port is 5191. Empty input and 128 bytes or more in the
// table's largest case return -1.
TEST(BosAddress, Cases) {
    struct Case {
        const char *what;
        Bytes addr;
        int result;
        std::string host;
        int port;
    } cases[] = {
        {"no colon", Str("bos.example"), 0, "bos.example", 5191},
        {"with port", Str("host:5200"), 0, "host", 5200},
        {"dotted with port", Str("10.0.0.7:5191"), 0, "10.0.0.7", 5191},
        {"trailing colon", Str("host:"), 0, "host", 0},
        {"no digits", Str("host:abc"), 0, "host", 0},
        {"leading blanks", Str("host: \t 80"), 0, "host", 80},
        {"plus sign", Str("host:+81"), 0, "host", 81},
        {"minus sign", Str("host:-5"), 0, "host", -5},
        {"two signs", Str("host:+-5"), 0, "host", 0},
        {"digits then junk", Str("host:443x9"), 0, "host", 443},
        {"blank before sign only", Str("host:\n-7 8"), 0, "host", -7},
        {"first colon cuts", Str("a:1:2"), 0, "a", 1},
        {"empty host", Str(":99"), 0, "", 99},
        {"large but fits", Str("h:70000"), 0, "h", 70000},
        {"overflow clamps high", Str("h:99999999999999999999"), 0, "h", INT_MAX},
        {"overflow clamps low", Str("h:-99999999999999999999"), 0, "h", INT_MIN},
        {"int max", Str("h:2147483647"), 0, "h", INT_MAX},
        {"int min", Str("h:-2147483648"), 0, "h", INT_MIN},
        {"NUL hides a later colon", Cat({Str("ab"), Bytes{0}, Str(":12")}), 0, "ab", 5191},
        {"one byte", Str("h"), 0, "h", 5191},
        {"127 bytes", Str(std::string(127, 'h')), 0, std::string(127, 'h'), 5191},
        {"128 bytes", Str(std::string(128, 'h')), -1, "", 0},
        {"empty", Bytes{}, -1, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // This copy has no terminator, so both the colon search and the number scan must stop at
        // the given length. "host:5200" ends on a digit and would expose a scan that looks for a
        // NUL.
        auto addr = HeapCopy(c.addr);
        char host[BOS_ADDRESS_MAX + 1];
        // No case expects this number, so a port that was not written cannot pass by chance.
        int port = -12345;
        ASSERT_EQ(ParseBosAddress(addr.get(), (int)c.addr.size(), host, &port), c.result);
        // Host and port have a meaning on success alone. The values given in the table's failing
        // rows are placeholders and are not compared.
        if (c.result == 0) {
            EXPECT_EQ(std::string(host), c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

// --- Outgoing requests -----------------------------------------------------

TEST(ImSnacData, WorkedExample) {
    uint8_t out[IM_SNAC_DATA_MAX];
    // The sum is 8 cookie bytes, 2 for the channel, 1 + 3 for the name, 4 for the outer header and
    // 15 for its value.
    ASSERT_EQ(BuildImSnacData("Bob", "hi", out), 33);
    // The nested lengths follow from the text: 0x0101 holds 4 + 2 = 6 bytes, and TLV 2 holds 5 + 4
    // + 6 = 15, written as 0x0F.
    Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0,  0x00, 0x01,  0x03, 'B', 'o', 'b',
                      0x00, 0x02, 0x00, 0x0F,  0x05, 0x01, 0x00, 0x01, 0x01,
                      0x01, 0x01, 0x00, 0x06,  0x00, 0x00, 0x00, 0x00,  'h', 'i'};
    EXPECT_EQ(At(out, 33), expected);
}

// The fixed overhead is 28 bytes, so the largest request is 48 + 1000 + 28 = 1076 bytes. One more
// byte in either the name or the text gives -1, as does leaving either empty.
TEST(ImSnacData, Lengths) {
    struct Case {
        std::string recipient, text;
        int result;
    } cases[] = {
        {"a", "b", 30},
        {"Some Buddy", "Hello there", 10 + 11 + 28},
        {std::string(48, 'r'), std::string(1000, 't'), IM_SNAC_DATA_MAX},
        {std::string(49, 'r'), "t", -1},
        {std::string(63, 'r'), "t", -1},
        {"r", std::string(1001, 't'), -1},
        {"", "t", -1},
        {"r", "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.recipient.size()) + "/" + std::to_string(c.text.size()));
        // Exactly the documented maximum, so a builder that wrote an overlong message before
        // refusing it would run past this array.
        uint8_t out[IM_SNAC_DATA_MAX];
        int len = BuildImSnacData(c.recipient.c_str(), c.text.c_str(), out);
        ASSERT_EQ(len, c.result);
        // A refused message has no output to compare.
        if (len < 0)
            continue;
        Bytes expected = Cat({Fill(8, 0), U16(1), Bytes{(uint8_t)c.recipient.size()}, Str(c.recipient),
                              Tlv(2, MessageData(Str(c.text)))});
        EXPECT_EQ(At(out, len), expected);
    }
}

// The result is the name's length plus its length byte. Spaces are sent unchanged: the
// 18-character name gives 19. The limit of 48 is the same as for a message's recipient.
TEST(AddBuddySnacData, Lengths) {
    struct Case {
        std::string name;
        int result;
    } cases[] = {
        {"abc", 4},
        {"A Name With Spaces", 19},
        {std::string(48, 'n'), 49},
        {std::string(49, 'n'), -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[1 + REQUEST_NAME_MAX];
        int len = BuildAddBuddySnacData(c.name.c_str(), out);
        ASSERT_EQ(len, c.result);
        if (len > 0)
            EXPECT_EQ(At(out, len), Cat({Bytes{(uint8_t)c.name.size()}, Str(c.name)}));
    }
}

TEST(Snac, HeaderAndLimit) {
    static uint8_t out[SNAC_MAX_SIZE];
    // A request without data is a bare 10-byte header. The request id ends up in the last four
    // bytes, most significant first, so the expected bytes also pin REQID_STORED_LIST to 10.
    EXPECT_EQ(BuildSnac(0x0013, 0x0004, REQID_STORED_LIST, NULL, 0, out), 10);
    EXPECT_EQ(At(out, 10), (Bytes{0, 0x13, 0, 4, 0, 0, 0, 0, 0, 10}));

    // Fills the SNAC to its limit, header included. The expected header also pins REQID_IM to 200.
    Bytes data = Fill(SNAC_MAX_SIZE - SNAC_HEADER_SIZE, 'd');
    ASSERT_EQ(BuildSnac(0x0004, 0x0006, REQID_IM, data.data(), (int)data.size(), out), SNAC_MAX_SIZE);
    EXPECT_EQ(At(out, SNAC_MAX_SIZE), Cat({Bytes{0, 4, 0, 6, 0, 0, 0, 0, 0, 200}, data}));

    // The same data with one byte more must be refused, which places the limit exactly.
    data.push_back('d');
    EXPECT_EQ(BuildSnac(0x0004, 0x0006, REQID_IM, data.data(), (int)data.size(), out), -1);
}

// --- Incoming SNACs --------------------------------------------------------

struct Incoming {
    const char *what;
    Bytes payload;
    int kind;  // 0: dropped
    // Dropped cases expect 0 here and empty strings below, because the parser has to clear the
    // event even when it rejects the SNAC.
    int value;
    std::string name, text;
};

// Runs one payload through the parser and compares the return value and all four event fields. The
// return value is 1 for an event and 0 for a dropped SNAC, so it must agree with the kind.
void ExpectParsed(const Incoming &c) {
    SCOPED_TRACE(c.what);
    auto payload = HeapCopy(c.payload);
    IncomingEvent ev;
    // Starts from garbage so that a field the parser forgets to set, or a string it leaves
    // unterminated, cannot look like a correct zero.
    memset(&ev, 0x55, sizeof ev);
    int taken = ParseIncomingSnac(payload.get(), (int)c.payload.size(), &ev);
    EXPECT_EQ(taken, c.kind != 0 ? 1 : 0);
    EXPECT_EQ(ev.kind, c.kind);
    EXPECT_EQ(ev.value, c.value);
    EXPECT_EQ(std::string(ev.name), c.name);
    EXPECT_EQ(std::string(ev.text), c.text);
}

TEST(IncomingSnac, Buddies) {
    // The longest name accepted. It needs 64 data bytes with its length byte; with 63 the name is
    // one byte short and the SNAC is dropped.
    const std::string n63(63, 'b');
    // A name of 64 bytes or more is dropped and not cut, even when all its bytes are present.
    // Bytes behind the name, such as the 20 in the first case, do not affect the result.
    Incoming cases[] = {
        {"arrived", Buddy(0x000B, 5, Cat({Str("alice"), Fill(20, 1)})), EVT_BUDDY_ONLINE, 0, "alice", ""},
        {"departed", Buddy(0x000C, 3, Str("bob")), EVT_BUDDY_OFFLINE, 0, "bob", ""},
        {"one-byte name", Buddy(0x000B, 1, Str("z")), EVT_BUDDY_ONLINE, 0, "z", ""},
        {"L 63, d 64", Buddy(0x000B, 63, Str(n63)), EVT_BUDDY_ONLINE, 0, n63, ""},
        {"L 63, d 63", Buddy(0x000B, 63, Str(std::string(62, 'b'))), 0, 0, "", ""},
        {"L 64", Buddy(0x000B, 64, Str(std::string(100, 'b'))), 0, 0, "", ""},
        {"L 255", Buddy(0x000C, 255, Str(std::string(300, 'b'))), 0, 0, "", ""},
        {"L 0", Buddy(0x000B, 0, Str("abc")), 0, 0, "", ""},
        {"name past the data", Buddy(0x000B, 4, Str("abc")), 0, 0, "", ""},
        {"d 1", Buddy(0x000B, 1, Bytes{}), 0, 0, "", ""},
        {"d 0", Snac(0x0003, 0x000B, Bytes{}), 0, 0, "", ""},
        {"subtype 0x000A", Buddy(0x000A, 3, Str("bob")), 0, 0, "", ""},
        {"subtype 0x0004", Buddy(0x0004, 3, Str("bob")), 0, 0, "", ""},
    };
    for (const Incoming &c : cases)
        ExpectParsed(c);
}

TEST(IncomingSnac, InstantMessages) {
    // Longer than the event's text field. The message is kept and cut to 1023 characters, whereas
    // a sender that is too long drops the whole message.
    const Bytes text2000 = Fill(2000, 'w');
    // The text starts behind 4 bytes of TLV 0x0101, so a value of 4 bytes holds no text and is
    // dropped, while 5 bytes give one character. A text whose first byte is 0 is still an event,
    // with an empty string. For a 2-byte sender the fixed part ends at 15 + 2 = 17: with 16 bytes
    // it is incomplete, and with 17 it is complete but has no TLV to search.
    const Incoming cases[] = {
        {"plain", Icbm("alice", Tlv(2, MessageData(Str("hello")))), EVT_IM_RECEIVED, 0, "alice", "hello"},
        {"63-byte sender", Icbm(std::string(63, 's'), Tlv(2, MessageData(Str("x")))),
         EVT_IM_RECEIVED, 0, std::string(63, 's'), "x"},
        {"64-byte sender", Icbm(std::string(64, 's'), Tlv(2, MessageData(Str("x")))), 0, 0, "", ""},
        {"empty sender", Icbm("", Tlv(2, MessageData(Str("x")))), 0, 0, "", ""},
        {"ICBM channel 2", Icbm("bob", Tlv(2, MessageData(Str("rv"))), 2), EVT_IM_RECEIVED, 0, "bob", "rv"},
        {"ICBM channel 2 without TLV 2", Icbm("bob", Tlv(5, Fill(30, 0)), 2), 0, 0, "", ""},
        {"no TLVs", Icbm("bob", Bytes{}), 0, 0, "", ""},
        {"text TLV of 4 bytes", Icbm("bob", Tlv(2, MessageData(Bytes{}))), 0, 0, "", ""},
        {"text TLV of 5 bytes", Icbm("bob", Tlv(2, MessageData(Str("!")))), EVT_IM_RECEIVED, 0, "bob", "!"},
        {"2000-byte text", Icbm("bob", Tlv(2, MessageData(text2000))),
         EVT_IM_RECEIVED, 0, "bob", std::string(1023, 'w')},
        {"1023-byte text", Icbm("bob", Tlv(2, MessageData(Fill(1023, 'u')))),
         EVT_IM_RECEIVED, 0, "bob", std::string(1023, 'u')},
        {"embedded NUL", Icbm("bob", Tlv(2, MessageData(Cat({Str("ab"), Bytes{0}, Str("cd")})))),
         EVT_IM_RECEIVED, 0, "bob", "ab"},
        {"first byte 0", Icbm("bob", Tlv(2, MessageData(Bytes{0, 'h', 0, 'i'}))), EVT_IM_RECEIVED, 0, "bob", ""},
        {"markup passes", Icbm("bob", Tlv(2, MessageData(Str("<b>hi</b>")))),
         EVT_IM_RECEIVED, 0, "bob", "<b>hi</b>"},
        {"user info ahead", Icbm("bob", Cat({Tlv(1, U16(0x10)), Tlv(3, Fill(4, 9)), Tlv(2, MessageData(Str("ok")))})),
         EVT_IM_RECEIVED, 0, "bob", "ok"},
        {"TLV 2 of 5 bytes without text", Icbm("bob", Tlv(2, Tlv(0x0501, Bytes{1}))), 0, 0, "", ""},
        {"TLV 2 without 0x0101", Icbm("bob", Tlv(2, Cat({Tlv(0x0501, Bytes{1}), Tlv(0x0102, Fill(8, 'a'))}))),
         0, 0, "", ""},
        {"TLV 2 cut short", Icbm("bob", Cat({U16(2), U16(30), MessageData(Str("abc"))})), 0, 0, "", ""},
        {"0x0101 cut short inside TLV 2", Icbm("bob", Tlv(2, Cat({U16(0x0101), U16(40), Fill(10, 'a')}))),
         0, 0, "", ""},
        {"d 14", Snac(0x0004, 0x0007, Fill(14, 0)), 0, 0, "", ""},
        {"d 15, L 0", Snac(0x0004, 0x0007, Fill(15, 0)), 0, 0, "", ""},
        {"L + 15 past d", Snac(0x0004, 0x0007, Cat({Fill(10, 0), Bytes{2}, Str("ab"), Fill(3, 0)})), 0, 0, "", ""},
        {"L + 15 equals d", Snac(0x0004, 0x0007, Cat({Fill(10, 0), Bytes{2}, Str("ab"), Fill(4, 0)})), 0, 0, "", ""},
        {"subtype 6", Snac(0x0004, 0x0006, IcbmData("bob", Tlv(2, MessageData(Str("x"))))), 0, 0, "", ""},
    };
    for (const Incoming &c : cases)
        ExpectParsed(c);
}

// The count of the sender's information TLVs: the message is searched for
// behind that many TLVs, and in the whole chain only when they do not fit.
TEST(IncomingSnac, SenderInformationCount) {
    // Has the same type as the message TLV. A search from the chain's start would stop at these 4
    // bytes, find no 0x0101 in them and lose the message, which is why the count has to be
    // honoured.
    const Bytes created = Tlv(2, Bytes{0x3A, 0x1B, 0x2C, 0x4D});   // account creation time
    const Bytes user_class = Tlv(1, U16(0x10));
    const Bytes online_since = Tlv(3, Bytes{0, 0, 0, 0x2A});
    // When the counted TLVs fit, there is no second search: if they cover the whole chain, the
    // message is dropped even though one of them holds a text. When they do not fit, the first TLV
    // 2 of the whole chain decides. With count 3 and two TLVs, the creation time is therefore
    // taken as the message and the SNAC dropped, while count 5 after a user class still finds
    // "hi".
    const Incoming cases[] = {
        {"creation time, count 1", IcbmCounted(1, Cat({created, Tlv(2, MessageData(Str("hi")))})),
         EVT_IM_RECEIVED, 0, "bob", "hi"},
        {"creation time among three", IcbmCounted(3, Cat({user_class, created, online_since,
                                                            Tlv(2, MessageData(Str("hi")))})),
         EVT_IM_RECEIVED, 0, "bob", "hi"},
        {"information TLV 2 with a text of its own", IcbmCounted(1, Cat({Tlv(2, MessageData(Str("info"))),
                                                                          Tlv(2, MessageData(Str("msg")))})),
         EVT_IM_RECEIVED, 0, "bob", "msg"},
        {"count 0", IcbmCounted(0, Tlv(2, MessageData(Str("hi")))), EVT_IM_RECEIVED, 0, "bob", "hi"},
        {"count 0, message behind other TLVs", IcbmCounted(0, Cat({user_class, Tlv(2, MessageData(Str("hi")))})),
         EVT_IM_RECEIVED, 0, "bob", "hi"},
        {"count covers every TLV: no message", IcbmCounted(2, Cat({user_class, Tlv(2, MessageData(Str("info")))})),
         0, 0, "", ""},
        {"count ends exactly at the data's end", IcbmCounted(1, created), 0, 0, "", ""},
        {"no message behind the information", IcbmCounted(1, Cat({created, Tlv(5, Fill(8, 'a'))})), 0, 0, "", ""},
        {"count past the data: whole chain", IcbmCounted(5, Cat({user_class, Tlv(2, MessageData(Str("hi")))})),
         EVT_IM_RECEIVED, 0, "bob", "hi"},
        {"count 0xFFFF: whole chain", IcbmCounted(0xFFFF, Tlv(2, MessageData(Str("hi")))),
         EVT_IM_RECEIVED, 0, "bob", "hi"},
        {"count past the data, creation time first", IcbmCounted(3, Cat({created, Tlv(2, MessageData(Str("hi")))})),
         0, 0, "", ""},
        {"last counted TLV cut short: whole chain", IcbmCounted(2, Cat({Tlv(2, MessageData(Str("hi"))),
                                                                          U16(1), U16(40), Fill(8, 0)})),
         EVT_IM_RECEIVED, 0, "bob", "hi"},
        {"half a TLV header where the count ends", IcbmCounted(2, Cat({Tlv(2, MessageData(Str("hi"))), U16(1)})),
         EVT_IM_RECEIVED, 0, "bob", "hi"},
    };
    for (const Incoming &c : cases)
        ExpectParsed(c);
}

TEST(IncomingSnac, MailAndOtherFamilies) {
    // The value is the first 16-bit number of the data, unsigned, so 0xFFFF gives 65535; name and
    // text are supplied by the parser. Family 0x0103 has the low byte of the buddy family and must
    // still be dropped, so all 16 bits have to be compared. Nine bytes are one short of a SNAC
    // header.
    const Incoming cases[] = {
        {"mail 0", Mail(U16(0)), EVT_MAIL_NOTICE, 0, "BWL Mail", "Postchime!"},
        {"mail 3 with more bytes", Mail(Cat({U16(3), Fill(10, 7)})), EVT_MAIL_NOTICE, 3, "BWL Mail", "Postchime!"},
        {"mail 0xFFFF", Mail(U16(0xFFFF)), EVT_MAIL_NOTICE, 65535, "BWL Mail", "Postchime!"},
        {"mail with 1 byte", Mail(Bytes{5}), 0, 0, "", ""},
        {"mail with 0 bytes", Mail(Bytes{}), 0, 0, "", ""},
        {"family 0x18 subtype 6", Snac(0x0018, 0x0006, U16(4)), 0, 0, "", ""},
        {"stored list reply", Snac(0x0013, 0x0006, Fill(40, 1)), 0, 0, "", ""},
        {"family 0x13 subtype 0x0B", Snac(0x0013, 0x000B, Cat({Bytes{3}, Str("bob")})), 0, 0, "", ""},
        {"family 1", Snac(0x0001, 0x0003, Fill(20, 0)), 0, 0, "", ""},
        {"family 0x0103", Snac(0x0103, 0x000B, Cat({Bytes{3}, Str("bob")})), 0, 0, "", ""},
        {"9 bytes", Bytes{0, 3, 0, 0x0B, 0, 0, 0, 0, 0}, 0, 0, "", ""},
        {"empty", Bytes{}, 0, 0, "", ""},
    };
    for (const Incoming &c : cases)
        ExpectParsed(c);
}

TEST(IncomingSnac, TenByteSnacsAreDroppedByEveryHandler) {
    // Pairs of family and subtype that the parser handles. With exactly 10 bytes the header is
    // complete and no data follows, so each handler must check the length before its first read.
    const unsigned kinds[][2] = {{3, 0x0B}, {3, 0x0C}, {4, 7}, {0x18, 7}};
    for (const auto &k : kinds)
        ExpectParsed({"d 0", Snac(k[0], k[1], Bytes{}), 0, 0, "", ""});
}

// --- Reader frame classification -------------------------------------------

TEST(ReaderClassifyFrame, ByChannelAndLength) {
    // A valid SNAC, sent on several channels below. Since the payload would parse, a result other
    // than READER_EVENT must come from the channel.
    const Bytes buddy = Buddy(0x000B, 3, Str("bob"));
    // Channels 4 and 5 are decided without looking at the payload, and on channel 2 the result
    // depends on whether the SNAC parses. Channel 0x102 must be dropped: the classifier compares
    // the whole number and does not cut it to a byte, as the header builder does.
    struct Case {
        const char *what;
        unsigned channel;
        Bytes payload;
        ReaderAction action;
    } cases[] = {
        {"close", 4, Bytes{}, READER_END},
        {"close with payload", 4, buddy, READER_END},
        {"keep-alive", 5, Bytes{}, READER_KEEPALIVE},
        {"keep-alive with payload", 5, buddy, READER_KEEPALIVE},
        {"buddy SNAC", 2, buddy, READER_EVENT},
        {"SNAC of 10 bytes", 2, Snac(3, 0x0B, Bytes{}), READER_DROP},
        {"SNAC of 9 bytes", 2, Bytes(buddy.begin(), buddy.begin() + 9), READER_DROP},
        {"empty channel 2", 2, Bytes{}, READER_DROP},
        {"unknown SNAC", 2, Snac(0x13, 6, Fill(8, 0)), READER_DROP},
        {"channel 1", 1, buddy, READER_DROP},
        {"channel 3", 3, buddy, READER_DROP},
        {"channel 0", 0, buddy, READER_DROP},
        {"channel 255", 255, buddy, READER_DROP},
        {"channel 0x102", 0x102, buddy, READER_DROP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto payload = HeapCopy(c.payload);
        IncomingEvent ev;
        memset(&ev, 0, sizeof ev);
        EXPECT_EQ(ReaderClassifyFrame(c.channel, payload.get(), (int)c.payload.size(), &ev), c.action);
        // The event's contents are checked for this action alone, since the other actions give the
        // caller no event to use.
        if (c.action == READER_EVENT) {
            EXPECT_EQ(ev.kind, EVT_BUDDY_ONLINE);
            EXPECT_STREQ(ev.name, "bob");
        }
    }
}

// --- Truncating copy -------------------------------------------------------

TEST(CopyText, TruncatesAndTerminates) {
    // The size counts the terminator: "hello" fits in 6 bytes, becomes "hell" in 5 and an empty
    // string in 1. A null source is treated as an empty string.
    struct Case {
        const char *src;
        int size;
        std::string expected;
    } cases[] = {
        {"hello", 64, "hello"},
        {"hello", 6, "hello"},
        {"hello", 5, "hell"},
        {"hello", 1, ""},
        {"", 8, ""},
        {NULL, 8, ""},
    };
    for (const Case &c : cases) {
        char dst[64];
        // A fill other than 0 shows whether the terminator was really written and how far the copy
        // went.
        memset(dst, 'Z', sizeof dst);
        CopyText(dst, c.src, c.size);
        EXPECT_EQ(std::string(dst), c.expected) << c.size;
        // For "hello" with size 64 this is dst[6], well inside the allowed size. It must keep its
        // fill, so the rest of the buffer may not be padded with zeros as strncpy would do.
        EXPECT_EQ(dst[c.expected.size() + 1], 'Z');  // nothing written past the terminator
    }
}

}  // namespace
