// The frames of sign-on, byte for byte, and the process-wide sequence counter:
// a fresh process's first sign-on carries 1 to 4, the next one continues.
// This program's first test must be the first to send a frame.
#include <gtest/gtest.h>
#include <string>

#include "support_oscar_server.h"

namespace {

// Drives real sign-ons against a local scripted server and compares the recorded frames with
// payloads built here. SignOnAndCheck does one full cycle: it starts the session, checks one login
// frame and three BOS frames, then stops it. The sequence counter lives in the global Session and
// carries over from one test to the next, so a test either sets it, reads it first, or relies on
// being the first to run.
const char CLIENT_ID[] = "Brightwaveline 5.0 for Windows";

// Steps of 7 modulo 90 give 63 different printable characters (33 to 122), so a password cut or
// shifted by one place cannot compare equal.
std::string Password63()
{
    std::string p;
    for (int i = 0; i < 63; i++)
        p.push_back((char)(33 + (i * 7) % 90));
    return p;
}

Bytes LoginPayload(const std::string &name, const std::string &password)
{
    return Cat(Cat(Cat(U32(1), Tlv(0x0001, BytesOf(name))), Tlv(0x0002, Roast(password))),
               Tlv(0x0003, BytesOf(CLIENT_ID)));
}

// Signs on, checks the four frames and their sequence numbers, signs off.
void SignOnAndCheck(OscarServer &server, const std::string &name, const std::string &password,
                    unsigned first_sequence)
{
    EventSink &sink = EventSink::Get();
    ASSERT_TRUE(WaitSessionIdle(5000));
    sink.Clear();
    // The server's records pile up within a test, so the new frames are found by their offset from
    // these counts.
    size_t auth_before = server.AuthFrames().size(), bos_before = server.BosFrames().size();
    ASSERT_EQ(0, SessionStart(&Session, "127.0.0.1", server.AuthPort(), name.c_str(), password.c_str()));
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_ON, 10000));
    // The signed-on event can arrive before the server has recorded the last frames, so wait for
    // them too.
    ASSERT_TRUE(server.WaitBosFrames(bos_before + 3, 5000));

    std::vector<RecordedFrame> auth = server.AuthFrames(), bos = server.BosFrames();
    ASSERT_EQ(auth_before + 1, auth.size());
    ASSERT_EQ(bos_before + 3, bos.size());
    const RecordedFrame &login = auth[auth_before];
    EXPECT_EQ(1, login.channel);
    EXPECT_EQ(first_sequence & 0xFFFF, login.sequence);
    EXPECT_EQ(LoginPayload(name, password.substr(0, 60)), login.payload);
    // 46 is 4 for the leading U32, 12 for three TLV headers and 30 for CLIENT_ID. With a 63-byte
    // name and a 63-byte password the total is 46 + 63 + 60 = 169.
    EXPECT_EQ(46 + name.size() + std::min<size_t>(password.size(), 60), login.payload.size());

    const RecordedFrame &cookie = bos[bos_before];
    EXPECT_EQ(1, cookie.channel);
    EXPECT_EQ((first_sequence + 1) & 0xFFFF, cookie.sequence);
    EXPECT_EQ(Cat(U32(1), Tlv(0x0006, server.script.cookie)), cookie.payload);

    const RecordedFrame &list = bos[bos_before + 1];
    EXPECT_EQ(2, list.channel);
    // The mask gives the 16-bit wrap: from a first number of 65534 the four frames carry 65534,
    // 65535, 0 and 1.
    EXPECT_EQ((first_sequence + 2) & 0xFFFF, list.sequence);
    EXPECT_EQ(Bytes({0x00, 0x13, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A}), list.payload);

    const RecordedFrame &ready = bos[bos_before + 2];
    EXPECT_EQ(2, ready.channel);
    EXPECT_EQ((first_sequence + 3) & 0xFFFF, ready.sequence);
    EXPECT_EQ(Bytes({0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B}), ready.payload);

    SessionStop(&Session);
    EXPECT_TRUE(sink.WaitFor(EVT_SIGNED_OFF, 5000));
    EXPECT_TRUE(WaitSessionIdle(5000));
}

class Sequence : public SessionTest {};

TEST_F(Sequence, FreshProcessCountsFromOneAndContinues)
{
    // Right after SessionInit.
    EXPECT_EQ(0, Session.sequence);
    EXPECT_EQ(-1, Session.socket);
    EXPECT_EQ(0, Session.running);
    EXPECT_EQ(0, Session.signed_on);
    EXPECT_TRUE(Session.thread == NULL);
    EXPECT_EQ(EventSink::Get().Window(), Session.notify_window);
    EXPECT_STREQ("", Session.host);
    EXPECT_STREQ("", Session.screen_name);
    EXPECT_STREQ("", Session.password);

    // A 63-byte screen name and a 63-byte password: its first 60 bytes go out roasted.
    std::string name(63, 'N');
    SignOnAndCheck(server, name, Password63(), 1);
    // The next sign-on goes on from 5.
    SignOnAndCheck(server, "Second", "pw", 5);
}

TEST_F(Sequence, WrapsFrom65535ToZero)
{
    EnterCriticalSection(&Session.lock);
    // The counter holds the last number used, so the next frame carries 65534.
    Session.sequence = 65533;
    LeaveCriticalSection(&Session.lock);
    SignOnAndCheck(server, "Wrapper", "", 65534);
    EXPECT_EQ(1, Session.sequence);
}

TEST_F(Sequence, LongestCookieFillingTheReply)
{
    std::string address = "127.0.0.1:" + std::to_string(server.BosPort());
    // TLV 0x0005 and TLV 0x0006 fill the 8192-byte reply exactly.
    size_t cookie_len = 8192 - 4 - address.size() - 4;
    // With a five-digit port the address has 15 bytes and the cookie 8169. The byte pattern
    // repeats only after 256 bytes, so a misplaced copy shows up.
    Bytes cookie(cookie_len);
    for (size_t i = 0; i < cookie_len; i++)
        cookie[i] = (uint8_t)(i * 31 + 7);
    server.script.cookie = cookie;
    server.script.bos_address = address;
    // Earlier tests have moved the counter, so the expected start is read and not fixed.
    unsigned next = (unsigned)Session.sequence + 1;
    SignOnAndCheck(server, "Cookie", "monster", next);
}

TEST_F(Sequence, ReplyOf8193BytesIsRefused)
{
    std::string address = "127.0.0.1:" + std::to_string(server.BosPort());
    // One cookie byte more than the longest that fits makes the reply 8193 bytes, which must fail
    // as a bad response and not as a bad password.
    server.script.cookie = Bytes(8192 - 4 - address.size() - 4 + 1, 0x55);
    server.script.bos_address = address;
    EventSink &sink = EventSink::Get();
    sink.Clear();
    ASSERT_EQ(0, StartAgainst(server));
    ASSERT_TRUE(sink.WaitFor(EVT_ERROR, 10000));
    EXPECT_STREQ("Auth response failed.", sink.First(EVT_ERROR)->event.text);
}

}  // namespace
