// Events presented in batches: the same sequences of events, queued together
// and taken by one WM_SESSION_EVENT handling, leave the window exactly as
// presenting them one at a time does (log, buddy list, target label, status
// line, title, Sign-On window, the sound started last), with every record
// freed and no sound started twice in a batch.
#include <algorithm>

#include "pane_support.h"

// Registering from a static initializer puts the environment in place before the tests run. The
// framework takes ownership of the object, so nothing here deletes it.
static ::testing::Environment *const AppEnv =
    ::testing::AddGlobalTestEnvironment(new PaneAppEnvironment);

// --- Sounds, observed -------------------------------------------------------------

// Every PlaySoundA call of one run: the resource number, or 0 for a stop.
static std::vector<int> SoundsPlayed;

// Stands in for the real player during a test. A resource sound arrives as a number stored in the
// pointer, so it is cast back rather than read as text. TRUE tells the caller that the sound was
// started.
static BOOL WINAPI RecordSound(LPCSTR sound, HMODULE, DWORD)
{
    SoundsPlayed.push_back(sound == NULL ? 0 : (int)(ULONG_PTR)sound);
    return TRUE;
}

struct Event {
    int kind;
    int value;
    const char *name;
    const char *text;
};

// What the user sees and hears after a sequence.
struct Screen {
    // Only the last sound is compared, since a batch may start fewer sounds than the same events
    // taken singly.
    std::string log, buddies, label, target, status, title, last_sound;
    bool signon_shown;
};

// Lets EXPECT_EQ compare whole screens. A field added to Screen must be added here too, or a
// difference in it goes unnoticed.
static bool operator==(const Screen &a, const Screen &b)
{
    return a.log == b.log && a.buddies == b.buddies && a.label == b.label && a.target == b.target &&
           a.status == b.status && a.title == b.title && a.last_sound == b.last_sound &&
           a.signon_shown == b.signon_shown;
}

static std::ostream &operator<<(std::ostream &out, const Screen &s)
{
    return out << "\n  log: " << s.log << "\n  buddies: " << s.buddies << "\n  label: " << s.label
               << "\n  target: " << s.target << "\n  status: " << s.status << "\n  title: " << s.title
               << "\n  last sound: " << s.last_sound << "\n  Sign-On window shown: " << s.signon_shown;
}

static std::string SoundName(int id)
{
    switch (id) {
    case 0: return "stop";
    case IDW_WELCOME: return "welcome";
    case IDW_BUDDY_IN: return "buddy in";
    case IDW_BUDDY_OUT: return "buddy out";
    case IDW_IM: return "im";
    case IDW_MAIL: return "mail";
    default: return "sound " + std::to_string(id);
    }
}

static Screen ReadScreen()
{
    Screen s;
    s.log = LogText();
    s.buddies = Join(BuddyEntries());
    s.label = WindowText(ImTargetLabel);
    s.target = ImTarget;
    s.status = WindowText(StatusBar);
    s.title = WindowText(MainWindow);
    // back() needs a non-empty list, so silence gets a name of its own. For a stop followed by
    // IDW_IM the result is "im".
    s.last_sound = SoundsPlayed.empty() ? "none" : SoundName(SoundsPlayed.back());
    s.signon_shown = IsWindowVisible(SignOnWindow) != FALSE;
    return s;
}

static bool SessionEventQueued()
{
    MSG msg;
    // PM_NOREMOVE leaves the message where it is, so asking does not change what the next dispatch
    // finds.
    return PeekMessageA(&msg, MainWindow, WM_SESSION_EVENT, WM_SESSION_EVENT, PM_NOREMOVE) != FALSE;
}

// Takes one WM_SESSION_EVENT from the queue and dispatches it, as the message
// loop would; false when there was none.
static bool DispatchOneSessionEvent()
{
    MSG msg;
    if (!PeekMessageA(&msg, MainWindow, WM_SESSION_EVENT, WM_SESSION_EVENT, PM_REMOVE))
        return false;
    // The window's handler may take further queued events during this one call, so a single
    // dispatch can use up many messages.
    DispatchMessageA(&msg);
    return true;
}

class Batches : public ::testing::Test {
protected:
    void SetUp() override
    {
        PumpMessages();
        previous_player = SoundPlayer;
        SoundPlayer = RecordSound;
        // The starting count is kept as a base, so the tests measure only the records that they
        // post themselves.
        outstanding = SessionEventsOutstanding();
    }
    void TearDown() override
    {
        // Leftover events are handled while RecordSound is still installed, so they reach no real
        // player, and their records are freed before the count is checked.
        PumpMessages();
        SoundPlayer = previous_player;
        EXPECT_EQ(outstanding, SessionEventsOutstanding()) << "every record is freed";
        LaunchImTarget[0] = '\0';
        ShowWindow(SignOnWindow, SW_SHOW);
    }

    // The same starting screen for both runs of a sequence.
    void Reset(const char *launch_target)
    {
        // Anything still queued is handled first; otherwise it could alter the screen after it has
        // been set up.
        PumpMessages();
        SendMessageA(BuddyList, LB_RESETCONTENT, 0, 0);
        // Selecting from 0 to -1 marks the whole log, and replacing it with an empty string clears
        // it. The line "before" then shows whether older text survives a batch.
        SendMessageA(ImLog, EM_SETSEL, 0, -1);
        SendMessageA(ImLog, EM_REPLACESEL, FALSE, (LPARAM) "");
        LogAppend("before");
        SetImTarget("Start Target");
        SetWindowTextA(StatusBar, "status before");
        SetWindowTextA(MainWindow, "title before");
        ShowWindow(SignOnWindow, SW_SHOW);
        lstrcpynA(LaunchImTarget, launch_target, sizeof LaunchImTarget);
        // Cleared at the end, so sounds from the pumping above do not count towards the run.
        SoundsPlayed.clear();
    }

    PlaySoundFn previous_player = NULL;
    LONG outstanding = 0;
};

struct Sequence {
    const char *what;
    const char *launch_target;
    std::vector<Event> events;
    int handlings;                  // WM_SESSION_EVENT messages that the batches take
};

// The rows mix the cases where order matters: names differing only in case, a sign-off between two
// sign-ons, and kinds such as 0 and 8. The "%s" in one message would show if text were used as a
// format. Mail in the middle needs two handlings: the first takes two events and ends with the
// mail, the second takes the other two.
static const Sequence Sequences[] = {
    {"sign-on, buddies, messages from two senders",
     "",
     {{EVT_SIGNED_ON, 0, "Batch Me", "Connected to Brightwaveline!"},
      {EVT_BUDDY_ONLINE, 0, "Alice", ""},
      {EVT_BUDDY_ONLINE, 0, "Bob Two", ""},
      {EVT_IM_RECEIVED, 0, "Alice", "hi there"},
      {EVT_IM_RECEIVED, 0, "Bob Two", "hello 100% %s"},
      {EVT_BUDDY_OFFLINE, 0, "alice", ""},
      {EVT_IM_RECEIVED, 0, "Alice", "still here?"}},
     1},
    {"buddies arriving and leaving, a departure last",
     "",
     {{EVT_BUDDY_ONLINE, 0, "A", ""},
      {EVT_BUDDY_ONLINE, 0, "B", ""},
      {EVT_BUDDY_ONLINE, 0, "C", ""},
      {EVT_BUDDY_ONLINE, 0, "b", ""},
      {EVT_BUDDY_OFFLINE, 0, "B", ""},
      {EVT_BUDDY_ONLINE, 0, "B", ""},
      {EVT_BUDDY_OFFLINE, 0, "Nobody", ""},
      {EVT_BUDDY_OFFLINE, 0, "c", ""}},
     1},
    {"sign-off in the middle, then a sign-on with a launch target",
     "Launcher",
     {{EVT_SIGNED_ON, 0, "First", "Connected to Brightwaveline!"},
      {EVT_BUDDY_ONLINE, 0, "Gone Soon", ""},
      {EVT_IM_RECEIVED, 0, "Gone Soon", "bye"},
      {EVT_SIGNED_OFF, 0, "", "Disconnected from Brightwaveline."},
      {EVT_SIGNED_ON, 0, "Second", "Connected to Brightwaveline!"},
      {EVT_BUDDY_ONLINE, 0, "Newcomer", ""}},
     1},
    {"messages, then a sign-off last",
     "",
     {{EVT_IM_RECEIVED, 0, "Xavier", "one"},
      {EVT_BUDDY_ONLINE, 0, "Zed", ""},
      {EVT_IM_RECEIVED, 0, "Yvonne", "two"},
      {EVT_SIGNED_OFF, 0, "", "Disconnected from Brightwaveline."}},
     1},
    {"mail last",
     "",
     {{EVT_BUDDY_ONLINE, 0, "Mailer", ""},
      {EVT_IM_RECEIVED, 0, "Mailer", "check your mail"},
      {EVT_MAIL_NOTICE, 3, "BWL Mail", "Postchime!"}},
     1},
    {"mail in the middle ends its batch",
     "",
     {{EVT_IM_RECEIVED, 0, "Before Mail", "a"},
      {EVT_MAIL_NOTICE, 2, "BWL Mail", "Postchime!"},
      {EVT_IM_RECEIVED, 0, "After Mail", "b"},
      {EVT_BUDDY_ONLINE, 0, "After Mail", ""}},
     2},
    {"unknown kinds and empty names",
     "",
     {{0, 5, "Kind Zero", "zero"},
      {EVT_IM_RECEIVED, 0, "", "who am i"},
      {EVT_BUDDY_ONLINE, 0, "", ""},
      {8, 0, "Kind Eight", "eight"},
      {EVT_IM_RECEIVED, 0, "Named", "x"},
      {EVT_IM_RECEIVED, 0, "", "nameless last"}},
     1},
};

TEST_F(Batches, OneBatchShowsWhatOneEventAtATimeShows)
{
    for (const Sequence &seq : Sequences) {
        SCOPED_TRACE(seq.what);

        Reset(seq.launch_target);
        Screen start = ReadScreen();
        for (const Event &e : seq.events) {
            PostSessionEvent(MainWindow, e.kind, e.value, e.name, e.text);
            ASSERT_TRUE(DispatchOneSessionEvent());
            // An empty queue after each dispatch proves that every batch of this first run held a
            // single event.
            ASSERT_FALSE(SessionEventQueued());
        }
        PumpMessages();
        Screen one_by_one = ReadScreen();
        EXPECT_EQ(outstanding, SessionEventsOutstanding());

        Reset(seq.launch_target);
        for (const Event &e : seq.events)
            PostSessionEvent(MainWindow, e.kind, e.value, e.name, e.text);
        // Everything is posted before the first dispatch, so the handler finds the whole sequence
        // waiting. The first row, for instance, raises the count by seven.
        EXPECT_EQ(outstanding + (LONG)seq.events.size(), SessionEventsOutstanding());
        int handlings = 0;
        while (DispatchOneSessionEvent())
            handlings++;
        EXPECT_EQ(seq.handlings, handlings) << "the queued events were taken in batches";
        PumpMessages();
        Screen batched = ReadScreen();
        EXPECT_EQ(outstanding, SessionEventsOutstanding()) << "every record of the batch is freed";

        EXPECT_EQ(one_by_one, batched);
        // Guards against an empty success: two runs that both did nothing would also compare
        // equal.
        EXPECT_TRUE(one_by_one.log != start.log || one_by_one.buddies != start.buddies)
            << "the sequence changed the screen";
        std::vector<int> started;
        // Reset emptied the list before the second run, so it holds the batched sounds only. Stops
        // are skipped, as they may repeat.
        for (int id : SoundsPlayed) {
            if (id == 0)
                continue;
            EXPECT_EQ(started.end(), std::find(started.begin(), started.end(), id))
                << SoundName(id) << " started twice in a batch";
            started.push_back(id);
        }
        // One handling allows two calls, a stop and a start; the row with two handlings allows
        // four.
        EXPECT_LE(SoundsPlayed.size(), (size_t)(2 * seq.handlings))
            << "at most a stop and a sound per batch";
    }
}

TEST_F(Batches, NoRecordLeaksWhenABatchHoldsASignOff)
{
    Reset("");
    PostSessionEvent(MainWindow, EVT_SIGNED_ON, 0, "Leaker", "Connected to Brightwaveline!");
    PostSessionEvent(MainWindow, EVT_BUDDY_ONLINE, 0, "Friend", "");
    PostSessionEvent(MainWindow, EVT_IM_RECEIVED, 0, "Friend", "hey");
    PostSessionEvent(MainWindow, EVT_SIGNED_OFF, 0, "", "Disconnected from Brightwaveline.");
    PostSessionEvent(MainWindow, EVT_BUDDY_ONLINE, 0, "Late", "");
    PostSessionEvent(MainWindow, 9, 0, "Odd", "kind nine");
    PostSessionEvent(MainWindow, EVT_SIGNED_OFF, 0, "", "Disconnected from Brightwaveline.");
    PostMessageA(MainWindow, WM_SESSION_EVENT, 0, 0);   // a null one among them
    // Eight messages are queued but only seven carry a record, so the null one does not raise the
    // count.
    EXPECT_EQ(outstanding + 7, SessionEventsOutstanding());

    ASSERT_TRUE(DispatchOneSessionEvent());
    EXPECT_FALSE(SessionEventQueued()) << "one handling took the whole batch";
    EXPECT_EQ(outstanding, SessionEventsOutstanding()) << "all seven records are freed";
    // "Late" arrives after the first sign-off, so the list is empty only if the second sign-off
    // clears it again.
    EXPECT_EQ("[]", Join(BuddyEntries()));
    // Arrivals and the unknown kind 9 write no line, while each of the two sign-offs writes its
    // own.
    EXPECT_EQ("before\r\n*** Signed on to Brightwaveline! Welcome! ***\r\nFriend: hey\r\n"
              "*** Signed off from Brightwaveline. Goodbye! ***\r\n"
              "*** Signed off from Brightwaveline. Goodbye! ***\r\n",
              LogText());
}

TEST_F(Batches, ALongBurstIsTakenInSeveralBatchesAndShowsTheNewestLine)
{
    Reset("");
    const int count = 700;
    std::string expected = "before\r\n";
    for (int i = 0; i < count; i++) {
        char name[32], text[64];
        wsprintfA(name, "Flooder%d", i % 2);
        wsprintfA(text, "message number %04d", i);
        PostSessionEvent(MainWindow, EVT_IM_RECEIVED, 0, name, text);
        expected += std::string(name) + ": " + text + "\r\n";
        // True for i = 0, 1, 100, 101 and so on up to 601: 14 arrivals, 714 events in all. They
        // repeat two names, so the list must end with two entries.
        if (i % 100 < 2)
            PostSessionEvent(MainWindow, EVT_BUDDY_ONLINE, 0, name, "");
    }
    int handlings = 0;
    while (DispatchOneSessionEvent())
        handlings++;
    PumpMessages();
    EXPECT_GT(handlings, 1) << "a batch is bounded, so that the window keeps answering";
    // The limit is 700 / 50 = 14. With at most 13 handlings for 714 events, at least one batch
    // must have held 55 or more.
    EXPECT_LT(handlings, count / 50);
    EXPECT_EQ(outstanding, SessionEventsOutstanding());
    EXPECT_TRUE(expected == LogText()) << "every line, in order";
    EXPECT_EQ("[\"Flooder0\", \"Flooder1\"]", Join(BuddyEntries()));
    // The last message has i = 699, which is odd, so its sender is Flooder1. It also comes after
    // the last arrival, which is why the last sound is "im".
    EXPECT_STREQ("Flooder1", ImTarget);
    EXPECT_EQ("im", SoundName(SoundsPlayed.back()));
    // Switching redraw off with WM_SETREDRAW clears the window's visible style, so a forgotten
    // switch back on would show here.
    EXPECT_TRUE(IsWindowVisible(ImLog)) << "the log's redraw is on again";
    EXPECT_TRUE(IsWindowVisible(BuddyList)) << "the list's redraw is on again";

    // The newest line is in view: its first character lies inside the client area.
    int lines = (int)SendMessageA(ImLog, EM_GETLINECOUNT, 0, 0);
    // The text ends with a line break, so the control counts an empty last line. The newest
    // message is therefore the second line from the end.
    int newest = (int)SendMessageA(ImLog, EM_LINEINDEX, (WPARAM)(lines - 2), 0);
    LRESULT pos = SendMessageA(ImLog, EM_POSFROMCHAR, (WPARAM)newest, 0);
    RECT client;
    GetClientRect(ImLog, &client);
    // The coordinate is signed: a line scrolled out above the top has a negative y, which would
    // look like a large positive number without the cast to short.
    int y = (short)HIWORD(pos);
    EXPECT_GE(y, 0) << "the newest line is scrolled into view";
    EXPECT_LT(y, client.bottom);
}

TEST_F(Batches, ABatchPastTheCapKeepsTheNewestWholeLines)
{
    Reset("");
    int previous = LogSetTextCap(4096);
    std::string text(90, 'q');
    for (int i = 0; i < 150; i++) {          // about 15,000 characters in one batch
        char name[32];
        // Three digits keep each name at nine characters, so every line has the same length of 103
        // characters, which the last check relies on.
        wsprintfA(name, "Capped%03d", i);
        PostSessionEvent(MainWindow, EVT_IM_RECEIVED, 0, name, text.c_str());
    }
    while (DispatchOneSessionEvent()) {
    }
    std::string log = LogText();
    // With lines of 103 characters, the two bounds allow between 20 lines (2060) and 39 lines
    // (4017).
    EXPECT_LT(log.size(), 4096u);
    EXPECT_GE(log.size(), 2048u) << "a generous history is kept";
    // Also shows that the older line "before" was dropped, since the log would otherwise start
    // with it.
    EXPECT_EQ(0, log.compare(0, 6, "Capped")) << "the log starts at a whole line: " << log.substr(0, 30);
    EXPECT_EQ("Capped149: " + text, LastLogLine());
    EXPECT_EQ(0u, log.size() % (9 + 2 + 90 + 2)) << "only whole lines";
    // The cap outlives this test, so the previous value is put back. The checks above are EXPECTs,
    // which do not leave the function on failure, so this line is still reached.
    LogSetTextCap(previous);
}
