// Session event presentation in the running application: every
// event kind posted for real with PostSessionEvent and dispatched to the main
// window, and its effect on the status line, the title, the Sign-On window and
// its label, the warning box, the buddy list, the log and the IM target; every
// record freed.
#include "pane_support.h"

// Built during static initialization, so the application is started before the first test.
// GoogleTest takes ownership of the object.
static ::testing::Environment *const AppEnv =
    ::testing::AddGlobalTestEnvironment(new PaneAppEnvironment);

// The leading space belongs to the text, and both port numbers are fixed parts of it.
static std::string ConnectedStatus(const std::string &name)
{
    return " Connected as " + name + " @ " + ServiceHost + " (OSCAR :5190/:5191)";
}

static std::string SignedOffStatus() { return std::string(" Signed Off -- ") + ServiceHost; }

// Takes the count as text, so that a test can spell out exactly what it expects, such as "-2" or
// "65535".
static std::string MailLine(const char *count)
{
    return std::string("*** POSTCHIME! (") + count + " new message(s) in your @" + ServiceHost + " inbox) ***";
}

// All tests share one running application. The fixture clears the queue, the buddy list and
// LaunchImTarget, but not the log, the title, the status line or ImTarget. Tests therefore set
// those themselves, compare them with a copy taken earlier, or note the log's length as a mark and
// look only at what LogSince returns.
class Presentation : public ::testing::Test {
protected:
    void SetUp() override
    {
        PumpMessages();
        SendMessageA(BuddyList, LB_RESETCONTENT, 0, 0);
        LaunchImTarget[0] = '\0';
        // Taken after the queue is pumped, so records left over from earlier work are not counted
        // against this test.
        outstanding = SessionEventsOutstanding();
    }
    void TearDown() override
    {
        // Events still queued are dispatched first. Counted before that, they would look like
        // records that were never freed.
        PumpMessages();
        EXPECT_EQ(outstanding, SessionEventsOutstanding()) << "every record is freed";
        LaunchImTarget[0] = '\0';
    }

    // Gives the expected names the same form as BuddyEntries, so that both sides go through Join
    // and a mismatch prints as two readable strings. An empty list is allowed.
    std::vector<std::string> Buddies(std::initializer_list<const char *> names)
    {
        std::vector<std::string> v;
        for (const char *n : names)
            v.push_back(n);
        return v;
    }

    // Number of live event records at the start of the test; the later counts are relative to it.
    LONG outstanding = 0;
};

TEST_F(Presentation, NullLParamIsIgnored)
{
    // The null parameter is tried twice, by a direct call and through the window procedure. There
    // is no record to free, so the count must not move either.
    std::string log = LogText(), status = WindowText(StatusBar), title = WindowText(MainWindow);
    EXPECT_EQ(0, (int)OnSessionEvent(MainWindow, 0));
    EXPECT_EQ(0, (int)SendMessageA(MainWindow, WM_SESSION_EVENT, 0, 0));
    EXPECT_EQ(outstanding, SessionEventsOutstanding());
    EXPECT_EQ(log, LogText());
    EXPECT_EQ(status, WindowText(StatusBar));
    EXPECT_EQ(title, WindowText(MainWindow));
}

TEST_F(Presentation, UnknownKindsAreFreedWithoutEffect)
{
    // Puts something in the list and in the target first, so that a handler which cleared them for
    // an unknown kind would be noticed.
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "Listed", "");
    SetImTarget("Target Before");
    std::string log = LogText(), status = WindowText(StatusBar), title = WindowText(MainWindow);
    std::string label = WindowText(ImTargetLabel);
    BOOL signon_visible = IsWindowVisible(SignOnWindow);

    PostSessionEvent(MainWindow, 0, 5, "Kind Zero", "text zero");
    PostSessionEvent(MainWindow, 8, 6, "Kind Eight", "text eight");
    PostSessionEvent(MainWindow, -1, 7, "Kind Minus", "text minus");
    // The count is taken before pumping: posting only queues the records, and they are freed when
    // the window handles them. A handler that returned early for an unknown kind would leave it at
    // three above the start.
    EXPECT_EQ(outstanding + 3, SessionEventsOutstanding()) << "three records in flight";
    PumpMessages();
    EXPECT_EQ(outstanding, SessionEventsOutstanding()) << "kinds 0, 8 and -1 are freed";
    EXPECT_EQ(log, LogText());
    EXPECT_EQ(status, WindowText(StatusBar));
    EXPECT_EQ(title, WindowText(MainWindow));
    EXPECT_EQ(label, WindowText(ImTargetLabel));
    EXPECT_STREQ("Target Before", ImTarget);
    EXPECT_EQ(Join(Buddies({"Listed"})), Join(BuddyEntries()));
    EXPECT_EQ(signon_visible, IsWindowVisible(SignOnWindow));
}

TEST_F(Presentation, SignedOnWithoutLaunchTarget)
{
    ShowWindow(SignOnWindow, SW_SHOW);
    ASSERT_TRUE(IsWindowVisible(SignOnWindow));
    SetImTarget("Kept Target");
    // Length of the log before the event; LogSince(mark) then gives only the text this event
    // added.
    size_t mark = LogText().size();
    DeliverEvent(EVT_SIGNED_ON, 0, "QDXAyvmqc58", "Connected to Brightwaveline!");
    EXPECT_FALSE(IsWindowVisible(SignOnWindow)) << "the Sign-On window is hidden";
    EXPECT_EQ(ConnectedStatus("QDXAyvmqc58"), WindowText(StatusBar));
    EXPECT_EQ("Brightwaveline 5.0 -- Welcome, QDXAyvmqc58!", WindowText(MainWindow));
    EXPECT_EQ("*** Signed on to Brightwaveline! Welcome! ***\r\n", LogSince(mark))
        << "the event's text is not shown";
    EXPECT_STREQ("Kept Target", ImTarget) << "an empty LaunchImTarget keeps the target";
}

TEST_F(Presentation, SignedOnLeavesTheFocusInTheImInput)
{
    // The IM input box had the focus last; then the user filled in the Sign-On
    // form and pressed SIGN ON.
    ShowWindow(SignOnWindow, SW_HIDE);
    // First the main window is active with the focus in its input box, then the Sign-On window
    // takes both over. That order gives the main window a focus to come back to.
    SetForegroundWindow(MainWindow);
    PumpMessages();
    SetFocus(ImInput);
    ShowWindow(SignOnWindow, SW_SHOW);
    SetForegroundWindow(SignOnWindow);
    SetFocus(SignOnPassword);
    PumpMessages();
    // Windows may refuse to activate a window. Without this check the test could go on from a
    // state in which the focus never left the main window.
    ASSERT_EQ(SignOnWindow, GetActiveWindow());
    DeliverEvent(EVT_SIGNED_ON, 0, "Typist", "Connected to Brightwaveline!");
    EXPECT_FALSE(IsWindowVisible(SignOnWindow));
    EXPECT_EQ(MainWindow, GetActiveWindow());
    EXPECT_EQ(ImInput, GetFocus()) << "a reply typed at once goes to the IM input box";
}

TEST_F(Presentation, SignedOnReturnsToLaunchTargetEveryTime)
{
    // TearDown empties LaunchImTarget again, so the name does not leak into other tests.
    lstrcpyA(LaunchImTarget, "LaunchBuddy");
    SetImTarget("Someone");
    DeliverEvent(EVT_SIGNED_ON, 0, "First Name", "Connected to Brightwaveline!");
    EXPECT_STREQ("LaunchBuddy", ImTarget);
    EXPECT_EQ(std::string("Instant Message with: LaunchBuddy (OSCAR Live -- ") + ServiceHost + ")",
              WindowText(ImTargetLabel));

    // Moves the target away from LaunchBuddy. Only then does the second sign-on have something to
    // change back, which shows that the launch target is not used just once.
    DeliverEvent(EVT_IM_RECEIVED, 0, "Other Person", "hi");
    EXPECT_STREQ("Other Person", ImTarget);
    DeliverEvent(EVT_SIGNED_OFF, 0, "", "Disconnected from Brightwaveline.");
    EXPECT_STREQ("Other Person", ImTarget) << "signing off keeps the target";
    DeliverEvent(EVT_SIGNED_ON, 0, "Second Name", "Connected to Brightwaveline!");
    EXPECT_STREQ("LaunchBuddy", ImTarget) << "every sign-on returns to LaunchImTarget";
    EXPECT_EQ("Brightwaveline 5.0 -- Welcome, Second Name!", WindowText(MainWindow));
    EXPECT_EQ(ConnectedStatus("Second Name"), WindowText(StatusBar));
}

// --- EVT_ERROR: the modal box is closed from a second thread -----------------------------

struct BoxWatch {
    // Filled in by the test before the second thread starts. The other members are written by that
    // thread and read by the test after it has waited for the thread to end, so no lock is needed.
    DWORD ui_thread;
    // NULL until the box is found; this is what ends the search loop in CloseSignOnBox.
    HWND box;
    HWND owner;
    std::string message;
    std::string label_while_open;
    // Read while the box is still up, to show that the event's record lives at least as long as
    // the box that displays its text.
    LONG outstanding_while_open;
    int buttons;
    bool icon;
};

// Looks for a visible top-level window with the system's dialog class "#32770" and the expected
// caption. Returning FALSE ends the enumeration at the first match; TRUE goes on to the next
// window.
static BOOL CALLBACK FindSignOnBox(HWND hwnd, LPARAM lp)
{
    BoxWatch *w = (BoxWatch *)lp;
    char cls[32], caption[64];
    GetClassNameA(hwnd, cls, sizeof cls);
    GetWindowTextA(hwnd, caption, sizeof caption);
    if (lstrcmpA(cls, "#32770") == 0 && lstrcmpA(caption, "Brightwaveline Sign On") == 0 && IsWindowVisible(hwnd)) {
        w->box = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Sorts the children of the message box by class: visible buttons are counted, an icon static sets
// the flag, and any other static with text supplies the message. It returns TRUE throughout so
// that every child is visited.
static BOOL CALLBACK ReadBoxChild(HWND child, LPARAM lp)
{
    BoxWatch *w = (BoxWatch *)lp;
    char cls[32];
    GetClassNameA(child, cls, sizeof cls);
    LONG style = GetWindowLongA(child, GWL_STYLE);
    if (lstrcmpiA(cls, "Button") == 0 && (style & WS_VISIBLE))
        w->buttons++;
    if (lstrcmpiA(cls, "Static") == 0) {
        // The low style bits hold the kind of static control, so they are masked out before the
        // comparison. A style of SS_ICON alone is not enough: the control must also hold an icon
        // handle.
        if ((style & SS_TYPEMASK) == SS_ICON)
            w->icon = w->icon || SendMessageA(child, STM_GETICON, 0, 0) != 0;
        else {
            std::string t = WindowText(child);
            if (!t.empty())
                w->message = t;
        }
    }
    return TRUE;
}

// Runs on its own thread because the modal box keeps the test's thread inside DeliverEvent. The
// messages sent to the box from here are answered by the box's own message loop. Returns 0 after
// asking the box to close, or 1 if none appeared.
static DWORD WINAPI CloseSignOnBox(LPVOID arg)
{
    BoxWatch *w = (BoxWatch *)arg;
    for (int i = 0; i < 1000 && !w->box; i++) {   // up to 10 s
        EnumThreadWindows(w->ui_thread, FindSignOnBox, (LPARAM)w);
        if (!w->box)
            Sleep(10);
    }
    if (!w->box)
        return 1;
    w->owner = GetWindow(w->box, GW_OWNER);
    EnumChildWindows(w->box, ReadBoxChild, (LPARAM)w);
    w->label_while_open = WindowText(SignOnStatus);
    w->outstanding_while_open = SessionEventsOutstanding();
    // Everything is read before this, since pressing OK destroys the box and lets the handler go
    // on to free the record. The press is posted, so this thread does not wait for that to happen.
    PostMessageA(w->box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return 0;
}

TEST_F(Presentation, ErrorSetsTheLabelAndShowsTheWarningBox)
{
    ShowWindow(SignOnWindow, SW_SHOW);
    // A different text to begin with, so that the failure text found later can only have come from
    // the event.
    SetWindowTextA(SignOnStatus, "Connecting...");
    std::string log = LogText(), status = WindowText(StatusBar);
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "Still Listed", "");
    const char *failure = "Could not connect to the authorization server.";

    BoxWatch w = {};
    w.ui_thread = GetCurrentThreadId();
    // The thread must be running before the event is delivered, because DeliverEvent does not
    // return until somebody closes the box.
    HANDLE closer = CreateThread(NULL, 0, CloseSignOnBox, &w, 0, NULL);
    ASSERT_TRUE(closer != NULL);
    DeliverEvent(EVT_ERROR, 0, "", failure);   // returns once the box is closed
    // The limit of 15 s is longer than the 10 s search, so a box that never appears is reported by
    // the exit code and not by this wait.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(closer, 15000));
    // Starts at a value the thread never returns, so a failed query cannot pass for success.
    DWORD code = 99;
    GetExitCodeThread(closer, &code);
    CloseHandle(closer);
    // Stops here when no box was found, since the members read below are filled in only after a
    // match.
    ASSERT_EQ(0u, code) << "no box captioned \"Brightwaveline Sign On\" appeared";

    EXPECT_EQ(failure, w.message) << "the box shows the event's text";
    EXPECT_EQ(MainWindow, w.owner) << "the box is owned by the main window";
    EXPECT_EQ(1, w.buttons) << "a single OK button";
    EXPECT_TRUE(w.icon) << "the box has an icon";
    EXPECT_EQ(failure, w.label_while_open) << "the label is set before the box is shown";
    EXPECT_EQ(outstanding + 1, w.outstanding_while_open) << "the record is freed after the box closes";
    EXPECT_EQ(outstanding, SessionEventsOutstanding());

    EXPECT_EQ(failure, WindowText(SignOnStatus));
    EXPECT_TRUE(IsWindowVisible(SignOnWindow)) << "EVT_ERROR neither shows nor hides the Sign-On window";
    EXPECT_EQ(log, LogText()) << "EVT_ERROR does not touch the log";
    EXPECT_EQ(status, WindowText(StatusBar)) << "nor the status line";
    EXPECT_EQ(Join(Buddies({"Still Listed"})), Join(BuddyEntries())) << "nor the buddy list";
}

TEST_F(Presentation, ErrorLeavesAHiddenSignOnWindowHidden)
{
    ShowWindow(SignOnWindow, SW_HIDE);
    BoxWatch w = {};
    w.ui_thread = GetCurrentThreadId();
    HANDLE closer = CreateThread(NULL, 0, CloseSignOnBox, &w, 0, NULL);
    ASSERT_TRUE(closer != NULL);
    DeliverEvent(EVT_ERROR, 0, "", "Sign on failed: incorrect screen name or password.");
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(closer, 15000));
    CloseHandle(closer);
    // The exit code is not looked at here; the window handle itself shows that the box was found.
    ASSERT_TRUE(w.box != NULL);
    EXPECT_FALSE(IsWindowVisible(SignOnWindow));
    EXPECT_EQ("Sign on failed: incorrect screen name or password.", WindowText(SignOnStatus));
    // The window is shared with the tests that follow, so it is left visible again.
    ShowWindow(SignOnWindow, SW_SHOW);
}

// --- Buddies ----------------------------------------------------------------------------------

TEST_F(Presentation, BuddiesInOrderOfArrival)
{
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "A", "");
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "B", "");
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "C", "");
    EXPECT_EQ(Join(Buddies({"A", "B", "C"})), Join(BuddyEntries()));
    // Taking B out closes the gap and leaves A, C. When B returns it is appended, which gives A,
    // C, B and not its old place.
    DeliverEvent(EVT_BUDDY_OFFLINE, 0, "B", "");
    EXPECT_EQ(Join(Buddies({"A", "C"})), Join(BuddyEntries()));
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "B", "");
    EXPECT_EQ(Join(Buddies({"A", "C", "B"})), Join(BuddyEntries())) << "a returning buddy is listed last";
}

TEST_F(Presentation, DepartureMatchesWithoutSpacesAndCase)
{
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "Buddy Two", "");
    EXPECT_EQ(Join(Buddies({"Buddy Two"})), Join(BuddyEntries()));
    // Both names come down to "buddytwo" once the space and the case are disregarded, and that
    // decides the match.
    DeliverEvent(EVT_BUDDY_OFFLINE, 0, "buddytwo", "");
    EXPECT_EQ(Join(Buddies({})), Join(BuddyEntries())) << "\"buddytwo\" departs as \"Buddy Two\"";
}

TEST_F(Presentation, ArrivalInAnotherFormAddsNothing)
{
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "Buddy Two", "");
    // Each of these matches the entry already listed, so none is added and the spelling of the
    // first arrival stays on show.
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "BUDDYTWO", "");
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "buddy two", "");
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "Buddy Two", "");
    EXPECT_EQ(Join(Buddies({"Buddy Two"})), Join(BuddyEntries())) << "the first form is kept";
}

TEST_F(Presentation, PrefixNamesStayApart)
{
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "Bud", "");
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "Buddy", "");
    EXPECT_EQ(Join(Buddies({"Bud", "Buddy"})), Join(BuddyEntries()));
    // "Bud" is also the beginning of "Buddy". A search by prefix, as LB_FINDSTRING does it, could
    // take the wrong entry; the names have to match in full.
    DeliverEvent(EVT_BUDDY_OFFLINE, 0, "Bud", "");
    EXPECT_EQ(Join(Buddies({"Buddy"})), Join(BuddyEntries()));
}

TEST_F(Presentation, EmptyOrUnknownNamesChangeNothing)
{
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "", "");
    EXPECT_EQ(Join(Buddies({})), Join(BuddyEntries())) << "an empty name adds nothing";
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "Alpha", "");
    DeliverEvent(EVT_BUDDY_OFFLINE, 0, "Nobody", "");
    DeliverEvent(EVT_BUDDY_OFFLINE, 0, "", "");
    EXPECT_EQ(Join(Buddies({"Alpha"})), Join(BuddyEntries()));
    // The list functions are called directly here to give them a null name, and the list must come
    // through unchanged.
    BuddyListAdd(NULL);
    BuddyListRemove(NULL);
    EXPECT_EQ(Join(Buddies({"Alpha"})), Join(BuddyEntries()));
}

TEST_F(Presentation, BuddyEventsDoNotTouchTheTargetOrTheLog)
{
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "Partner", "");
    // The departing buddy is also the current IM target, so the test can tell removing a list
    // entry from dropping a conversation.
    SetImTarget("Partner");
    std::string log = LogText();
    DeliverEvent(EVT_BUDDY_OFFLINE, 0, "Partner", "");
    EXPECT_STREQ("Partner", ImTarget) << "the target stays when its entry leaves";
    EXPECT_EQ(log, LogText());
}

// --- Messages and mail -------------------------------------------------------------------------

TEST_F(Presentation, IncomingMessageSetsTheTargetAndLogs)
{
    SetImTarget("WittyCompass");
    size_t mark = LogText().size();
    // The percent signs must arrive in the log as they are. Were the message used as a format
    // string, "%s" would be replaced by something read from an argument that was never passed.
    DeliverEvent(EVT_IM_RECEIVED, 0, "Alice Smith", "hello there, 100% %s");
    EXPECT_STREQ("Alice Smith", ImTarget);
    EXPECT_EQ(std::string("Instant Message with: Alice Smith (OSCAR Live -- ") + ServiceHost + ")",
              WindowText(ImTargetLabel));
    EXPECT_EQ("Alice Smith: hello there, 100% %s\r\n", LogSince(mark));
}

TEST_F(Presentation, IncomingMessageWithoutNameKeepsTheTarget)
{
    SetImTarget("Kept");
    size_t mark = LogText().size();
    DeliverEvent(EVT_IM_RECEIVED, 0, "", "who am i");
    EXPECT_STREQ("Kept", ImTarget);
    // An empty name does not suppress the line: the separator and the text are logged with nothing
    // in front.
    EXPECT_EQ(": who am i\r\n", LogSince(mark));
}

TEST_F(Presentation, LongestIncomingLineIsShownWhole)
{
    std::string name(63, 'n'), text(1023, 't');
    // A repeating alphabet, so a lost or shifted piece in the middle of the text shows up, which a
    // run of equal letters would hide.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);
    size_t mark = LogText().size();
    DeliverEvent(EVT_IM_RECEIVED, 0, name.c_str(), text.c_str());
    std::string line = name + ": " + text;
    // 63 characters of name, 2 of separator and 1023 of text make 1088, all of which must fit in
    // whatever builds the line.
    EXPECT_EQ(1088u, line.size());
    EXPECT_EQ(line + "\r\n", LogSince(mark));
    EXPECT_EQ(name, std::string(ImTarget));
}

TEST_F(Presentation, MailNoticeLogsTheCount)
{
    std::string status = WindowText(StatusBar);
    size_t mark = LogText().size();
    // DeliverEvent returns only after the handler has finished, so the time it takes includes the
    // pause.
    DWORD start = GetTickCount();
    DeliverEvent(EVT_MAIL_NOTICE, 3, "BWL Mail", "Postchime!");
    DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(MailLine("3") + "\r\n", LogSince(mark)) << "name and text are not shown";
    // The bound is a little under 900 because GetTickCount moves in steps of several milliseconds
    // and may measure slightly short.
    EXPECT_GE(elapsed, 850u) << "the UI thread pauses 900 ms before the mail sound";

    mark = LogText().size();
    DeliverEvent(EVT_MAIL_NOTICE, 0, "BWL Mail", "Postchime!");
    EXPECT_EQ(MailLine("0") + "\r\n", LogSince(mark));
    mark = LogText().size();
    DeliverEvent(EVT_MAIL_NOTICE, 65535, "BWL Mail", "Postchime!");
    EXPECT_EQ(MailLine("65535") + "\r\n", LogSince(mark));
    mark = LogText().size();
    // A count printed as an unsigned 32-bit number would read 4294967294 here, and cut to 16 bits
    // 65534.
    DeliverEvent(EVT_MAIL_NOTICE, -2, "BWL Mail", "Postchime!");
    EXPECT_EQ(MailLine("-2") + "\r\n", LogSince(mark)) << "value is signed";
    EXPECT_EQ(status, WindowText(StatusBar));
}

// --- Sign-off ----------------------------------------------------------------------------------

TEST_F(Presentation, SignedOffEmptiesTheListAndKeepsTheTitle)
{
    DeliverEvent(EVT_SIGNED_ON, 0, "Last Name", "Connected to Brightwaveline!");
    // The window must be hidden to begin with; otherwise the later check that signing off does not
    // show it would mean nothing.
    ASSERT_FALSE(IsWindowVisible(SignOnWindow));
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "One", "");
    DeliverEvent(EVT_BUDDY_ONLINE, 0, "Two", "");
    SetImTarget("Two");
    size_t mark = LogText().size();
    DeliverEvent(EVT_SIGNED_OFF, 0, "", "Disconnected from Brightwaveline.");
    EXPECT_EQ(SignedOffStatus(), WindowText(StatusBar));
    EXPECT_EQ(Join(Buddies({})), Join(BuddyEntries()));
    EXPECT_EQ("*** Signed off from Brightwaveline. Goodbye! ***\r\n", LogSince(mark));
    EXPECT_EQ("Brightwaveline 5.0 -- Welcome, Last Name!", WindowText(MainWindow)) << "the title is kept";
    EXPECT_STREQ("Two", ImTarget) << "the target is kept";
    EXPECT_FALSE(IsWindowVisible(SignOnWindow)) << "the Sign-On window is not shown";
    ShowWindow(SignOnWindow, SW_SHOW);
}

TEST_F(Presentation, ARoadOfEventsFreesEveryRecord)
{
    PostSessionEvent(MainWindow, EVT_SIGNED_ON, 0, "Road", "Connected to Brightwaveline!");
    PostSessionEvent(MainWindow, EVT_BUDDY_ONLINE, 0, "Friend", "");
    PostSessionEvent(MainWindow, EVT_IM_RECEIVED, 0, "Friend", "hey");
    // Written in lower case, so the departure has to match "Friend" without regard to case in the
    // middle of a run of events too.
    PostSessionEvent(MainWindow, EVT_BUDDY_OFFLINE, 0, "friend", "");
    PostSessionEvent(MainWindow, EVT_SIGNED_OFF, 0, "", "Disconnected from Brightwaveline.");
    EXPECT_EQ(outstanding + 5, SessionEventsOutstanding());
    // Taken after posting and still before any effect, because the five records wait in the queue
    // until PumpMessages dispatches them in the order they were posted.
    size_t mark = LogText().size();
    PumpMessages();
    EXPECT_EQ(outstanding, SessionEventsOutstanding());
    EXPECT_EQ("*** Signed on to Brightwaveline! Welcome! ***\r\nFriend: hey\r\n"
              "*** Signed off from Brightwaveline. Goodbye! ***\r\n",
              LogSince(mark));
    EXPECT_EQ(Join(Buddies({})), Join(BuddyEntries()));
    EXPECT_STREQ("Friend", ImTarget);
    ShowWindow(SignOnWindow, SW_SHOW);
}
