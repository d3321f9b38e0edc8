// SIGN ON in the running application: what the form hands to the session and
// where the session connects. Every sign-on goes to port 5190, so this test
// program holds that port alone and listens on 127.0.0.1:5190 itself: the
// listener sees the connection and hangs up, and the failure event that
// follows is taken out of the queue before anything shows it.
#include "pane_support.h"

#include <string.h>

namespace {

// Takes the place of the real URL opener through OpenUrlHandler, so that nothing the application
// asks to open during these tests leaves the test program.
INT_PTR IgnoreUrl(const char *) { return 42; }

// Starts the application once for all the tests here. The URL handler is set before AppStart, so
// an address opened during the start also ends in IgnoreUrl.
class SignOnFormEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        OpenUrlHandler = IgnoreUrl;
        ASSERT_EQ(0, AppStart(GetModuleHandleA(NULL), "", SW_SHOW));
        PumpMessages();
    }
};

// Registered while statics are initialized, which is before main runs the tests. GoogleTest owns
// the environment from here on and deletes it itself.
[[maybe_unused]] ::testing::Environment *const AppEnv =
    ::testing::AddGlobalTestEnvironment(new SignOnFormEnvironment);

class SignOnForm : public ::testing::Test {
protected:
    // INVALID_SOCKET means that there is nothing to close. SetUp puts it back after a failed bind,
    // because TearDown runs for a skipped test too and would otherwise close the socket twice.
    SOCKET listener = INVALID_SOCKET;

    void SetUp() override
    {
        PumpMessages();
        listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(INVALID_SOCKET, listener);
        sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(5190);
        if (bind(listener, (sockaddr *)&sa, sizeof sa) != 0 || listen(listener, 4) != 0) {
            closesocket(listener);
            listener = INVALID_SOCKET;
            GTEST_SKIP() << "127.0.0.1:5190 is taken by another program (error "
                         << WSAGetLastError() << ")";
        }
        SendMessageA(SignOnModem, BM_SETCHECK, BST_UNCHECKED, 0);   // silent
        ShowWindow(SignOnWindow, SW_SHOW);
    }

    // The attempt is ended before the listener closes. The fields are then put back to their
    // defaults, since all the tests share one Sign-On window.
    void TearDown() override
    {
        FinishAttempt();
        if (listener != INVALID_SOCKET)
            closesocket(listener);
        SetWindowTextA(SignOnName, DemoScreenName);
        SetWindowTextA(SignOnPassword, DemoPassword);
        SetWindowTextA(SignOnServer, ServiceHost);
        SendMessageA(SignOnModem, BM_SETCHECK, BST_CHECKED, 0);
    }

    // SetWindowTextA is not held to an edit control's typing limit, so even 200 characters reach
    // the form whole.
    static void Fill(const std::string &name, const std::string &password, const std::string &server)
    {
        SetWindowTextA(SignOnName, name.c_str());
        SetWindowTextA(SignOnPassword, password.c_str());
        SetWindowTextA(SignOnServer, server.c_str());
    }

    // Sends the command that a click on the button sends. SendMessageA returns only when the
    // handler is done, so Session and the status text can be read straight afterwards.
    static LRESULT PressSignOn()
    {
        return SendMessageA(SignOnWindow, WM_COMMAND, MAKEWPARAM(IDC_SIGNON_GO, BN_CLICKED), 0);
    }

    // Accepts one connection on 127.0.0.1:5190 within timeout_ms and hangs up.
    bool AcceptAndHangUp(DWORD timeout_ms)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener, &set);
        // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
        timeval tv = {(long)(timeout_ms / 1000), (long)(timeout_ms % 1000) * 1000};
        // Exactly 1 means that a connection is waiting, so accept does not block. A timeout gives
        // 0 and a failure SOCKET_ERROR.
        if (select(0, &set, NULL, NULL, &tv) != 1)
            return false;
        SOCKET s = accept(listener, NULL, NULL);
        if (s == INVALID_SOCKET)
            return false;
        closesocket(s);
        return true;
    }

    // Lets the session thread end, stops the session and frees the events it
    // posted without presenting them (a failure would show a modal box).
    // Returns the kinds of the events taken out.
    static std::vector<int> FinishAttempt()
    {
        // Waits at most 10 s. The unsigned difference stays right when the tick count wraps to
        // zero.
        for (DWORD start = GetTickCount(); Session.running && GetTickCount() - start < 10000;)
            Sleep(20);
        SessionStop(&Session);
        std::vector<int> kinds;
        MSG msg;
        // Takes out session events alone and leaves other messages queued. An event removed here
        // never reaches the window procedure, so its record has to be freed here.
        while (PeekMessageA(&msg, MainWindow, WM_SESSION_EVENT, WM_SESSION_EVENT, PM_REMOVE)) {
            kinds.push_back(((SessionEvent *)msg.lParam)->kind);
            FreeSessionEvent((SessionEvent *)msg.lParam);
        }
        return kinds;
    }

    static std::string Connecting() { return std::string("Connecting to ") + ServiceHost + ":5190..."; }
};

}  // namespace

TEST_F(SignOnForm, GivenServerGetsTheFormOnPort5190)
{
    Fill("Tester", "secret", "127.0.0.1");
    EXPECT_EQ(0, (int)PressSignOn());
    EXPECT_EQ(Connecting(), WindowText(SignOnStatus)) << "the connecting text names the service host";
    EXPECT_STREQ("127.0.0.1", Session.host);
    EXPECT_EQ(5190, Session.port);
    EXPECT_STREQ("Tester", Session.screen_name);
    EXPECT_STREQ("secret", Session.password);
    EXPECT_TRUE(AcceptAndHangUp(5000)) << "no connection to 127.0.0.1:5190";
    EXPECT_TRUE(IsWindowVisible(SignOnWindow)) << "the form stays up while signing on";
    EXPECT_EQ("127.0.0.1", WindowText(SignOnServer));
    // The events are collected by the test itself, so the second FinishAttempt in TearDown finds
    // the queue already emptied.
    EXPECT_EQ(std::vector<int>{EVT_ERROR}, FinishAttempt()) << "the hang-up ends in one failure event";
}

TEST_F(SignOnForm, EmptyServerSignsOnToTheServiceHost)
{
    Fill("Tester", "secret", "");
    EXPECT_EQ(0, (int)PressSignOn());
    EXPECT_STREQ(ServiceHost, Session.host);
    EXPECT_EQ(5190, Session.port);
    EXPECT_EQ("", WindowText(SignOnServer)) << "the field itself stays empty";
    EXPECT_EQ(Connecting(), WindowText(SignOnStatus));
    // With any other ServiceHost the connection goes to another machine and this listener would
    // wait in vain.
    if (lstrcmpiA(ServiceHost, "localhost") == 0 || lstrcmpA(ServiceHost, "127.0.0.1") == 0) {
        EXPECT_TRUE(AcceptAndHangUp(5000)) << "no connection to " << ServiceHost << ":5190";
    }
}

TEST_F(SignOnForm, LongFieldsAreCutBeforeTheSessionSeesThem)
{
    std::string name(70, 'n'), password(70, 'p'), server(200, 's');
    // The capitals sit on the last character that is kept: index 62 of 63 for name and password,
    // index 126 of 127 for the server.
    name[62] = 'N';
    password[62] = 'P';
    server[126] = 'S';
    Fill(name, password, server);
    PressSignOn();
    EXPECT_EQ(name.substr(0, 63), std::string(Session.screen_name));
    EXPECT_EQ(password.substr(0, 63), std::string(Session.password));
    EXPECT_EQ(server.substr(0, 127), std::string(Session.host));
    EXPECT_EQ(name, WindowText(SignOnName)) << "the form keeps what was typed";
}

TEST_F(SignOnForm, EmptyNameAndPasswordGoUnchecked)
{
    Fill("", "", "127.0.0.1");
    PressSignOn();
    EXPECT_EQ(1, (int)Session.running) << "a session is started all the same";
    EXPECT_STREQ("", Session.screen_name);
    EXPECT_STREQ("", Session.password);
    EXPECT_TRUE(AcceptAndHangUp(5000));
}

TEST_F(SignOnForm, PressedAgainStartsANewAttempt)
{
    Fill("First", "pw", "127.0.0.1");
    PressSignOn();
    EXPECT_TRUE(AcceptAndHangUp(5000));
    FinishAttempt();
    // Overwrites the first attempt's text. Without this the old connecting line would satisfy the
    // check below even if the second press wrote nothing.
    SetWindowTextA(SignOnStatus, "something else");
    Fill("Second", "pw", "127.0.0.1");
    PressSignOn();
    EXPECT_STREQ("Second", Session.screen_name);
    EXPECT_EQ(Connecting(), WindowText(SignOnStatus));
    EXPECT_TRUE(AcceptAndHangUp(5000));
}
