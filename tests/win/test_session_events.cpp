// Session events: PostSessionEvent's copies, truncation, null
// arguments, a null or destroyed window, and the count of outstanding records;
// and a session's posts refused as by a full message queue: the events that
// say what the session has become are posted again, for a bounded time.
#include <gtest/gtest.h>
#include <string>

#include "support_oscar_server.h"

namespace {

// Follows session events from the poster to a receiver, as heap records carried in a window
// message. The first tests post to a message-only window on their own thread, where Proc copies a
// record into Got and frees it once PumpAll dispatches the message. The later ones run a whole
// session against the local server with SessionPostMessage pointed at RefusingPost, which turns
// down a chosen number of posts of one kind and counts them in Refuse. Got and Refuse are shared
// by the tests, so a test sets them up before reading them.
struct Received {
    int count = 0;
    SessionEvent last;
};
Received Got;

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_SESSION_EVENT) {
        SessionEvent *ev = (SessionEvent *)lp;
        EXPECT_EQ(0u, (unsigned)wp);
        if (ev != NULL) {
            Got.count++;
            // The copy must come before the free. The name and text are arrays inside the record,
            // so Got.last stays readable afterwards.
            Got.last = *ev;
            FreeSessionEvent(ev);
        }
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

HWND MakeWindow()
{
    static bool registered = false;
    // A class name can be registered once per process, and several tests make windows, hence the
    // static flag.
    if (!registered) {
        WNDCLASSA wc;
        ZeroMemory(&wc, sizeof wc);
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.lpszClassName = "BwlTestEvents";
        RegisterClassA(&wc);
        registered = true;
    }
    return CreateWindowExA(0, "BwlTestEvents", "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                           GetModuleHandleA(NULL), NULL);
}

void PumpAll()
{
    MSG m;
    // Takes what is already queued for this thread and returns when the queue is empty, so a post
    // must come before the call.
    while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE))
        DispatchMessageA(&m);
}

TEST(SessionEvents, MessageNumber)
{
    EXPECT_EQ(0x800A, (int)WM_SESSION_EVENT);
    EXPECT_EQ(4 + 4 + 64 + 1024, (int)sizeof(SessionEvent));
}

TEST(SessionEvents, CopiesAndTruncates)
{
    HWND w = MakeWindow();
    ASSERT_TRUE(w != NULL);
    LONG before = SessionEventsOutstanding();
    Got = Received();
    // One character too long for each field: 64 and 1024 bytes hold 63 and 1023 characters plus
    // the terminator.
    std::string name64(64, 'n'), text1024(1024, 't');
    PostSessionEvent(w, EVT_IM_RECEIVED, 0, name64.c_str(), text1024.c_str());
    // Checked before pumping, because the record counts as outstanding until Proc frees it.
    EXPECT_EQ(before + 1, SessionEventsOutstanding());
    PumpAll();
    ASSERT_EQ(1, Got.count);
    EXPECT_EQ(EVT_IM_RECEIVED, Got.last.kind);
    EXPECT_EQ(std::string(63, 'n'), std::string(Got.last.name));
    EXPECT_EQ(std::string(1023, 't'), std::string(Got.last.text));
    EXPECT_EQ(before, SessionEventsOutstanding());

    std::string name63(63, 'a'), text1023(1023, 'b');
    PostSessionEvent(w, EVT_BUDDY_ONLINE, 0, name63.c_str(), text1023.c_str());
    PumpAll();
    EXPECT_EQ(name63, std::string(Got.last.name));
    EXPECT_EQ(text1023, std::string(Got.last.text));
    DestroyWindow(w);
}

TEST(SessionEvents, NullStringsReadEmptyAndRecordIsZeroFilled)
{
    HWND w = MakeWindow();
    Got = Received();
    PostSessionEvent(w, EVT_MAIL_NOTICE, 0, NULL, NULL);
    PumpAll();
    ASSERT_EQ(1, Got.count);
    EXPECT_EQ(EVT_MAIL_NOTICE, Got.last.kind);
    EXPECT_EQ(0, Got.last.value);
    // Reads the whole array, since an empty string alone would not show leftover heap bytes behind
    // its terminator.
    for (int i = 0; i < SCREEN_NAME_SIZE; i++)
        EXPECT_EQ(0, Got.last.name[i]);
    for (int i = 0; i < EVENT_TEXT_SIZE; i++)
        EXPECT_EQ(0, Got.last.text[i]);

    PostSessionEvent(w, EVT_MAIL_NOTICE, 65535, "BWL Mail", "hi");
    PumpAll();
    EXPECT_EQ(65535, Got.last.value);
    EXPECT_STREQ("BWL Mail", Got.last.name);
    EXPECT_EQ(0, Got.last.name[9]);     // bytes behind the terminator are zero
    EXPECT_EQ(0, Got.last.text[3]);
    DestroyWindow(w);
}

TEST(SessionEvents, NullWindowAllocatesNothing)
{
    LONG before = SessionEventsOutstanding();
    PostSessionEvent(NULL, EVT_ERROR, 0, "x", "y");
    EXPECT_EQ(before, SessionEventsOutstanding());
}

TEST(SessionEvents, DestroyedWindowFreesAtOnce)
{
    HWND w = MakeWindow();
    DestroyWindow(w);
    LONG before = SessionEventsOutstanding();
    // The handle no longer names a window, so the post fails and no receiver will free the record.
    // The poster has to do it before returning.
    PostSessionEvent(w, EVT_ERROR, 0, "x", "y");
    EXPECT_EQ(before, SessionEventsOutstanding());
}

TEST(SessionEvents, OrderIsKept)
{
    HWND w = MakeWindow();
    std::vector<int> kinds;
    // The value is ten times the kind, so a record whose fields were mixed up with another's would
    // show.
    for (int k = 1; k <= 7; k++)
        PostSessionEvent(w, k, k * 10, "n", "t");
    MSG m;
    // Messages are taken off the queue without being dispatched, so Proc does not run and this
    // loop has to free the records itself.
    while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
        if (m.message == WM_SESSION_EVENT) {
            SessionEvent *ev = (SessionEvent *)m.lParam;
            kinds.push_back(ev->kind);
            EXPECT_EQ(ev->kind * 10, ev->value);
            FreeSessionEvent(ev);
        }
    }
    ASSERT_EQ(7u, kinds.size());
    for (int k = 1; k <= 7; k++)
        EXPECT_EQ(k, kinds[k - 1]);
    // Compares with zero and not with an earlier count, so a record leaked by a test that ran
    // before would fail here too.
    EXPECT_EQ(0, SessionEventsOutstanding());
    DestroyWindow(w);
}

// --- Posts refused as by a full queue ---------------------------------------------------

// Refuses the next `to_refuse` posts of events of `kind`, as PostMessageA does
// when the receiving thread's queue is full; posts everything else.
struct Refusal {
    // Set by the test and used from the session's thread, hence volatile fields and interlocked
    // changes.
    volatile LONG kind;
    volatile LONG to_refuse;
    volatile LONG refused;
} Refuse;

BOOL WINAPI RefusingPost(HWND window, UINT message, WPARAM wp, LPARAM lp)
{
    const SessionEvent *ev = (const SessionEvent *)lp;
    // The kind is tested before the decrement, so other events do not use up refusals. With
    // to_refuse at 3 the decrements give 2, 1 and 0, which refuse, then -1, which lets the fourth
    // post through.
    if (message == WM_SESSION_EVENT && ev != NULL && ev->kind == Refuse.kind
        && InterlockedDecrement(&Refuse.to_refuse) >= 0) {
        InterlockedIncrement(&Refuse.refused);
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    return PostMessageA(window, message, wp, lp);
}

class RefusedPosts : public SessionTest {
protected:
    void TearDown() override
    {
        // The pointer is global and would carry the refusals into later tests. It is put back
        // after the base teardown, so posts made during that still go through the hook.
        SessionTest::TearDown();
        SessionPostMessage = PostMessageA;
    }
    static void RefuseNext(int kind, LONG count)
    {
        // The fields are set one by one, so call this while no event is being posted.
        Refuse.kind = kind;
        Refuse.to_refuse = count;
        Refuse.refused = 0;
        SessionPostMessage = RefusingPost;
    }
};

TEST_F(RefusedPosts, SignedOffIsPostedAgain)
{
    SignOnAs("Refused");
    EventSink &sink = EventSink::Get();
    sink.Clear();
    // Armed after sign-on. Three refusals mean the fourth post is the one that arrives.
    RefuseNext(EVT_SIGNED_OFF, 3);
    server.HangUpBos();
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_OFF, 5000)) << "a refused EVT_SIGNED_OFF is lost";
    EXPECT_EQ(3, Refuse.refused);
    EXPECT_TRUE(WaitSessionIdle(5000));
    // Pumps on after the event has come, so that a second copy from one retry too many would be
    // seen.
    sink.Pump(200);
    ASSERT_EQ(1u, sink.Events().size());
    const ReceivedEvent &e = sink.Events()[0];
    EXPECT_STREQ("Disconnected from Brightwaveline.", e.event.text);
    EXPECT_EQ(0, e.running);
    EXPECT_EQ(0, e.signed_on);
    EXPECT_EQ(-1, e.socket);
}

TEST_F(RefusedPosts, SignedOnAndErrorArePostedAgain)
{
    EventSink &sink = EventSink::Get();
    // The hook has to be in place before the start, because the sign-on event is posted during the
    // run.
    RefuseNext(EVT_SIGNED_ON, 2);
    ASSERT_EQ(0, StartAgainst(server, "Refused", "pw"));
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_ON, 5000));
    EXPECT_EQ(2, Refuse.refused);
    EXPECT_STREQ("Refused", sink.First(EVT_SIGNED_ON)->event.name);
    SessionStop(&Session);
    ASSERT_TRUE(sink.WaitFor(EVT_SIGNED_OFF, 5000));
    // The first session must be fully over before Session is started again, and its events are
    // cleared so that the count at the end covers the second run alone.
    ASSERT_TRUE(WaitSessionIdle(5000));
    sink.Clear();

    server.script.auth_hangup_before_greeting = true;
    RefuseNext(EVT_ERROR, 2);
    ASSERT_EQ(0, StartAgainst(server, "Refused", "pw"));
    ASSERT_TRUE(sink.WaitFor(EVT_ERROR, 5000));
    EXPECT_EQ(2, Refuse.refused);
    EXPECT_STREQ("OSCAR handshake failed.", sink.First(EVT_ERROR)->event.text);
    EXPECT_TRUE(WaitSessionIdle(5000));
    sink.Pump(100);
    // A failed handshake yields the error by itself, posted once and with no EVT_SIGNED_OFF after
    // it.
    EXPECT_EQ(1u, sink.Events().size());
}

TEST_F(RefusedPosts, ARefusalThatLastsIsGivenUpWithinTwoSeconds)
{
    SignOnAs("Refused");
    EventSink &sink = EventSink::Get();
    sink.Clear();
    // Far more refusals than there are retries, so the event does not get through at all.
    RefuseNext(EVT_SIGNED_OFF, 100000);
    DWORD start = GetTickCount();
    server.HangUpBos();
    ASSERT_TRUE(WaitSessionIdle(5000));
    DWORD took = GetTickCount() - start;
    printf("A refused EVT_SIGNED_OFF given up after %lu ms\n", (unsigned long)took);
    // 40 repeats in at least 1900 ms means about 48 ms or more between posts on average. The upper
    // bound leaves room for a slow machine.
    EXPECT_GE(took, 1900u);
    EXPECT_LT(took, 3500u);
    sink.Pump(100);
    EXPECT_EQ(0u, sink.Events().size());
    EXPECT_EQ(41, Refuse.refused) << "the first post and 40 more";
    EXPECT_EQ(0, SessionEventsOutstanding()) << "every refused record was freed";
}

TEST_F(RefusedPosts, OtherEventsAreNotPostedAgain)
{
    SignOnAs("Refused");
    EventSink &sink = EventSink::Get();
    sink.Clear();
    RefuseNext(EVT_BUDDY_ONLINE, 1);
    ASSERT_TRUE(server.SendBos(2, BuddySnac(0x000B, 5, BytesOf("first"))));
    // The second arrival shows that the reader carries on after a dropped event. Had the first
    // been retried, two events would be counted below.
    ASSERT_TRUE(server.SendBos(2, BuddySnac(0x000B, 6, BytesOf("second"))));
    ASSERT_TRUE(sink.WaitFor(EVT_BUDDY_ONLINE, 5000));
    sink.Pump(200);
    ASSERT_EQ(1u, sink.Events().size()) << "the refused arrival is dropped";
    EXPECT_STREQ("second", sink.Events()[0].event.name);
    EXPECT_EQ(1, Refuse.refused);
}

}  // namespace
