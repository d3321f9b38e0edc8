// Sign-on sequence: every failure text from the step that causes
// it, the state afterwards, the BOS address rules with a given port, and the
// events of a successful sign-on.
#include <gtest/gtest.h>
#include <string>

#include "settings.h"
#include "support_oscar_server.h"

namespace {

// Runs sign-ons against a scripted local server and checks how each one ends. A test first sets
// the server's script, because Outcome starts the session at once, and then compares the text
// Outcome returns with the one expected for that step. After a failure the session must be idle
// again, and the growth of SocketsClosed since closed_before shows which connections were opened
// and closed. The server's own counts of frames and connections show how far the client got.
class SignOn : public SessionTest {
protected:

    // Starts a session and waits for its outcome: EVT_ERROR's or
    // EVT_SIGNED_ON's text. Then waits for the thread to end when it failed.
    std::string Outcome(const char *host = "127.0.0.1", int port = -1)
    {
        EventSink &sink = EventSink::Get();
        EXPECT_EQ(0, SessionStart(&Session, host, port < 0 ? server.AuthPort() : port,
                                  "TestUser", "secret"));
        DWORD start = GetTickCount();
        // Events are collected only while the sink is pumped, so this loop pumps in short slices.
        // The unsigned tick difference stays right when GetTickCount wraps.
        while (sink.Count(EVT_ERROR) == 0 && sink.Count(EVT_SIGNED_ON) == 0
               && GetTickCount() - start < 15000)
            sink.Pump(5);
        // Just one event of one kind counts as an outcome; a doubled error or an error together
        // with a sign-on falls through to the last return.
        if (sink.Count(EVT_ERROR) == 1 && sink.Count(EVT_SIGNED_ON) == 0) {
            const ReceivedEvent *e = sink.First(EVT_ERROR);
            EXPECT_EQ(0, e->event.value);
            EXPECT_STREQ("", e->event.name);
            // These values were captured with the event: the session must already be reset when
            // the error is received, not some time later.
            EXPECT_EQ(0, e->signed_on);
            EXPECT_EQ(-1, e->socket);
            // Callers check Session and the closed-socket count next, and both may still change
            // until the thread has ended.
            EXPECT_TRUE(WaitSessionIdle(5000));
            return e->event.text;
        }
        // The session is left running here, so the caller can go on to examine it or stop it.
        if (sink.Count(EVT_SIGNED_ON) == 1 && sink.Count(EVT_ERROR) == 0)
            return sink.First(EVT_SIGNED_ON)->event.text;
        // Reached on a timeout too. The text matches no expected outcome, so the caller's
        // comparison fails.
        return "<no single outcome>";
    }

    // Reads Session without its lock, so call it only once the thread has ended, as after a failed
    // Outcome or a WaitSessionIdle.
    void ExpectIdle()
    {
        EXPECT_EQ(0, Session.running);
        EXPECT_EQ(0, Session.signed_on);
        EXPECT_EQ(-1, Session.socket);
    }
};

const char SIGNED_ON_TEXT[] = "Connected to Brightwaveline!";

TEST_F(SignOn, Step2ConnectFailureNamesDefaultServer)
{
    std::string expected = std::string("Unable to connect to ") + ServiceHost + ":5190";
    EXPECT_EQ(expected, Outcome("127.0.0.1", ClosedPort()));
    ExpectIdle();
    // The socket of the refused connection was closed.
    EXPECT_EQ(closed_before + 1, SocketsClosed());
    // Keep pumping for a moment so that a second, late event would be counted as well.
    EventSink::Get().Pump(100);
    EXPECT_EQ(1u, EventSink::Get().Events().size());
}

TEST_F(SignOn, Step2UnresolvableHost)
{
    std::string expected = std::string("Unable to connect to ") + ServiceHost + ":5190";
    EXPECT_EQ(expected, Outcome("no-such-host.invalid", 5190));
    ExpectIdle();
    // Unlike a refused connection, a failed name lookup leaves no socket to close, so the count
    // stays put.
    EXPECT_EQ(closed_before, SocketsClosed());
}

TEST_F(SignOn, Step3ServerHangsUpBeforeGreeting)
{
    server.script.auth_hangup_before_greeting = true;
    EXPECT_EQ("OSCAR handshake failed.", Outcome());
    ExpectIdle();
    EXPECT_TRUE(server.WaitConnectionsEnded(1, 5000));
    EXPECT_EQ(closed_before + 1, SocketsClosed());
    // The client must not send its login before it has seen a greeting.
    EXPECT_EQ(0u, server.Frames().size());
}

TEST_F(SignOn, Step3GreetingOnWrongChannel)
{
    server.script.auth_greeting_channel = 2;
    EXPECT_EQ("OSCAR handshake failed.", Outcome());
    EXPECT_TRUE(server.WaitConnectionsEnded(1, 5000));
    EXPECT_EQ(0u, server.Frames().size());
}

TEST_F(SignOn, Step5LoginSendFails)
{
    // The server greets, then resets the connection; the test holds the lock
    // so that the login frame goes out only after the reset has arrived. The
    // greeting waits until the lock is held: on a busy machine the client
    // would otherwise answer it before the test takes the lock.
    struct Event {
        // A manual-reset event, initially unset. The destructor closes it even when a failed
        // ASSERT leaves the test early.
        HANDLE handle = CreateEventA(NULL, TRUE, FALSE, NULL);
        ~Event() { if (handle) CloseHandle(handle); }
    } greet;
    ASSERT_TRUE(greet.handle != NULL);
    server.script.auth_greeting_gate = greet.handle;
    server.script.auth_reset_after_greeting = true;
    server.script.auth_reset_delay_ms = 300;
    EventSink &sink = EventSink::Get();
    int started = StartAgainst(server);
    // Results are kept in variables until the lock is released: an ASSERT here would return from
    // the test with the lock still held and block the session thread.
    bool accepted = started == 0 && server.WaitAuthConnections(1, 5000);
    EnterCriticalSection(&Session.lock);
    SetEvent(greet.handle);
    // Read while the lock is held, so the login frame cannot have taken its number yet.
    unsigned short seq = Session.sequence;
    bool reset = accepted && server.WaitConnectionsEnded(1, 5000);
    // The server's end is done at this point; the pause lets the reset reach the client's socket
    // before the login is sent.
    Sleep(100);
    LeaveCriticalSection(&Session.lock);
    ASSERT_EQ(0, started);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(reset);
    ASSERT_TRUE(sink.WaitFor(EVT_ERROR, 5000));
    EXPECT_STREQ("Auth send failed.", sink.First(EVT_ERROR)->event.text);
    EXPECT_TRUE(WaitSessionIdle(5000));
    ExpectIdle();
    // The sequence number of the failed frame is spent.
    EXPECT_EQ((unsigned short)(seq + 1), Session.sequence);
    EXPECT_EQ(closed_before + 1, SocketsClosed());
}

TEST_F(SignOn, Step6ServerHangsUpBeforeReply)
{
    server.script.auth_hangup_before_reply = true;
    EXPECT_EQ("Auth response failed.", Outcome());
    EXPECT_TRUE(server.WaitConnectionsEnded(1, 5000));
    // The login did arrive, which sets this failure apart from a failed send.
    EXPECT_EQ(1u, server.AuthFrames().size());
    EXPECT_EQ(closed_before + 1, SocketsClosed());
}

TEST_F(SignOn, Step6EmptyReply)
{
    server.script.auth_reply_raw = true;
    server.script.auth_reply_payload = Bytes();
    EXPECT_EQ("Auth response failed.", Outcome());
    // Closed at once, whatever the read returned.
    EXPECT_TRUE(server.WaitConnectionsEnded(1, 5000));
}

TEST_F(SignOn, Step7ReplyWithoutAddress)
{
    server.script.reply_has_address = false;
    EXPECT_EQ("Invalid Screen Name or password.", Outcome());
    ExpectIdle();
    // Without an address there is nowhere to go on to, so the sign-on ends as a refused login and
    // BOS is not contacted.
    EXPECT_EQ(0, server.BosConnections());
    EXPECT_TRUE(server.WaitConnectionsEnded(1, 5000));
}

TEST_F(SignOn, Step7ReplyWithoutCookie)
{
    server.script.reply_has_cookie = false;
    EXPECT_EQ("Invalid Screen Name or password.", Outcome());
}

TEST_F(SignOn, Step7ErrorReplyOnAnyChannel)
{
    server.script.auth_reply_raw = true;
    server.script.auth_reply_channel = 4;
    // The reply has neither TLV 0x0005 nor 0x0006. That alone makes it a refusal; the unusual
    // channel must not turn it into a failed response.
    server.script.auth_reply_payload =
        Cat(Tlv(0x0001, BytesOf("TestUser")), Cat(Tlv(0x0004, BytesOf("http://x/")), Tlv(0x0008, U16(5))));
    EXPECT_EQ("Invalid Screen Name or password.", Outcome());
}

TEST_F(SignOn, Step7AddressOfZeroBytes)
{
    server.script.auth_reply_raw = true;
    // The address TLV is present but empty and must count as missing, although a cookie follows
    // it.
    server.script.auth_reply_payload = Cat(Tlv(0x0005, Bytes()), Tlv(0x0006, Bytes{1}));
    EXPECT_EQ("Invalid Screen Name or password.", Outcome());
}

TEST_F(SignOn, Step7AddressOf128Bytes)
{
    std::string port = std::to_string(server.BosPort());
    // Zeros before the port bring the length to 128 without changing the number: a five-digit port
    // gets 113 of them. Only the length can therefore be the reason for the refusal.
    std::string address = "127.0.0.1:" + std::string(128 - 10 - port.size(), '0') + port;
    ASSERT_EQ(128u, address.size());
    server.script.bos_address = address;
    EXPECT_EQ("Invalid Screen Name or password.", Outcome());
    EXPECT_EQ(0, server.BosConnections());
}

TEST_F(SignOn, AddressOf127BytesIsAccepted)
{
    std::string port = std::to_string(server.BosPort());
    // One zero fewer than in the refused case: 127 bytes is the longest address accepted.
    std::string address = "127.0.0.1:" + std::string(127 - 10 - port.size(), '0') + port;
    ASSERT_EQ(127u, address.size());
    server.script.bos_address = address;
    EXPECT_EQ(SIGNED_ON_TEXT, Outcome());
    EXPECT_EQ(1, server.BosConnections());
}

TEST_F(SignOn, ZeroLengthCookieIsAccepted)
{
    server.script.cookie = Bytes();
    EXPECT_EQ(SIGNED_ON_TEXT, Outcome());
    ASSERT_TRUE(server.WaitBosFrames(3, 5000));
    // The U32 1, then TLV 0x0006 with length 0: an empty cookie is still sent as a TLV and not
    // left out.
    EXPECT_EQ(Bytes({0, 0, 0, 1, 0, 6, 0, 0}), server.BosFrames()[0].payload);
}

TEST_F(SignOn, Step9BosRefused)
{
    server.script.bos_address = "127.0.0.1:" + std::to_string(ClosedPort());
    EXPECT_EQ("Unable to connect to BOS server.", Outcome());
    ExpectIdle();
    // Authorization socket and the refused BOS socket.
    EXPECT_EQ(closed_before + 2, SocketsClosed());
}

TEST_F(SignOn, Step9TrailingColonMeansPortZero)
{
    // No digits after the colon read as 0, as atoi does, and there is no fallback to a default
    // port.
    server.script.bos_address = "127.0.0.1:";
    EXPECT_EQ("Unable to connect to BOS server.", Outcome());
    EXPECT_EQ(0, server.BosConnections());
}

TEST_F(SignOn, Step9PortOutsideTheRangeIsNeverWrapped)
{
    // Each port, cut to 16 bits, would name another port; where that one is
    // not 0 a second BOS server listens there, and must never be reached.
    const struct {
        const char *port;
        // The low 16 bits of the number: 70000 - 65536 = 4464, and the largest int, 2147483647,
        // ends in 65535.
        int wrapped;
    } rows[] = {
        {"70000", 4464},
        {"-1", 65535},
        {"65536", 0},
        {"99999999999", 65535},   // read as the largest int
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.port);
        WaitIdleAndClear();
        OscarServer decoy;
        // If the port is 0, taken or cannot be opened, the round runs without a decoy and still
        // checks the text and the socket count.
        bool listening = row.wrapped != 0 && PortIsFree(row.wrapped) && decoy.Start(row.wrapped);
        LONG closed = SocketsClosed();
        server.script.bos_address = std::string("127.0.0.1:") + row.port;
        EXPECT_EQ("Unable to connect to BOS server.", Outcome());
        ExpectIdle();
        // A count of one means the port was rejected before any BOS socket needed closing, so no
        // connection was attempted.
        EXPECT_EQ(closed + 1, SocketsClosed()) << "the authorization socket only";
        if (listening) {
            EXPECT_EQ(0, decoy.BosConnections()) << "port " << row.wrapped << " was reached";
        }
        // Port 65535 occurs in two rows, so it must be free again before the later one.
        decoy.Stop();
    }
    EXPECT_EQ(0, server.BosConnections());
}

TEST_F(SignOn, Step11BosHangsUpBeforeGreeting)
{
    server.script.bos_hangup_before_greeting = true;
    EXPECT_EQ("BOS handshake failed.", Outcome());
    ExpectIdle();
    // Two connections: the authorization one, finished normally, and the BOS one that was hung up.
    EXPECT_TRUE(server.WaitConnectionsEnded(2, 5000));
    EXPECT_EQ(closed_before + 2, SocketsClosed());
    EXPECT_EQ(0u, server.BosFrames().size());
}

TEST_F(SignOn, Step11BosGreetingOnWrongChannel)
{
    server.script.bos_greeting_channel = 5;
    EXPECT_EQ("BOS handshake failed.", Outcome());
    ExpectIdle();
    EXPECT_TRUE(server.WaitConnectionsEnded(2, 5000));
    EXPECT_EQ(closed_before + 2, SocketsClosed());
    // The cookie must not be sent until a greeting on the right channel has come.
    EXPECT_EQ(0u, server.BosFrames().size());
    EventSink::Get().Pump(100);
    EXPECT_EQ(1u, EventSink::Get().Events().size());
}

TEST_F(SignOn, PortAfterColon)
{
    server.script.bos_address = "127.0.0.1:" + std::to_string(server.BosPort());
    EXPECT_EQ(SIGNED_ON_TEXT, Outcome());
    EXPECT_EQ(1, server.BosConnections());
}

TEST_F(SignOn, PortReadLikeAtoi)
{
    // Leading white space and one sign, reading stops at the first non-digit.
    server.script.bos_address = "127.0.0.1: +" + std::to_string(server.BosPort()) + "x99";
    EXPECT_EQ(SIGNED_ON_TEXT, Outcome());
    EXPECT_EQ(1, server.BosConnections());
}

TEST_F(SignOn, SignedOnEventAndState)
{
    EXPECT_EQ(SIGNED_ON_TEXT, Outcome());
    const ReceivedEvent *e = EventSink::Get().First(EVT_SIGNED_ON);
    ASSERT_TRUE(e != NULL);
    EXPECT_EQ(0, e->event.value);
    EXPECT_STREQ("TestUser", e->event.name);
    EXPECT_EQ(1, e->signed_on);
    EXPECT_EQ(1, e->running);
    // The socket is already in place when the event is received, so a handler may use the session
    // at once.
    EXPECT_NE(-1, e->socket);
    EXPECT_STREQ("127.0.0.1", Session.host);
    // The port stays the one passed to SessionStart; moving on to BOS does not replace it.
    EXPECT_EQ(server.AuthPort(), Session.port);
    EXPECT_STREQ("TestUser", Session.screen_name);
    EXPECT_STREQ("secret", Session.password);
    // The authorization connection was closed after the reply.
    EXPECT_TRUE(server.WaitConnectionsEnded(1, 5000));
    EXPECT_EQ(closed_before + 1, SocketsClosed());

    SessionStop(&Session);
    EXPECT_TRUE(EventSink::Get().WaitFor(EVT_SIGNED_OFF, 5000));
    // The second close is the BOS socket, which stayed open until the stop.
    EXPECT_EQ(closed_before + 2, SocketsClosed());
    // screen_name keeps the last sign-on's name.
    EXPECT_STREQ("TestUser", Session.screen_name);
}

TEST_F(SignOn, StartTruncatesParameters)
{
    std::string longname(100, 'u'), longpass(100, 'p'), longhost(200, 'h');
    server.script.auth_hangup_before_greeting = true;
    ASSERT_EQ(0, SessionStart(&Session, longhost.c_str(), 1, longname.c_str(), longpass.c_str()));
    // Checked without waiting: the shortened copies must be in place when SessionStart returns.
    // The limits are 127 bytes for the host and 63 each for name and password, of which the login
    // later sends only 60 password bytes.
    EXPECT_EQ(std::string(127, 'h'), std::string(Session.host));
    EXPECT_EQ(std::string(63, 'u'), std::string(Session.screen_name));
    EXPECT_EQ(std::string(63, 'p'), std::string(Session.password));
    EXPECT_EQ(1, Session.port);
    // The made-up host cannot be resolved; waiting for the error keeps this attempt from running
    // on into the next test.
    EXPECT_TRUE(EventSink::Get().WaitFor(EVT_ERROR, 15000));
}

}  // namespace
