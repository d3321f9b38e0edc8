// Many sign-on and sign-off cycles with the server hanging up at the same
// moment as SessionStop: every connection is closed exactly once, the server
// sees each one end, each signed-on connection gives exactly one
// EVT_SIGNED_OFF, and no event record is left behind.
#include <gtest/gtest.h>
#include <string>

#include "support_oscar_server.h"

namespace {

const int CYCLES = 200;

struct Racer {
    OscarServer *server;
    HANDLE go;
    HANDLE done;
    volatile LONG quit;
    volatile LONG spin;
};

DWORD WINAPI RacerThread(LPVOID arg)
{
    Racer *r = (Racer *)arg;
    for (;;) {
        WaitForSingleObject(r->go, INFINITE);
        if (r->quit)
            return 0;
        for (volatile LONG i = 0; i < r->spin; i++)
            ;
        r->server->HangUpBos();
        SetEvent(r->done);
    }
}

TEST(SessionStress, SignOnAndOffWhileTheServerHangsUp)
{
    EventSink &sink = EventSink::Get();
    ASSERT_TRUE(WaitSessionIdle(5000));
    sink.Clear();
    OscarServer server;
    ASSERT_TRUE(server.Start());
    LONG closed_before = SocketsClosed();

    Racer racer;
    racer.server = &server;
    racer.go = CreateEventA(NULL, FALSE, FALSE, NULL);
    racer.done = CreateEventA(NULL, FALSE, FALSE, NULL);
    racer.quit = 0;
    racer.spin = 0;
    HANDLE thread = CreateThread(NULL, 0, RacerThread, &racer, 0, NULL);
    ASSERT_TRUE(thread != NULL);

    int bad_snapshots = 0;
    DWORD start = GetTickCount();
    for (int cycle = 0; cycle < CYCLES; cycle++) {
        size_t offs_before = sink.Count(EVT_SIGNED_OFF);
        ASSERT_EQ(0, StartAgainst(server, "Stress", "pw")) << cycle;
        ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_ON, 10000)) << cycle;
        if (cycle % 3 == 1)
            server.SendBos(5, Bytes());                     // the reader may be answering
        if (cycle % 4 == 2)
            SendInstantMessage(&Session, "Bob", "racing");  // may fail: the race decides
        racer.spin = (cycle * 7919) % 20000;
        if (cycle % 2 == 0) {
            SetEvent(racer.go);
            SessionStop(&Session);
        } else {
            SessionStop(&Session);
            SetEvent(racer.go);
        }
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(racer.done, 5000)) << cycle;
        DWORD wait_start = GetTickCount();
        while (sink.Count(EVT_SIGNED_OFF) == offs_before && GetTickCount() - wait_start < 5000)
            sink.Pump(2);
        ASSERT_EQ(offs_before + 1, sink.Count(EVT_SIGNED_OFF)) << cycle;
        const ReceivedEvent &off = sink.Events().back();
        if (off.event.kind != EVT_SIGNED_OFF || off.running || off.signed_on || off.socket != -1)
            bad_snapshots++;
        // Keep the collected list short; count what matters as we go.
        size_t ons = sink.Count(EVT_SIGNED_ON), errors = sink.Count(EVT_ERROR);
        ASSERT_EQ(1u, ons) << cycle;
        ASSERT_EQ(0u, errors) << cycle;
        sink.Clear();
    }
    DWORD took = GetTickCount() - start;

    racer.quit = 1;
    SetEvent(racer.go);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    CloseHandle(racer.go);
    CloseHandle(racer.done);

    ASSERT_TRUE(WaitSessionIdle(5000));
    sink.Pump(200);
    EXPECT_EQ(0u, sink.Events().size());                  // no late or doubled events
    EXPECT_EQ(0, bad_snapshots);
    EXPECT_EQ(CYCLES, server.AuthConnections());
    EXPECT_EQ(CYCLES, server.BosConnections());
    EXPECT_TRUE(server.WaitConnectionsEnded(2 * CYCLES, 10000)) << server.ConnectionsEnded();
    // Every authorization and BOS socket closed exactly once.
    EXPECT_EQ(closed_before + 2 * CYCLES, SocketsClosed());
    EXPECT_EQ(0, SessionEventsOutstanding());
    server.Stop();
    printf("%d cycles in %lu ms\n", CYCLES, (unsigned long)took);
}

}  // namespace
