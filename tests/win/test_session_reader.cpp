// The reader loop end to end: keep-alives, the three ways the loop
// ends (each with exactly one EVT_SIGNED_OFF, posted after both flags are
// clear and the socket field is -1), and the key length rules of the four
// incoming SNACs. The exhaustive tables are the wire helper's native tests.
#include <gtest/gtest.h>
#include <string>

#include "support_oscar_server.h"

namespace {

const unsigned MARKER_COUNT = 4242;

class Reader : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        SignOnAs("Reader");
        ASSERT_TRUE(server.WaitConnectionsEnded(1, 5000));     // the authorization connection
        closed_before = SocketsClosed();
        EventSink::Get().Clear();
    }

    // Sends a mail notice with MARKER_COUNT and waits for it: every frame sent
    // before it has been handled. Returns the events before the marker.
    std::vector<SessionEvent> UpToMarker()
    {
        EventSink &sink = EventSink::Get();
        EXPECT_TRUE(server.SendBos(2, Snac(0x0018, 0x0007, U16(MARKER_COUNT))));
        std::vector<SessionEvent> before;
        DWORD start = GetTickCount();
        for (;;) {
            std::vector<ReceivedEvent> &all = sink.Events();
            for (size_t i = 0; i < all.size(); i++) {
                if (all[i].event.kind == EVT_MAIL_NOTICE && all[i].event.value == (int)MARKER_COUNT) {
                    for (size_t j = 0; j < i; j++)
                        before.push_back(all[j].event);
                    sink.Clear();
                    return before;
                }
            }
            if (GetTickCount() - start > 5000) {
                ADD_FAILURE() << "marker not seen";
                return before;
            }
            sink.Pump(5);
        }
    }

    // After the loop has ended: exactly one EVT_SIGNED_OFF, seen with both
    // flags clear and the field at -1; the BOS socket closed once.
    void ExpectOneSignOff()
    {
        EventSink &sink = EventSink::Get();
        ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_OFF, 5000));
        EXPECT_TRUE(WaitSessionIdle(5000));
        sink.Pump(200);
        EXPECT_EQ(1u, sink.Count(EVT_SIGNED_OFF));
        EXPECT_EQ(1u, sink.Events().size());
        const ReceivedEvent *e = sink.First(EVT_SIGNED_OFF);
        EXPECT_EQ(0, e->running);
        EXPECT_EQ(0, e->signed_on);
        EXPECT_EQ(-1, e->socket);
        EXPECT_EQ(0, e->event.value);
        EXPECT_STREQ("", e->event.name);
        EXPECT_STREQ("Disconnected from Brightwaveline.", e->event.text);
        EXPECT_EQ(closed_before + 1, SocketsClosed());
        EXPECT_TRUE(server.WaitConnectionsEnded(2, 5000));
        EXPECT_EQ(0, Session.running);
        EXPECT_EQ(0, Session.signed_on);
        EXPECT_EQ(-1, Session.socket);
    }
};

TEST_F(Reader, KeepAliveAnsweredByOneEmptyFrame)
{
    unsigned short seq = Session.sequence;
    server.SendBos(5, Bytes());
    server.SendBos(5, Bytes{1, 2, 3});
    std::vector<SessionEvent> events = UpToMarker();
    EXPECT_EQ(0u, events.size());
    // The answers were sent before the marker was read, but the server's
    // thread may record them a moment after the marker reaches us.
    EXPECT_TRUE(server.WaitBosFrames(5, 5000));
    std::vector<RecordedFrame> bos = server.BosFrames();
    ASSERT_EQ(5u, bos.size());
    for (int i = 3; i < 5; i++) {
        EXPECT_EQ(5, bos[i].channel);
        EXPECT_EQ(0u, bos[i].payload.size());
        EXPECT_EQ((unsigned)(unsigned short)(seq + i - 2), bos[i].sequence);
    }
    EXPECT_EQ((unsigned short)(seq + 2), Session.sequence);
    EXPECT_EQ(1, Session.signed_on);
}

TEST_F(Reader, ChannelFourEndsTheSession)
{
    server.SendBos(4, Bytes());
    ExpectOneSignOff();
}

TEST_F(Reader, PayloadOf8193EndsTheSession)
{
    server.SendBos(2, Bytes(8193, 0));
    ExpectOneSignOff();
}

TEST_F(Reader, PayloadOf8192IsHandled)
{
    Bytes snac = BuddySnac(0x000B, 5, BytesOf("Large"));
    snac.resize(8192, 0xEE);
    server.SendBos(2, snac);
    std::vector<SessionEvent> events = UpToMarker();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EVT_BUDDY_ONLINE, events[0].kind);
    EXPECT_STREQ("Large", events[0].name);
}

TEST_F(Reader, ServerHangUpEndsTheSession)
{
    server.HangUpBos();
    ExpectOneSignOff();
}

TEST_F(Reader, WrongStartMarkerEndsTheSession)
{
    server.SendBosRaw(Bytes{0x2B, 2, 0, 1, 0, 0});
    ExpectOneSignOff();
}

TEST_F(Reader, OtherChannelsAndShortSnacsAreDropped)
{
    server.SendBos(1, U32(1));
    server.SendBos(3, Bytes{1, 2});
    server.SendBos(9, Bytes());
    server.SendBos(2, Bytes(9, 0));
    server.SendBos(2, Snac(0x0003, 0x000B, Bytes()));          // exactly 10 bytes
    server.SendBos(2, Snac(0x0003, 0x000A, Cat(Bytes{3}, BytesOf("Bob"))));
    server.SendBos(2, Snac(0x0005, 0x000B, Cat(Bytes{3}, BytesOf("Bob"))));
    EXPECT_EQ(0u, UpToMarker().size());
    EXPECT_EQ(3u, server.BosFrames().size());                  // nothing answered
}

TEST_F(Reader, BuddyNameLengths)
{
    std::string n63(63, 'b'), n64(64, 'c');
    server.SendBos(2, BuddySnac(0x000B, 0, Bytes{0, 0}));                       // L = 0
    server.SendBos(2, BuddySnac(0x000B, 63, BytesOf(n63)));                    // L = 63, d = 64
    server.SendBos(2, BuddySnac(0x000C, 63, BytesOf(n63.substr(0, 62))));      // L = 63, d = 63
    server.SendBos(2, BuddySnac(0x000B, 64, Cat(BytesOf(n64), Bytes(10, 0)))); // L = 64
    server.SendBos(2, BuddySnac(0x000C, 3, Cat(BytesOf("Amy"), Bytes(8, 1))));  // departed
    server.SendBos(2, BuddySnac(0x000B, 1, Bytes{'Z'}));                       // d = 2
    std::vector<SessionEvent> events = UpToMarker();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(EVT_BUDDY_ONLINE, events[0].kind);
    EXPECT_EQ(n63, std::string(events[0].name));
    EXPECT_STREQ("", events[0].text);
    EXPECT_EQ(0, events[0].value);
    EXPECT_EQ(EVT_BUDDY_OFFLINE, events[1].kind);
    EXPECT_STREQ("Amy", events[1].name);
    EXPECT_EQ(EVT_BUDDY_ONLINE, events[2].kind);
    EXPECT_STREQ("Z", events[2].name);
}

TEST_F(Reader, InstantMessages)
{
    std::string long_text(2000, 'x');
    for (size_t i = 0; i < long_text.size(); i++)
        long_text[i] = (char)('a' + i % 26);
    server.SendBos(2, ImSnac("Sender", "hello there"));
    server.SendBos(2, ImSnac("Longtext", long_text));                         // cut at 1023
    server.SendBos(2, ImSnacWithTextValue("Four", U32(0)));                   // TLV of 4: dropped
    server.SendBos(2, ImSnacWithTextValue("Five", Cat(U32(0), Bytes{'!'})));  // TLV of 5: one byte
    std::string n63(63, 's'), n64(64, 't');
    server.SendBos(2, ImSnac(n63, "from 63"));
    server.SendBos(2, ImSnac(n64, "from 64"));                                // dropped
    // Exactly 15 + L bytes of data, no TLVs: dropped.
    Bytes bare = Cat(Cat(Bytes(8, 0), U16(1)), Cat(Bytes{3}, BytesOf("Bob")));
    bare = Cat(bare, Bytes(4, 0));
    server.SendBos(2, Snac(0x0004, 0x0007, bare));
    std::vector<SessionEvent> events = UpToMarker();
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ(EVT_IM_RECEIVED, events[0].kind);
    EXPECT_STREQ("Sender", events[0].name);
    EXPECT_STREQ("hello there", events[0].text);
    EXPECT_EQ(0, events[0].value);
    EXPECT_STREQ("Longtext", events[1].name);
    EXPECT_EQ(long_text.substr(0, 1023), std::string(events[1].text));
    EXPECT_STREQ("Five", events[2].name);
    EXPECT_STREQ("!", events[2].text);
    EXPECT_EQ(n63, std::string(events[3].name));
    EXPECT_STREQ("from 63", events[3].text);
}

TEST_F(Reader, MailNotices)
{
    server.SendBos(2, Snac(0x0018, 0x0007, U16(0)));
    server.SendBos(2, Snac(0x0018, 0x0007, U16(0xFFFF)));
    server.SendBos(2, Snac(0x0018, 0x0007, Bytes{1}));                        // 1 data byte: dropped
    std::vector<SessionEvent> events = UpToMarker();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(EVT_MAIL_NOTICE, events[0].kind);
    EXPECT_EQ(0, events[0].value);
    EXPECT_STREQ("BWL Mail", events[0].name);
    EXPECT_STREQ("Postchime!", events[0].text);
    EXPECT_EQ(65535, events[1].value);
}

TEST_F(Reader, SessionGoesOnAfterDroppedFramesThenSignsOffOnce)
{
    server.SendBos(3, Bytes{1});
    server.SendBos(5, Bytes());
    server.SendBos(2, ImSnac("Bob", "hi"));
    std::vector<SessionEvent> events = UpToMarker();
    ASSERT_EQ(1u, events.size());
    server.SendBos(4, Bytes());
    ExpectOneSignOff();
}

}  // namespace
