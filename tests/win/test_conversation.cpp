// The conversation pane in the running application: the IM target
// and its label, the log (and its size cap), and sending from the input box
// with each of its outcomes, including the bytes that reach the connection.
#include "pane_support.h"

static ::testing::Environment *const AppEnv =
    ::testing::AddGlobalTestEnvironment(new PaneAppEnvironment);

static std::string LongLabel(const std::string &target)
{
    return "Instant Message with: " + target + " (OSCAR Live -- " + ServiceHost + ")";
}

class Conversation : public ::testing::Test {
protected:
    void SetUp() override
    {
        Session.signed_on = 0;
        Session.socket = -1;
        SetWindowTextA(ImInput, "");
    }
    void TearDown() override
    {
        Session.signed_on = 0;
        Session.socket = -1;
        lstrcpyA(Session.screen_name, "");
        pair.Close();
        SetWindowTextA(ImInput, "");
    }

    // Signs the session "on" over a socket pair; the test reads the other end.
    void ConnectPair(const char *own_name)
    {
        ASSERT_TRUE(pair.Open()) << "socket pair on 127.0.0.1, WSA error " << WSAGetLastError();
        Session.socket = (LONG)pair.client;
        Session.signed_on = 1;
        lstrcpynA(Session.screen_name, own_name, sizeof Session.screen_name);
    }

    SocketPair pair;
};

// Runs first: nothing has changed the target yet.
TEST_F(Conversation, StartsWithWittyCompassAndTheShortLabel)
{
    EXPECT_STREQ("WittyCompass", ImTarget);
    EXPECT_EQ("Instant Message with: WittyCompass", WindowText(ImTargetLabel));
    std::string log = LogText();
    std::string greeting = std::string("Welcome to Brightwaveline 5.0 Native Desktop (") + ServiceHost +
                           ")!\r\nReal binary OSCAR (:5190/:5191) -- Click any online buddy or IM WittyCompass.\r\n";
    EXPECT_EQ(greeting, log.substr(0, greeting.size())) << "the log begins with the two greeting lines";
}

TEST_F(Conversation, FirstSendGoesToWittyCompass)
{
    ConnectPair("QDXAyvmqc58");
    SetImTarget("WittyCompass");
    SetWindowTextA(ImInput, "hello");
    size_t mark = LogText().size();
    SendImFromInput();
    EXPECT_EQ("QDXAyvmqc58 -> WittyCompass: hello\r\n", LogSince(mark));
    EXPECT_EQ("", WindowText(ImInput)) << "the input box is emptied after a send";
    int channel = 0;
    std::vector<unsigned char> payload;
    ASSERT_TRUE(pair.ReadFrame(&channel, &payload)) << "no FLAP frame on the connection";
    EXPECT_EQ(2, channel);
    EXPECT_EQ(Hex(ExpectedImSnac("WittyCompass", "hello")), Hex(payload));
}

TEST_F(Conversation, SetImTargetIgnoresNullAndEmpty)
{
    SetImTarget("Partner");
    std::string label = WindowText(ImTargetLabel);
    SetImTarget(NULL);
    EXPECT_STREQ("Partner", ImTarget);
    EXPECT_EQ(label, WindowText(ImTargetLabel));
    SetImTarget("");
    EXPECT_STREQ("Partner", ImTarget);
    EXPECT_EQ(label, WindowText(ImTargetLabel));
}

TEST_F(Conversation, SetImTargetWritesTheLongLabel)
{
    SetImTarget("WittyCompass");
    EXPECT_STREQ("WittyCompass", ImTarget);
    EXPECT_EQ(LongLabel("WittyCompass"), WindowText(ImTargetLabel));
    SetImTarget("Buddy Two");
    EXPECT_STREQ("Buddy Two", ImTarget);
    EXPECT_EQ(LongLabel("Buddy Two"), WindowText(ImTargetLabel));
}

TEST_F(Conversation, SetImTargetCutsTo63Bytes)
{
    std::string name70(70, 'n');
    for (size_t i = 0; i < name70.size(); i++)
        name70[i] = (char)('a' + i % 26);
    SetImTarget(name70.c_str());
    EXPECT_EQ(name70.substr(0, 63), std::string(ImTarget));
    EXPECT_EQ(LongLabel(name70.substr(0, 63)), WindowText(ImTargetLabel));
}

TEST_F(Conversation, SetImTargetDoesNotTouchTheLog)
{
    std::string before = LogText();
    SetImTarget("Someone Else");
    EXPECT_EQ(before, LogText());
}

TEST_F(Conversation, LogAppendAddsTheLineAndCrLfAtTheEnd)
{
    size_t mark = LogText().size();
    LogAppend("first line");
    LogAppend("");
    LogAppend("two\r\nparts");
    LogAppend("100% %s %d");
    EXPECT_EQ("first line\r\n\r\ntwo\r\nparts\r\n100% %s %d\r\n", LogSince(mark));
}

TEST_F(Conversation, LogAppendIgnoresTheUsersSelection)
{
    SendMessageA(ImLog, EM_SETSEL, 0, 5);
    size_t mark = LogText().size();
    std::string head = LogText().substr(0, 5);
    LogAppend("after a selection");
    EXPECT_EQ("after a selection\r\n", LogSince(mark));
    EXPECT_EQ(head, LogText().substr(0, 5)) << "the selected text is not replaced";
}

TEST_F(Conversation, EmptyInputWritesNothing)
{
    std::string before = LogText();
    SendImFromInput();
    EXPECT_EQ(before, LogText());
    Session.signed_on = 1;     // also when "signed on": nothing is attempted
    SendImFromInput();
    EXPECT_EQ(before, LogText());
    SendMessageA(MainWindow, WM_COMMAND, MAKEWPARAM(IDC_IM_SEND, BN_CLICKED), 0);
    EXPECT_EQ(before, LogText());
}

TEST_F(Conversation, NotSignedOnKeepsTheInput)
{
    SetWindowTextA(ImInput, "hi");
    size_t mark = LogText().size();
    SendImFromInput();
    EXPECT_EQ("[Not signed on -- click File -> Sign On first!]\r\n", LogSince(mark));
    EXPECT_EQ("hi", WindowText(ImInput));
}

TEST_F(Conversation, SendImButtonAndEnterSend)
{
    SetWindowTextA(ImInput, "hi");
    size_t mark = LogText().size();
    SendMessageA(MainWindow, WM_COMMAND, MAKEWPARAM(IDC_IM_SEND, BN_CLICKED), 0);
    EXPECT_EQ("[Not signed on -- click File -> Sign On first!]\r\n", LogSince(mark));

    SetFocus(ImInput);
    ASSERT_EQ(ImInput, GetFocus());
    MSG msg;
    memset(&msg, 0, sizeof msg);
    msg.hwnd = ImInput;
    msg.message = WM_KEYDOWN;
    msg.wParam = VK_RETURN;
    mark = LogText().size();
    EXPECT_NE(0, AppRouteKey(&msg)) << "Enter in the IM input box is consumed";
    EXPECT_EQ("[Not signed on -- click File -> Sign On first!]\r\n", LogSince(mark));
    EXPECT_EQ("hi", WindowText(ImInput));
}

TEST_F(Conversation, SendFailedKeepsTheInput)
{
    Session.signed_on = 1;
    Session.socket = -1;      // SendInstantMessage refuses
    SetWindowTextA(ImInput, "are you there?");
    size_t mark = LogText().size();
    SendImFromInput();
    EXPECT_EQ("[Send failed -- connection lost]\r\n", LogSince(mark));
    EXPECT_EQ("are you there?", WindowText(ImInput));
}

TEST_F(Conversation, TargetOver48BytesFailsWithTheConnectionUp)
{
    ConnectPair("QDXAyvmqc58");
    std::string target(49, 'T');
    SetImTarget(target.c_str());
    SetWindowTextA(ImInput, "hello");
    size_t mark = LogText().size();
    SendImFromInput();
    EXPECT_EQ("[Send failed -- connection lost]\r\n", LogSince(mark));
    EXPECT_EQ("hello", WindowText(ImInput));
    EXPECT_FALSE(pair.Readable(100)) << "nothing may be written for a refused target";

    // A 63-byte target can never be sent either: requests take names of 1 to 48 bytes.
    std::string target63(63, 'U');
    SetImTarget(target63.c_str());
    mark = LogText().size();
    SendImFromInput();
    EXPECT_EQ("[Send failed -- connection lost]\r\n", LogSince(mark));
    EXPECT_EQ("hello", WindowText(ImInput));
    EXPECT_FALSE(pair.Readable(100));
}

TEST_F(Conversation, LongestSendableEchoIsAppendedWhole)
{
    std::string own(63, 'o');
    own[0] = 'O';
    std::string target(48, 't');          // the longest recipient a request takes
    std::string text(511, 'x');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('A' + i % 26);
    ConnectPair(own.c_str());
    SetImTarget(target.c_str());
    SetWindowTextA(ImInput, text.c_str());
    size_t mark = LogText().size();
    SendImFromInput();
    std::string line = own + " -> " + target + ": " + text;
    EXPECT_EQ(628u, line.size());
    EXPECT_EQ(line + "\r\n", LogSince(mark));
    EXPECT_EQ("", WindowText(ImInput));
    int channel = 0;
    std::vector<unsigned char> payload;
    ASSERT_TRUE(pair.ReadFrame(&channel, &payload));
    EXPECT_EQ(Hex(ExpectedImSnac(target, text)), Hex(payload));
}

TEST_F(Conversation, EchoOf643CharactersIsAppendedWhole)
{
    // 63-byte own name, 63-byte target, 511 characters: the longest echo line
    // that the pane composes. (A 63-byte target is refused by the request, so the
    // line is appended here directly; the pane's buffer is sized for it.)
    std::string own(63, 'o'), target(63, 't'), text(511, 'x');
    std::string line = own + " -> " + target + ": " + text;
    ASSERT_EQ(643u, line.size());
    size_t mark = LogText().size();
    LogAppend(line.c_str());
    EXPECT_EQ(line + "\r\n", LogSince(mark));
}

TEST_F(Conversation, InputOf600CharactersSendsTheFirst511)
{
    ConnectPair("QDXAyvmqc58");
    SetImTarget("WittyCompass");
    std::string input(600, '.');
    for (size_t i = 0; i < input.size(); i++)
        input[i] = (char)('a' + i % 26);
    SetWindowTextA(ImInput, input.c_str());
    ASSERT_EQ(input, WindowText(ImInput)) << "the input box has no limit of its own";
    size_t mark = LogText().size();
    SendImFromInput();
    std::string sent = input.substr(0, 511);
    EXPECT_EQ("QDXAyvmqc58 -> WittyCompass: " + sent + "\r\n", LogSince(mark));
    EXPECT_EQ("", WindowText(ImInput)) << "the whole box is emptied";
    int channel = 0;
    std::vector<unsigned char> payload;
    ASSERT_TRUE(pair.ReadFrame(&channel, &payload));
    EXPECT_EQ(2, channel);
    EXPECT_EQ(Hex(ExpectedImSnac("WittyCompass", sent)), Hex(payload));
}

TEST_F(Conversation, SendAfterTheConnectionDroppedFails)
{
    ConnectPair("QDXAyvmqc58");
    SetImTarget("WittyCompass");
    closesocket(pair.server);
    pair.server = INVALID_SOCKET;
    closesocket(pair.client);           // the socket number is dead now
    pair.client = INVALID_SOCKET;
    SetWindowTextA(ImInput, "anyone?");
    size_t mark = LogText().size();
    SendImFromInput();
    EXPECT_EQ("[Send failed -- connection lost]\r\n", LogSince(mark));
    EXPECT_EQ("anyone?", WindowText(ImInput));
}

// --- The log's cap -----------------------------------------------------------------
//
// Under Wine an EM_REPLACESEL costs time in proportion to the text already in
// the control (about 6 ms per line at 256 KiB), and while the window is shown
// about 25 ms more per change, for the scroll bar drawn through the X server:
// 100,000 lines at the full LOG_TEXT_CAP take about 12 minutes hidden and well
// over an hour shown. The 100,000-line run therefore uses a cap of LOG_TEST_CAP
// with the window hidden, through the same code; the full cap is crossed with
// the window shown by the tests after it, and the 100,000 lines at the full cap
// are kept as a disabled test (--gtest_also_run_disabled_tests).

enum { LOG_TEST_CAP = 8 * 1024 };

static std::string NumberedLine(int i)
{
    char head[32];
    wsprintfA(head, "Line %06d ", i);
    return std::string(head) + std::string((size_t)(i * 7 % 97), (char)('a' + i % 26)) + "|";
}

static void EmptyLog()
{
    SendMessageA(ImLog, EM_SETSEL, 0, -1);
    SendMessageA(ImLog, EM_REPLACESEL, FALSE, (LPARAM)"");
}

// The log must equal the lines *first..last exactly, each ending with CR LF,
// and stay under cap.
static void ExpectLogHoldsNumberedTail(int last, int cap, int *first_out)
{
    std::string log = LogText();
    ASSERT_GE(log.size(), 12u);
    ASSERT_EQ(0, log.compare(0, 5, "Line ")) << "the log starts at a line boundary; it starts with: "
                                             << log.substr(0, 40);
    int first = atoi(log.substr(5, 6).c_str());
    ASSERT_LE(first, last);
    *first_out = first;
    std::string expected;
    for (int i = first; i <= last; i++)
        expected += NumberedLine(i) + "\r\n";
    EXPECT_TRUE(expected == log) << "the log is not lines " << first << ".." << last
                                 << " exactly; its length " << log.size() << ", expected "
                                 << expected.size() << "; it ends with: "
                                 << log.substr(log.size() > 120 ? log.size() - 120 : 0);
    EXPECT_LT(log.size(), (size_t)cap) << "the log stays under the cap";
    EXPECT_EQ(NumberedLine(last), LastLogLine()) << "the newest line is the last text of the log";
}

static void AppendManyLines(int lines, int cap)
{
    LogSetTextCap(cap);
    EmptyLog();
    DWORD start = GetTickCount();
    for (int i = 0; i < lines; i++) {
        LogAppend(NumberedLine(i).c_str());
        if (i % 1000 == 0)
            PumpMessages();
    }
    DWORD elapsed = GetTickCount() - start;
    PumpMessages();
    printf("[          ] %d lines appended under a cap of %d in %lu ms\n", lines, cap, (unsigned long)elapsed);
    int first = 0;
    ExpectLogHoldsNumberedTail(lines - 1, cap, &first);
    EXPECT_GT(first, 0) << "old lines were dropped";
    EXPECT_GE(LogText().size(), (size_t)cap / 2) << "trimming keeps a generous history";
    LogSetTextCap(0);
}

TEST_F(Conversation, LogLimitIsRaisedAboveTheDefault)
{
    LogSetTextCap(0);
    EmptyLog();
    std::string line(999, 'x');
    for (int i = 0; i < 40; i++)           // 40,040 characters: past the default 30,000
        LogAppend(line.c_str());
    EXPECT_EQ(40040u, LogText().size()) << "no line vanished at the control's default limit";
    EXPECT_EQ(line, LastLogLine());
    EXPECT_GE((LONG)SendMessageA(ImLog, EM_GETLIMITTEXT, 0, 0), (LONG)LOG_TEXT_CAP);
}

TEST_F(Conversation, HundredThousandLinesKeepTheNewestUnderTheCap)
{
    // A small cap and the window hidden keep the run short under Wine (see above).
    ShowWindow(SignOnWindow, SW_HIDE);
    ShowWindow(MainWindow, SW_HIDE);
    AppendManyLines(100000, LOG_TEST_CAP);
    ShowWindow(MainWindow, SW_SHOW);
    ShowWindow(SignOnWindow, SW_SHOW);
}

TEST_F(Conversation, DISABLED_HundredThousandLinesUnderTheFullCap)
{
    // About 12 minutes under Wine on Xvfb, with the window hidden (much longer shown).
    ShowWindow(SignOnWindow, SW_HIDE);
    ShowWindow(MainWindow, SW_HIDE);
    AppendManyLines(100000, LOG_TEXT_CAP);
    ShowWindow(MainWindow, SW_SHOW);
    ShowWindow(SignOnWindow, SW_SHOW);
}

TEST_F(Conversation, VisibleLogPastTheFullCapKeepsTheNewest)
{
    // Fill the log to just under LOG_TEXT_CAP in one entry of many lines, then
    // cross the cap line by line with the window shown.
    LogSetTextCap(0);
    EmptyLog();
    std::string block;
    int next = 200000;
    while (block.size() < (size_t)LOG_TEXT_CAP - 3000)
        block += NumberedLine(next++) + "\r\n";
    block.resize(block.size() - 2);       // LogAppend adds the last line break
    LogAppend(block.c_str());
    int first = 0;
    ExpectLogHoldsNumberedTail(next - 1, LOG_TEXT_CAP, &first);
    EXPECT_EQ(200000, first);
    DWORD start = GetTickCount();
    int first_new = next;
    for (int i = 0; i < 60; i++)
        LogAppend(NumberedLine(next++).c_str());
    DWORD elapsed = GetTickCount() - start;
    PumpMessages();
    printf("[          ] %d lines appended to a shown log at the cap in %lu ms\n", next - first_new,
           (unsigned long)elapsed);
    ExpectLogHoldsNumberedTail(next - 1, LOG_TEXT_CAP, &first);
    EXPECT_GT(first, 200000) << "the oldest lines were dropped";
    EXPECT_LE(LogText().size(), (size_t)LOG_TEXT_TRIM_TO + 60 * 120) << "trimmed to LOG_TEXT_TRIM_TO, then 60 lines";
}

TEST_F(Conversation, IncomingMessagesPastTheFullCapKeepTheNewest)
{
    // Through the real event path, window shown: long incoming lines past the cap.
    LogSetTextCap(0);
    EmptyLog();
    std::string text(1000, 'm');
    const int line = 10 + 2 + 1000 + 2;                   // "SenderNNNN: " text CR LF
    std::string block;
    int count = 0;
    while (block.size() < (size_t)LOG_TEXT_CAP - 20 * line) {
        char name[32];
        wsprintfA(name, "Sender%04d", count++);
        block += std::string(name) + ": " + text + "\r\n";
    }
    block.resize(block.size() - 2);
    LogAppend(block.c_str());
    for (int i = 0; i < 40; i++) {
        char name[32];
        wsprintfA(name, "Sender%04d", count++);
        PostSessionEvent(MainWindow, EVT_IM_RECEIVED, 0, name, text.c_str());
    }
    PumpMessages();
    char last[32];
    wsprintfA(last, "Sender%04d", count - 1);
    EXPECT_EQ(std::string(last) + ": " + text, LastLogLine());
    std::string log = LogText();
    EXPECT_LT(log.size(), (size_t)LOG_TEXT_CAP);
    EXPECT_EQ(0, log.compare(0, 6, "Sender")) << "the log starts at a whole line: " << log.substr(0, 40);
    EXPECT_NE(0, log.compare(0, 10, "Sender0000")) << "the oldest lines were dropped";
    EXPECT_EQ(0u, log.size() % line) << "only whole lines of 1014 characters remain";
    EXPECT_STREQ(last, ImTarget);
}

TEST_F(Conversation, ALineLongerThanTheCapStillAppears)
{
    LogSetTextCap(1000);
    LogAppend("short one");
    std::string huge(1500, 'h');
    LogAppend(huge.c_str());
    EXPECT_EQ(huge + "\r\n", LogText()) << "everything older is dropped, the new line is whole";
    LogAppend("next");
    EXPECT_EQ("next\r\n", LogText());
    LogSetTextCap(0);
}
