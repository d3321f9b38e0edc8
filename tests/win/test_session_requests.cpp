// Outgoing requests: the bytes of an instant message and a buddy
// addition on the wire, request ids 200 and 201, and every -1 case with
// nothing sent and the sequence counter untouched.
#include <gtest/gtest.h>
#include <string>

#include "support_oscar_server.h"

namespace {

// Calls SendInstantMessage and AddBuddy from the test thread and compares the result with the
// frames the local server recorded. Signing on leaves three BOS frames there, so a test's own
// frames start at index 3, and with seq read after sign-on, frame i carries seq + i - 2. Refusals
// are judged by the return value, the sequence counter and an unchanged frame count.
class Requests : public SessionTest {
protected:
    void SignOn() { SignOnAs("Requester"); }
    // Expects -1 with nothing written and the counter unchanged.
    void ExpectRefused(int result, size_t frames_before, unsigned short seq_before)
    {
        EXPECT_EQ(-1, result);
        EXPECT_EQ(seq_before, Session.sequence);
        // Gives the server's thread time to record a frame sent by mistake; without the wait the
        // count could be read too early and still match.
        Sleep(50);
        EXPECT_EQ(frames_before, server.BosFrames().size());
    }
};

TEST_F(Requests, RefusedWhenNotSignedOn)
{
    unsigned short seq = Session.sequence;
    EXPECT_EQ(-1, SendInstantMessage(&Session, "Bob", "hi"));
    EXPECT_EQ(-1, AddBuddy(&Session, "Bob"));
    EXPECT_EQ(seq, Session.sequence);
}

TEST_F(Requests, InstantMessageBytes)
{
    SignOn();
    unsigned short seq = Session.sequence;
    ASSERT_EQ(0, SendInstantMessage(&Session, "Bob", "hi"));
    ASSERT_EQ(0, SendInstantMessage(&Session, "Bob", "hi"));
    ASSERT_TRUE(server.WaitBosFrames(5, 5000));
    std::vector<RecordedFrame> bos = server.BosFrames();
    // Ten header bytes end in the id 0xC8, which is 200. Then come 8 cookie bytes, the channel,
    // the name length and the name. The TLV length 0x0F is 5 + 4 + 4 + 2 = 15, and the inner
    // length 6 is 4 bytes plus the 2 of "hi".
    Bytes expected = {0x00, 0x04, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC8,
                      0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x03, 'B', 'o', 'b',
                      0x00, 0x02, 0x00, 0x0F, 0x05, 0x01, 0x00, 0x01, 0x01,
                      0x01, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 'h', 'i'};
    ASSERT_EQ(10u + 33u, expected.size());
    for (int i = 3; i < 5; i++) {
        EXPECT_EQ(2, bos[i].channel);
        // Gives seq + 1 and seq + 2. The cast makes the expected number wrap from 65535 to 0, as a
        // 16-bit counter does.
        EXPECT_EQ((unsigned)(unsigned short)(seq + i - 2), bos[i].sequence);
        EXPECT_EQ(expected, bos[i].payload);    // same zero cookie, same id 200
    }
}

TEST_F(Requests, AddBuddyBytes)
{
    SignOn();
    unsigned short seq = Session.sequence;
    ASSERT_EQ(0, AddBuddy(&Session, "A n"));
    ASSERT_EQ(0, AddBuddy(&Session, "A n"));
    ASSERT_TRUE(server.WaitBosFrames(5, 5000));
    std::vector<RecordedFrame> bos = server.BosFrames();
    // The id 0xC9 is 201, and the length byte 3 counts the space, which is sent as it stands.
    Bytes expected = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC9, 0x03, 'A', ' ', 'n'};
    for (int i = 3; i < 5; i++) {
        EXPECT_EQ(2, bos[i].channel);
        EXPECT_EQ((unsigned)(unsigned short)(seq + i - 2), bos[i].sequence);
        EXPECT_EQ(expected, bos[i].payload);
    }
}

TEST_F(Requests, LengthLimits)
{
    SignOn();
    // 48 and 1000 are the longest name and text accepted; the other two strings are one character
    // over.
    std::string r48(48, 'r'), r49(49, 'r'), t1000(1000, 't'), t1001(1001, 't');
    unsigned short seq = Session.sequence;
    size_t frames = server.BosFrames().size();
    ExpectRefused(SendInstantMessage(&Session, r49.c_str(), "x"), frames, seq);
    ExpectRefused(SendInstantMessage(&Session, "", "x"), frames, seq);
    ExpectRefused(SendInstantMessage(&Session, "Bob", ""), frames, seq);
    ExpectRefused(SendInstantMessage(&Session, "Bob", t1001.c_str()), frames, seq);
    ExpectRefused(AddBuddy(&Session, r49.c_str()), frames, seq);
    ExpectRefused(AddBuddy(&Session, ""), frames, seq);

    ASSERT_EQ(0, SendInstantMessage(&Session, r48.c_str(), t1000.c_str()));
    ASSERT_EQ(0, AddBuddy(&Session, r48.c_str()));
    ASSERT_TRUE(server.WaitBosFrames(frames + 2, 5000));
    std::vector<RecordedFrame> bos = server.BosFrames();
    // 28 is the fixed part around name and text, so the payload is 1086 bytes. For the buddy, 49
    // is the length byte plus 48 characters.
    EXPECT_EQ(10u + 48 + 1000 + 28, bos[frames].payload.size());
    EXPECT_EQ(10u + 49, bos[frames + 1].payload.size());
    // The text ends the SNAC, unchanged.
    EXPECT_EQ(BytesOf(t1000), Bytes(bos[frames].payload.end() - 1000, bos[frames].payload.end()));
}

TEST_F(Requests, RefusedWithoutSocketOrFlag)
{
    SignOn();
    unsigned short seq = Session.sequence;
    size_t frames = server.BosFrames().size();

    // signed_on set, socket -1 (the lock keeps the session thread out meanwhile).
    EnterCriticalSection(&Session.lock);
    LONG sock = Session.socket;
    Session.socket = -1;
    int im = SendInstantMessage(&Session, "Bob", "hi");
    int add = AddBuddy(&Session, "Bob");
    // Restored before the lock is released, so the session thread does not find -1 in a live
    // session.
    Session.socket = sock;
    LeaveCriticalSection(&Session.lock);
    // Checked outside the lock, because ExpectRefused sleeps and would hold up the session thread.
    ExpectRefused(im, frames, seq);
    ExpectRefused(add, frames, seq);

    // A socket, signed_on clear.
    EnterCriticalSection(&Session.lock);
    Session.signed_on = 0;
    im = SendInstantMessage(&Session, "Bob", "hi");
    add = AddBuddy(&Session, "Bob");
    Session.signed_on = 1;
    LeaveCriticalSection(&Session.lock);
    ExpectRefused(im, frames, seq);
    ExpectRefused(add, frames, seq);

    // Shows that the refusals came from the changed fields and left the session usable.
    EXPECT_EQ(0, SendInstantMessage(&Session, "Bob", "still works"));
}

TEST_F(Requests, RefusedAfterSignOff)
{
    SignOn();
    server.SendBos(4, Bytes());
    // The event is posted after the flags and socket are cleared, so once it arrives the calls
    // below must be refused.
    ASSERT_TRUE(EventSink::Get().WaitFor(EVT_SIGNED_OFF, 5000));
    unsigned short seq = Session.sequence;
    EXPECT_EQ(-1, SendInstantMessage(&Session, "Bob", "hi"));
    EXPECT_EQ(-1, AddBuddy(&Session, "Bob"));
    EXPECT_EQ(seq, Session.sequence);
}

TEST_F(Requests, SendsInterleaveWithKeepAlivesInOrder)
{
    SignOn();
    unsigned short seq = Session.sequence;
    for (int i = 0; i < 20; i++) {
        server.SendBos(5, Bytes());
        // The session thread answers keep-alives while this thread sends, and both draw on the
        // same sequence counter.
        ASSERT_EQ(0, SendInstantMessage(&Session, "Bob", "ping"));
    }
    ASSERT_TRUE(server.WaitBosFrames(3 + 40, 5000));
    std::vector<RecordedFrame> bos = server.BosFrames();
    int keepalives = 0, messages = 0;
    for (size_t i = 3; i < bos.size(); i++) {
        // Numbers must rise in wire order, so taking a number and writing its frame have to be one
        // step under the lock. How the two kinds interleave is left open, and they are merely
        // counted.
        EXPECT_EQ((unsigned)(unsigned short)(seq + i - 2), bos[i].sequence);
        if (bos[i].channel == 5) {
            keepalives++;
            EXPECT_EQ(0u, bos[i].payload.size());
        } else {
            messages++;
            EXPECT_EQ(2, bos[i].channel);
            EXPECT_EQ(10u + 3 + 4 + 28, bos[i].payload.size());
        }
    }
    EXPECT_EQ(20, keepalives);
    EXPECT_EQ(20, messages);
}

}  // namespace
