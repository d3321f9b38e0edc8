// Session events: PostSessionEvent's copies, truncation, null
// arguments, a null or destroyed window, and the count of outstanding records.
#include <gtest/gtest.h>
#include <string>

#include "support_oscar_server.h"

namespace {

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
    std::string name64(64, 'n'), text1024(1024, 't');
    PostSessionEvent(w, EVT_IM_RECEIVED, 0, name64.c_str(), text1024.c_str());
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
    PostSessionEvent(w, EVT_ERROR, 0, "x", "y");
    EXPECT_EQ(before, SessionEventsOutstanding());
}

TEST(SessionEvents, OrderIsKept)
{
    HWND w = MakeWindow();
    std::vector<int> kinds;
    for (int k = 1; k <= 7; k++)
        PostSessionEvent(w, k, k * 10, "n", "t");
    MSG m;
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
    EXPECT_EQ(0, SessionEventsOutstanding());
    DestroyWindow(w);
}

}  // namespace
