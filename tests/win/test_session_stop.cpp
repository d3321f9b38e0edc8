// SessionStop and SessionStart against a running session thread: a reader
// blocked in its read, a sender blocked on a full socket, a sign-on waiting
// for a silent authorization server (a stop, and a new start, end it at once
// and silently), and a thread left behind by a newer SessionStart (it must
// never post for the new session nor touch its connections).
#include <gtest/gtest.h>
#include <string>

#include "support_oscar_server.h"

namespace {

class Stop : public SessionTest {
protected:
    void TearDown() override
    {
        SessionStop(&Session);
        server.SetReading(true);
        EXPECT_TRUE(WaitSessionIdle(5000));
        EventSink::Get().Pump(50);
        EventSink::Get().Clear();
        server.Stop();
        // Threads left behind end once the server has gone.
        EventSink::Get().Pump(300);
        EventSink::Get().Clear();
        EXPECT_EQ(0, SessionEventsOutstanding());
    }
    void SignOn(const char *name = "Stopper") { SignOnAs(name); }
    static DWORD TimedStop()
    {
        DWORD start = GetTickCount();
        SessionStop(&Session);
        return GetTickCount() - start;
    }
    void ExpectIdleNow()
    {
        EXPECT_EQ(0, Session.running);
        EXPECT_EQ(0, Session.signed_on);
        EXPECT_EQ(-1, Session.socket);
        EXPECT_TRUE(Session.thread == NULL);
    }
};

TEST_F(Stop, WhileReaderBlockedInRead)
{
    SignOn();
    Sleep(100);                          // the reader is blocked in recv
    LONG closed = SocketsClosed();
    DWORD took = TimedStop();
    printf("SessionStop with the reader blocked in recv: %lu ms\n", (unsigned long)took);
    ExpectIdleNow();
    // The server answers the client's FIN with its own; the read fails then.
    EXPECT_LT(took, 1500u);
    EventSink &sink = EventSink::Get();
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_OFF, 5000));
    sink.Pump(200);
    EXPECT_EQ(1u, sink.Count(EVT_SIGNED_OFF));
    const ReceivedEvent *e = sink.First(EVT_SIGNED_OFF);
    EXPECT_EQ(0, e->running);
    EXPECT_EQ(0, e->signed_on);
    EXPECT_EQ(-1, e->socket);
    EXPECT_EQ(closed + 1, SocketsClosed());
    EXPECT_TRUE(server.WaitConnectionsEnded(2, 5000));
}

TEST_F(Stop, WhileReaderBlockedAndServerIgnoresTheEnd)
{
    // Closing the socket wakes the blocked read by itself: the sign-off does
    // not depend on the server answering the client's FIN.
    server.script.ignore_client_end = true;
    SignOn();
    Sleep(100);
    LONG closed = SocketsClosed();
    DWORD took = TimedStop();
    printf("SessionStop, server ignoring the FIN: %lu ms\n", (unsigned long)took);
    EXPECT_LT(took, 1500u);
    ExpectIdleNow();
    EventSink &sink = EventSink::Get();
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_OFF, 1000));
    sink.Pump(200);
    EXPECT_EQ(1u, sink.Count(EVT_SIGNED_OFF));
    EXPECT_EQ(closed + 1, SocketsClosed());
    EXPECT_TRUE(server.WaitConnectionsEnded(2, 5000));     // the client's FIN arrived
}

struct Sender {
    volatile LONG sent = 0;
    volatile LONG result = 0;
    volatile LONG done = 0;
};

DWORD WINAPI SendLoop(LPVOID arg)
{
    Sender *s = (Sender *)arg;
    std::string text(1000, 'f');
    for (int i = 0; i < 100000; i++) {
        int r = SendInstantMessage(&Session, "Flood", text.c_str());
        if (r != 0) {
            s->result = r;
            break;
        }
        InterlockedIncrement(&s->sent);
    }
    InterlockedExchange(&s->done, 1);
    return 0;
}

TEST_F(Stop, ReturnsWhileAnotherThreadsSendIsBlocked)
{
    SignOn();
    server.SetReading(false);
    Sender sender;
    HANDLE h = CreateThread(NULL, 0, SendLoop, &sender, 0, NULL);
    ASSERT_TRUE(h != NULL);
    // Wait until the sender makes no progress: blocked in send, holding the lock.
    LONG last = -1;
    DWORD stalled_since = GetTickCount(), start = GetTickCount();
    while (GetTickCount() - stalled_since < 400 && GetTickCount() - start < 20000) {
        LONG now = sender.sent;
        if (now != last) {
            last = now;
            stalled_since = GetTickCount();
        }
        Sleep(20);
    }
    ASSERT_FALSE(sender.done) << "the sends never blocked";
    EXPECT_GT(sender.sent, 0);

    DWORD took = TimedStop();
    printf("SessionStop with a send blocked (after %ld messages): %lu ms\n", (long)sender.sent,
           (unsigned long)took);
    EXPECT_LE(took, 2200u);
    ExpectIdleNow();

    // Let the server read again: the blocked send finishes or fails, the next
    // request is refused, the reader sees the end and signs off once.
    server.SetReading(true);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 10000));
    CloseHandle(h);
    EXPECT_EQ(-1, sender.result);
    EventSink &sink = EventSink::Get();
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_OFF, 10000));
    sink.Pump(200);
    EXPECT_EQ(1u, sink.Count(EVT_SIGNED_OFF));
    EXPECT_TRUE(WaitSessionIdle(5000));
}

TEST_F(Stop, EndsASignOnWaitingForASilentServerAtOnce)
{
    server.script.auth_silent = true;
    ASSERT_EQ(0, StartAgainst(server, "Waiting", "pw"));
    ASSERT_TRUE(server.WaitAuthConnections(1, 5000));
    Sleep(100);                          // the thread waits for the greeting
    ASSERT_NE(-1, Session.auth_socket);
    DWORD took = TimedStop();
    printf("SessionStop with the sign-on waiting for a greeting: %lu ms\n", (unsigned long)took);
    EXPECT_LT(took, 500u) << "the stop waited for the thread instead of ending it";
    ExpectIdleNow();
    EXPECT_EQ(-1, Session.auth_socket);
    EXPECT_TRUE(server.WaitConnectionsEnded(1, 1000)) << "the server saw the connection end";
    EXPECT_EQ(closed_before + 1, SocketsClosed());
    EventSink::Get().Pump(300);
    EXPECT_EQ(0u, EventSink::Get().Events().size()) << "a stopped sign-on reports nothing";
    EXPECT_EQ(0u, server.Frames().size());
}

TEST_F(Stop, NewStartEndsASignOnWaitingForASilentServer)
{
    EventSink &sink = EventSink::Get();
    server.script.auth_silent = true;
    ASSERT_EQ(0, StartAgainst(server, "First", "pw"));
    ASSERT_TRUE(server.WaitAuthConnections(1, 5000));
    Sleep(100);
    server.script.auth_silent = false;
    DWORD start = GetTickCount();
    ASSERT_EQ(0, StartAgainst(server, "Second", "pw"));
    DWORD took = GetTickCount() - start;
    EXPECT_LT(took, 500u) << "SessionStart waited for the earlier thread instead of ending it";
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_ON, 10000));
    ASSERT_TRUE(server.WaitConnectionsEnded(2, 5000));     // both authorization connections
    sink.Pump(300);
    ASSERT_EQ(1u, sink.Events().size()) << "the first attempt reports nothing";
    EXPECT_STREQ("Second", sink.Events()[0].event.name);
    std::vector<RecordedFrame> auth = server.AuthFrames();
    ASSERT_EQ(1u, auth.size());
    EXPECT_EQ(2, auth[0].connection);
    EXPECT_EQ(closed_before + 2, SocketsClosed());         // both authorization sockets
}

TEST_F(Stop, StaleThreadNeverTouchesTheNewSession)
{
    // A stop ends a sign-on that waits for a server at once; a thread is left
    // behind only while it cannot run at all. Here it waits for the session
    // lock, which the test holds from before the greeting until a new session
    // has started; it then wants to send its login.
    EventSink &sink = EventSink::Get();
    server.script.auth_greeting_delay_ms = 300;
    ASSERT_EQ(0, StartAgainst(server, "First", "pw"));
    ASSERT_TRUE(server.WaitAuthConnections(1, 5000));
    EnterCriticalSection(&Session.lock);
    Sleep(800);                          // the greeting has come; the login waits for the lock
    DWORD took = TimedStop();
    EXPECT_GE(took, 1400u);
    EXPECT_LE(took, 2200u);
    server.script.auth_greeting_delay_ms = 0;
    ASSERT_EQ(0, StartAgainst(server, "Second", "pw"));
    LeaveCriticalSection(&Session.lock);
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_ON, 10000));
    ASSERT_TRUE(server.WaitBosFrames(3, 5000));
    LONG sock = Session.socket;
    ASSERT_NE(-1, sock);

    // The stale thread finds itself left behind: it sends nothing, closes
    // nothing (the stop closed its connection) and posts nothing.
    ASSERT_TRUE(server.WaitConnectionsEnded(2, 5000));     // both authorization connections
    sink.Pump(300);
    ASSERT_EQ(1u, sink.Events().size());
    EXPECT_EQ(EVT_SIGNED_ON, sink.Events()[0].event.kind);
    EXPECT_STREQ("Second", sink.Events()[0].event.name);
    EXPECT_EQ(sock, Session.socket);
    EXPECT_EQ(1, Session.signed_on);
    EXPECT_EQ(1, Session.running);
    std::vector<RecordedFrame> auth = server.AuthFrames();
    ASSERT_EQ(1u, auth.size());                            // the second thread's login only
    EXPECT_EQ(2, auth[0].connection);
    EXPECT_EQ(1, server.BosConnections());
    EXPECT_EQ(closed_before + 2, SocketsClosed());         // both authorization sockets

    // The new session works and ends with one EVT_SIGNED_OFF.
    EXPECT_EQ(0, SendInstantMessage(&Session, "Bob", "still mine"));
    EXPECT_TRUE(server.WaitBosFrames(4, 5000));
    SessionStop(&Session);
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_OFF, 5000));
    sink.Pump(200);
    EXPECT_EQ(2u, sink.Events().size());
    EXPECT_EQ(closed_before + 3, SocketsClosed());
}

TEST_F(Stop, StaleThreadWithTheReplyNeverConnectsToBos)
{
    // The thread has read the reply and waits for the lock to close its
    // authorization connection when the stop gives up and a new session starts.
    EventSink &sink = EventSink::Get();
    server.script.auth_reply_delay_ms = 300;
    ASSERT_EQ(0, StartAgainst(server, "First", "pw"));
    ASSERT_TRUE(server.WaitAuthFrames(1, 5000));           // its login arrived
    EnterCriticalSection(&Session.lock);
    Sleep(800);
    EXPECT_GE(TimedStop(), 1400u);
    server.script.auth_reply_delay_ms = 0;
    ASSERT_EQ(0, StartAgainst(server, "Second", "pw"));
    LeaveCriticalSection(&Session.lock);
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_ON, 10000));
    LONG sock = Session.socket;
    ASSERT_TRUE(server.WaitConnectionsEnded(2, 5000));
    sink.Pump(300);
    EXPECT_EQ(1u, sink.Events().size());
    EXPECT_EQ(1, server.BosConnections());
    EXPECT_EQ(sock, Session.socket);
    EXPECT_EQ(1, Session.signed_on);
    EXPECT_EQ(closed_before + 2, SocketsClosed());         // both authorization sockets
}

TEST_F(Stop, StoppedSignOnThatFailsPostsNothing)
{
    EventSink &sink = EventSink::Get();
    // The first thread's greeting would come late and on the wrong channel;
    // the stop ends it first, and no failure is reported into the new session.
    server.script.auth_greeting_delay_ms = 2000;
    server.script.auth_greeting_channel = 3;
    ASSERT_EQ(0, StartAgainst(server, "First", "pw"));
    ASSERT_TRUE(server.WaitAuthConnections(1, 5000));
    TimedStop();
    server.script.auth_greeting_delay_ms = 0;
    server.script.auth_greeting_channel = 1;
    SignOn("Second");
    ASSERT_TRUE(server.WaitConnectionsEnded(2, 5000));
    sink.Pump(300);
    EXPECT_EQ(1u, sink.Events().size());
    EXPECT_EQ(0u, sink.Count(EVT_ERROR));
    EXPECT_EQ(1, Session.signed_on);
}

TEST_F(Stop, StartWhileSignedOnStopsFirst)
{
    EventSink &sink = EventSink::Get();
    SignOn("One");
    sink.Clear();
    ASSERT_EQ(0, StartAgainst(server, "Two", "pw"));
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_ON, 10000));
    sink.Pump(100);
    ASSERT_EQ(2u, sink.Events().size());
    EXPECT_EQ(EVT_SIGNED_OFF, sink.Events()[0].event.kind);
    EXPECT_EQ(EVT_SIGNED_ON, sink.Events()[1].event.kind);
    EXPECT_STREQ("Two", sink.Events()[1].event.name);
    EXPECT_EQ(1, Session.signed_on);
    EXPECT_EQ(2, server.BosConnections());
}

TEST_F(Stop, StopWhenIdleDoesNothing)
{
    LONG closed = SocketsClosed();
    DWORD took = TimedStop();
    EXPECT_LT(took, 100u);
    ExpectIdleNow();
    EXPECT_EQ(closed, SocketsClosed());
    EventSink::Get().Pump(50);
    EXPECT_EQ(0u, EventSink::Get().Events().size());
}

}  // namespace
