// Helpers of the conversation, presentation and keyword tests: the real
// application started in-process once per test program, message pumping,
// reading the controls back, and a connected socket pair on 127.0.0.1 that
// stands in for the BOS connection.
#ifndef BWL_TESTS_PANE_SUPPORT_H
#define BWL_TESTS_PANE_SUPPORT_H

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "session/session.h"
#include "shell/shell.h"

// Starts the application (both windows, the session record) once. Every test
// program that includes this header registers it as a global environment.
class PaneAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        int rc = AppStart(GetModuleHandleA(NULL), "", SW_SHOW);
        ASSERT_EQ(0, rc) << "AppStart(GetModuleHandleA(NULL), \"\", SW_SHOW) failed";
        ASSERT_TRUE(MainWindow != NULL) << "MainWindow not created";
        ASSERT_TRUE(ImLog != NULL) << "ImLog not created";
    }
};

// Dispatches everything waiting for this thread, as the message loop would
// (without the Enter routing, which the tests call explicitly).
inline void PumpMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Posts a real event with PostSessionEvent and dispatches it.
inline void DeliverEvent(int kind, int value, const char *name, const char *text)
{
    PostSessionEvent(MainWindow, kind, value, name, text);
    PumpMessages();
}

inline std::string WindowText(HWND hwnd)
{
    if (!hwnd)
        return "<no window>";
    int n = GetWindowTextLengthA(hwnd);
    std::string s((size_t)n + 1, '\0');
    int got = GetWindowTextA(hwnd, &s[0], n + 1);
    s.resize(got > 0 ? (size_t)got : 0);
    return s;
}

inline std::string LogText() { return WindowText(ImLog); }

// What the log gained since a length read before (when nothing was trimmed).
inline std::string LogSince(size_t mark)
{
    std::string t = LogText();
    return t.size() >= mark ? t.substr(mark) : "<log shrank from " + std::to_string(mark) + ">";
}

// The last entry of the log without its "\r\n".
inline std::string LastLogLine()
{
    std::string t = LogText();
    if (t.size() < 2 || t.compare(t.size() - 2, 2, "\r\n") != 0)
        return "<log does not end with CR LF>";
    t.resize(t.size() - 2);
    size_t p = t.rfind("\r\n");
    return p == std::string::npos ? t : t.substr(p + 2);
}

inline std::vector<std::string> BuddyEntries()
{
    std::vector<std::string> out;
    int count = (int)SendMessageA(BuddyList, LB_GETCOUNT, 0, 0);
    for (int i = 0; i < count; i++) {
        int len = (int)SendMessageA(BuddyList, LB_GETTEXTLEN, (WPARAM)i, 0);
        std::string s((size_t)(len > 0 ? len : 0) + 1, '\0');
        SendMessageA(BuddyList, LB_GETTEXT, (WPARAM)i, (LPARAM)&s[0]);
        s.resize((size_t)(len > 0 ? len : 0));
        out.push_back(s);
    }
    return out;
}

inline std::string Join(const std::vector<std::string> &v)
{
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++)
        s += (i ? ", \"" : "\"") + v[i] + "\"";
    return s + "]";
}

// A connected pair of blocking TCP sockets on 127.0.0.1.
struct SocketPair {
    SOCKET client = INVALID_SOCKET;   // the program's end: goes into Session.socket
    SOCKET server = INVALID_SOCKET;   // the test's end: reads what the program sent

    bool Open()
    {
        SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
        if (listener == INVALID_SOCKET)
            return false;
        sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = 0;
        int salen = sizeof sa;
        bool ok = bind(listener, (sockaddr *)&sa, sizeof sa) == 0 && listen(listener, 1) == 0 &&
                  getsockname(listener, (sockaddr *)&sa, &salen) == 0;
        if (ok) {
            client = socket(AF_INET, SOCK_STREAM, 0);
            ok = client != INVALID_SOCKET && connect(client, (sockaddr *)&sa, sizeof sa) == 0;
        }
        if (ok) {
            server = accept(listener, NULL, NULL);
            ok = server != INVALID_SOCKET;
        }
        closesocket(listener);
        return ok;
    }

    void Close()
    {
        if (client != INVALID_SOCKET)
            closesocket(client);
        if (server != INVALID_SOCKET)
            closesocket(server);
        client = server = INVALID_SOCKET;
    }

    // Bytes readable on the test's end within timeout_ms (0: only what is there).
    bool Readable(int timeout_ms)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(server, &set);
        timeval tv;
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
        return select(0, &set, NULL, NULL, &tv) == 1;
    }

    // Reads exactly n bytes, waiting at most about 5 s for each piece.
    bool ReadExact(unsigned char *buf, int n)
    {
        int got = 0;
        while (got < n) {
            if (!Readable(5000))
                return false;
            int r = recv(server, (char *)buf + got, n - got, 0);
            if (r <= 0)
                return false;
            got += r;
        }
        return true;
    }

    // Reads one FLAP frame: channel and payload. False on a bad or missing frame.
    bool ReadFrame(int *channel, std::vector<unsigned char> *payload)
    {
        unsigned char head[6];
        if (!ReadExact(head, 6) || head[0] != 0x2A)
            return false;
        *channel = head[1];
        int len = (head[4] << 8) | head[5];
        payload->assign((size_t)len, 0);
        return len == 0 || ReadExact(payload->data(), len);
    }
};

inline std::string Hex(const std::vector<unsigned char> &v)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < v.size(); i++) {
        if (i)
            s += ' ';
        s += digits[v[i] >> 4];
        s += digits[v[i] & 15];
    }
    return s;
}

// The SNAC 0x0004/0x0006 that an instant message to recipient with text makes.
inline std::vector<unsigned char> ExpectedImSnac(const std::string &recipient, const std::string &text)
{
    std::vector<unsigned char> v = {0x00, 0x04, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC8};
    for (int i = 0; i < 8; i++)
        v.push_back(0);
    v.push_back(0x00);
    v.push_back(0x01);
    v.push_back((unsigned char)recipient.size());
    v.insert(v.end(), recipient.begin(), recipient.end());
    size_t n = text.size();
    v.insert(v.end(), {0x00, 0x02, (unsigned char)((n + 13) >> 8), (unsigned char)(n + 13)});
    v.insert(v.end(), {0x05, 0x01, 0x00, 0x01, 0x01});
    v.insert(v.end(), {0x01, 0x01, (unsigned char)((n + 4) >> 8), (unsigned char)(n + 4)});
    v.insert(v.end(), {0x00, 0x00, 0x00, 0x00});
    v.insert(v.end(), text.begin(), text.end());
    return v;
}

#endif
