// Figures for the OSCAR session on loopback, against servers on threads of
// this process. Prints; asserts nothing.
//
// (a) Reader throughput: a real session signs on, then the server floods N
//     frames (buddy arrivals and instant messages, half each) and a closing
//     channel-4 frame. Timed from the first flood byte to EVT_SIGNED_OFF at a
//     message-only window, every event counted there. Beside it a bare loop
//     recv()s the same bytes from the same kind of socket and does nothing
//     else.
// (b) Sign-on time: SessionStart to EVT_SIGNED_ON at the window, beside a bare
//     connect-and-exchange of the same frames on this thread.
//
// Usage: bench_session [frames per flood] [flood runs] [sign-on runs]
#include "session/session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "bench_clock.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// --- Frames -------------------------------------------------------------------

void AppendFrame(Bytes &out, unsigned channel, const uint8_t *payload, int len) {
    static unsigned sequence = 0;
    uint8_t header[FLAP_HEADER_SIZE];
    FlapBuildHeader(header, channel, ++sequence, (unsigned)len);
    out.insert(out.end(), header, header + FLAP_HEADER_SIZE);
    if (len > 0)
        out.insert(out.end(), payload, payload + len);
}

void AppendSnacFrame(Bytes &out, unsigned family, unsigned subtype, const uint8_t *data, int len) {
    uint8_t snac[SNAC_MAX_SIZE];
    int n = BuildSnac(family, subtype, 0, data, len, snac);
    AppendFrame(out, CHANNEL_SNAC, snac, n);
}

void AppendBuddyArrived(Bytes &out, const char *name) {
    uint8_t data[128];
    int len = (int)strlen(name);
    data[0] = (uint8_t)len;
    memcpy(data + 1, name, len);
    int used = 1 + len;
    used = TlvPut(data, used, 0x0001, "\x00\x10", 2);           // user class
    used = TlvPut(data, used, 0x0003, "\x00\x00\x00\x2A", 4);   // sign-on time
    AppendSnacFrame(out, 0x0003, 0x000B, data, used);
}

void AppendIncomingIm(Bytes &out, const char *sender, const char *text) {
    uint8_t message[1100], data[1200];
    int text_len = (int)strlen(text);
    uint8_t text_value[1100] = {0, 0, 0, 0};
    memcpy(text_value + 4, text, text_len);
    int message_len = TlvPut(message, 0, 0x0501, "\x01", 1);
    message_len = TlvPut(message, message_len, 0x0101, text_value, text_len + 4);

    int name_len = (int)strlen(sender);
    memset(data, 0x11, 8);                                      // message cookie
    PutU16BE(data + 8, 1);                                      // ICBM channel
    data[10] = (uint8_t)name_len;
    memcpy(data + 11, sender, name_len);
    int used = 11 + name_len;
    PutU16BE(data + used, 0);                                   // warning level
    PutU16BE(data + used + 2, 1);                               // TLV count
    used = TlvPut(data, used + 4, 0x0001, "\x00\x10", 2);
    used = TlvPut(data, used, 0x0002, message, message_len);
    AppendSnacFrame(out, 0x0004, 0x0007, data, used);
}

// N frames, alternately a buddy arrival and an instant message, then the
// server's closing frame.
Bytes MakeFlood(int frames) {
    Bytes out;
    char name[32], text[96];
    for (int i = 0; i < frames; i++) {
        snprintf(name, sizeof name, "Buddy %05d", i % 50000);
        if (i % 2 == 0) {
            AppendBuddyArrived(out, name);
        } else {
            snprintf(text, sizeof text, "Message number %d from the loopback benchmark.", i);
            AppendIncomingIm(out, name, text);
        }
    }
    AppendFrame(out, CHANNEL_CLOSE, NULL, 0);
    return out;
}

int SendFrame(int sock, unsigned channel, const uint8_t *payload, int len) {
    Bytes frame;
    AppendFrame(frame, channel, payload, len);
    return SendAll(sock, frame.data(), (int)frame.size()) < 0 ? -1 : 0;
}

// --- Servers ------------------------------------------------------------------

int Listen(int *port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = 0;
    int alen = sizeof a;
    if (s == INVALID_SOCKET || bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 4) != 0
        || getsockname(s, (struct sockaddr *)&a, &alen) != 0) {
        fprintf(stderr, "cannot listen on 127.0.0.1\n");
        exit(1);
    }
    *port = ntohs(a.sin_port);
    return (int)s;
}

int Accept(int listener) {
    return (int)accept((SOCKET)listener, NULL, NULL);
}

// Closes our side after the peer has closed its own, so that nothing the
// peer still has to read is lost to a reset.
void CloseAfterPeer(int sock) {
    char sink[512];
    shutdown((SOCKET)sock, 1 /* SD_SEND */);
    while (recv((SOCKET)sock, sink, sizeof sink, 0) > 0) {
    }
    closesocket((SOCKET)sock);
}

struct Server {
    int auth_listener, bos_listener, flood_listener;
    int auth_port, bos_port, flood_port;
    Bytes flood;
    Bytes auth_reply;
    int with_flood;              // what the BOS side sends after sign-on
    volatile double flood_start; // the moment before the first flood byte
};

const uint8_t GREETING[4] = {0, 0, 0, 1};

// One authorization exchange and one BOS connection, then the flood (or only
// the closing frame).
DWORD WINAPI ServeSignOn(LPVOID arg) {
    Server *srv = (Server *)arg;
    uint8_t buf[RECV_CAPACITY];
    unsigned char channel;

    int auth = Accept(srv->auth_listener);
    SendFrame(auth, CHANNEL_SIGNON, GREETING, 4);
    FlapRecv(auth, &channel, buf, RECV_CAPACITY);                 // login
    SendFrame(auth, CHANNEL_CLOSE, srv->auth_reply.data(), (int)srv->auth_reply.size());
    CloseAfterPeer(auth);

    int bos = Accept(srv->bos_listener);
    SendFrame(bos, CHANNEL_SIGNON, GREETING, 4);
    for (int i = 0; i < 3; i++)                                  // cookie, two SNACs
        FlapRecv(bos, &channel, buf, RECV_CAPACITY);
    if (srv->with_flood) {
        srv->flood_start = Now();
        SendAll(bos, srv->flood.data(), (int)srv->flood.size());
    } else {
        SendFrame(bos, CHANNEL_CLOSE, NULL, 0);
    }
    CloseAfterPeer(bos);
    return 0;
}

DWORD WINAPI ServeBareFlood(LPVOID arg) {
    Server *srv = (Server *)arg;
    int sock = Accept(srv->flood_listener);
    srv->flood_start = Now();
    SendAll(sock, srv->flood.data(), (int)srv->flood.size());
    CloseAfterPeer(sock);
    return 0;
}

HANDLE StartServer(LPTHREAD_START_ROUTINE routine, Server *srv) {
    DWORD id;
    HANDLE h = CreateThread(NULL, 0, routine, srv, 0, &id);
    if (h == NULL) {
        fprintf(stderr, "cannot start the server thread\n");
        exit(1);
    }
    return h;
}

void JoinServer(HANDLE h) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

// --- The receiving window -------------------------------------------------

struct Received {
    long events[8];
    double signed_on_at, signed_off_at;
} Got;

LRESULT CALLBACK EventWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_SESSION_EVENT)
        return DefWindowProcA(hwnd, msg, wp, lp);
    SessionEvent *ev = (SessionEvent *)lp;
    if (ev == NULL)
        return 0;
    if (ev->kind >= 1 && ev->kind <= 7)
        Got.events[ev->kind]++;
    if (ev->kind == EVT_SIGNED_ON)
        Got.signed_on_at = Now();
    else if (ev->kind == EVT_SIGNED_OFF)
        Got.signed_off_at = Now();
    else if (ev->kind == EVT_ERROR)
        fprintf(stderr, "sign-on failed: %s\n", ev->text);
    FreeSessionEvent(ev);
    return 0;
}

HWND MakeEventWindow() {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = EventWindowProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "BwlBenchEvents";
    RegisterClassA(&wc);
    return CreateWindowA("BwlBenchEvents", "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
}

// Runs the message loop until `kind` has arrived `count` times in all, or an
// error event arrives, or 120 s pass. Returns 0 when it arrived.
int PumpUntil(int kind, long count) {
    double deadline = Now() + 120;
    while (Got.events[kind] < count) {
        if (Got.events[EVT_ERROR] > 0 || Now() > deadline)
            return -1;
        MSG m;
        while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        if (Got.events[kind] < count)
            MsgWaitForMultipleObjects(0, NULL, FALSE, 100, QS_ALLINPUT);
    }
    return 0;
}

// --- Runs -------------------------------------------------------------------------

const char *SCREEN_NAME = "BenchUser";
const char *PASSWORD = "bench-password";

// One signed-on session that takes the whole flood. Returns its seconds, or
// -1; *events gets the buddy and message events the window received.
double ReaderFloodRun(Server *srv, long *events) {
    memset(&Got, 0, sizeof Got);
    srv->with_flood = 1;
    HANDLE server = StartServer(ServeSignOn, srv);
    SessionStart(&Session, "127.0.0.1", srv->auth_port, SCREEN_NAME, PASSWORD);
    int ok = PumpUntil(EVT_SIGNED_OFF, 1);
    SessionStop(&Session);
    JoinServer(server);
    *events = Got.events[EVT_BUDDY_ONLINE] + Got.events[EVT_IM_RECEIVED];
    return ok == 0 ? Got.signed_off_at - srv->flood_start : -1;
}

// The same bytes through recv() alone.
double BareFloodRun(Server *srv) {
    static char buf[RECV_CAPACITY];
    HANDLE server = StartServer(ServeBareFlood, srv);
    int sock = TcpConnect("127.0.0.1", srv->flood_port);
    size_t total = 0;
    while (total < srv->flood.size()) {
        int n = recv((SOCKET)sock, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        total += (size_t)n;
    }
    double end = Now();
    closesocket((SOCKET)sock);
    JoinServer(server);
    return total == srv->flood.size() ? end - srv->flood_start : -1;
}

// The same bytes read frame by frame with FlapRecv, as the reader loop reads
// them, and classified, but nothing posted.
double FramedFloodRun(Server *srv) {
    static uint8_t buf[RECV_CAPACITY];
    HANDLE server = StartServer(ServeBareFlood, srv);
    int sock = TcpConnect("127.0.0.1", srv->flood_port);
    IncomingEvent ev;
    unsigned char channel = 0;
    for (;;) {
        int n = FlapRecv(sock, &channel, buf, RECV_CAPACITY);
        if (n < 0)
            break;
        if (ReaderClassifyFrame(channel, buf, n, &ev) == READER_END)
            break;
    }
    double end = Now();
    closesocket((SOCKET)sock);
    JoinServer(server);
    return end - srv->flood_start;
}

// SessionStart to EVT_SIGNED_ON at the window.
double SessionSignOnRun(Server *srv) {
    memset(&Got, 0, sizeof Got);
    srv->with_flood = 0;
    HANDLE server = StartServer(ServeSignOn, srv);
    double start = Now();
    SessionStart(&Session, "127.0.0.1", srv->auth_port, SCREEN_NAME, PASSWORD);
    int ok = PumpUntil(EVT_SIGNED_ON, 1);
    double took = Got.signed_on_at - start;
    if (ok == 0)
        ok = PumpUntil(EVT_SIGNED_OFF, 1);
    SessionStop(&Session);
    JoinServer(server);
    return ok == 0 ? took : -1;
}

// The same frames on this thread: connect, greeting, login, reply, connect,
// greeting, cookie, two SNACs. Each frame goes out as header and payload in
// two sends, as the session writes them.
int SendSplitFrame(int sock, unsigned channel, const uint8_t *payload, int len) {
    static unsigned sequence = 0;
    uint8_t header[FLAP_HEADER_SIZE];
    FlapBuildHeader(header, channel, ++sequence, (unsigned)len);
    if (SendAll(sock, header, FLAP_HEADER_SIZE) < 0)
        return -1;
    return len > 0 && SendAll(sock, payload, len) < 0 ? -1 : 0;
}

double BareSignOnRun(Server *srv) {
    static uint8_t buf[RECV_CAPACITY];
    static uint8_t cookie_frame[COOKIE_PAYLOAD_MAX];
    uint8_t login[LOGIN_PAYLOAD_MAX], snac[SNAC_MAX_SIZE];
    unsigned char channel;
    srv->with_flood = 0;
    HANDLE server = StartServer(ServeSignOn, srv);

    double start = Now();
    int auth = TcpConnect("127.0.0.1", srv->auth_port);
    FlapRecv(auth, &channel, buf, RECV_CAPACITY);
    SendSplitFrame(auth, CHANNEL_SIGNON, login, BuildLoginPayload(SCREEN_NAME, PASSWORD, login));
    int n = FlapRecv(auth, &channel, buf, RECV_CAPACITY);
    closesocket((SOCKET)auth);
    int address_len = 0, cookie_len = 0;
    const uint8_t *address = TlvFind(buf, n, 0x0005, &address_len);
    const uint8_t *cookie = TlvFind(buf, n, 0x0006, &cookie_len);
    char host[BOS_ADDRESS_MAX + 1];
    int port = DEFAULT_BOS_PORT;
    if (address == NULL || cookie == NULL || ParseBosAddress(address, address_len, host, &port) != 0)
        return -1;
    int cookie_frame_len = BuildCookiePayload(cookie, cookie_len, cookie_frame);
    int bos = TcpConnect(host, port);
    FlapRecv(bos, &channel, buf, RECV_CAPACITY);
    SendSplitFrame(bos, CHANNEL_SIGNON, cookie_frame, cookie_frame_len);
    SendSplitFrame(bos, CHANNEL_SNAC, snac, BuildSnac(0x0013, 0x0004, REQID_STORED_LIST, NULL, 0, snac));
    SendSplitFrame(bos, CHANNEL_SNAC, snac, BuildSnac(0x0001, 0x0002, REQID_CLIENT_READY, NULL, 0, snac));
    double took = Now() - start;

    FlapRecv(bos, &channel, buf, RECV_CAPACITY);                  // the closing frame
    closesocket((SOCKET)bos);
    JoinServer(server);
    return took;
}

void PrintRate(const char *what, double frames, const std::vector<double> &seconds) {
    double med = Median(seconds);
    printf("  %-34s %10.0f frames/s  (median %.3f s; runs:", what, frames / med, med);
    for (double s : seconds)
        printf(" %.3f", s);
    printf(")\n");
}

}  // namespace

int main(int argc, char **argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 20000;
    int flood_runs = argc > 2 ? atoi(argv[2]) : 5;
    int signon_runs = argc > 3 ? atoi(argv[3]) : 21;
    if (frames < 2 || flood_runs < 1 || signon_runs < 1) {
        fprintf(stderr, "usage: bench_session [frames >= 2] [flood runs] [sign-on runs]\n");
        return 2;
    }

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0) {
        fprintf(stderr, "WSAStartup failed\n");
        return 1;
    }
    HWND window = MakeEventWindow();
    SessionInit(&Session, window);

    static Server srv;
    srv.auth_listener = Listen(&srv.auth_port);
    srv.bos_listener = Listen(&srv.bos_port);
    srv.flood_listener = Listen(&srv.flood_port);
    char address[32];
    snprintf(address, sizeof address, "127.0.0.1:%d", srv.bos_port);
    uint8_t reply[512], cookie[256];
    memset(cookie, 0xC0, sizeof cookie);
    int reply_len = TlvPut(reply, 0, 0x0005, address, (int)strlen(address));
    reply_len = TlvPut(reply, reply_len, 0x0006, cookie, sizeof cookie);
    srv.auth_reply.assign(reply, reply + reply_len);
    srv.flood = MakeFlood(frames);

    printf("Reader throughput: %d frames (%d buddy arrivals, %d instant messages) + closing frame, "
           "%.2f MB, loopback TCP\n", frames, (frames + 1) / 2, frames / 2, srv.flood.size() / 1e6);
    std::vector<double> reader, bare, framed;
    for (int run = 0; run < flood_runs; run++) {
        framed.push_back(FramedFloodRun(&srv));
        long events = 0;
        double t = ReaderFloodRun(&srv, &events);
        if (t < 0 || events != frames) {
            printf("  reader run %d failed: %ld of %d events\n", run + 1, events, frames);
            return 1;
        }
        reader.push_back(t);
        double b = BareFloodRun(&srv);
        if (b < 0) {
            printf("  bare run %d failed\n", run + 1);
            return 1;
        }
        bare.push_back(b);
    }
    PrintRate("session reader loop to window:", frames + 1, reader);
    PrintRate("bare recv() of the same bytes:", frames + 1, bare);
    PrintRate("FlapRecv + classify, no events:", frames + 1, framed);
    printf("  bare rate / session rate: %.1fx\n\n", Median(reader) / Median(bare));

    printf("Sign-on time on loopback (%d runs each, medians)\n", signon_runs);
    std::vector<double> session_signon, bare_signon;
    for (int run = 0; run < signon_runs; run++) {
        double t = SessionSignOnRun(&srv);
        double b = BareSignOnRun(&srv);
        if (t < 0 || b < 0) {
            printf("  sign-on run %d failed\n", run + 1);
            return 1;
        }
        session_signon.push_back(t);
        bare_signon.push_back(b);
    }
    double ms = Median(session_signon) * 1e3, bare_ms = Median(bare_signon) * 1e3;
    std::sort(session_signon.begin(), session_signon.end());
    std::sort(bare_signon.begin(), bare_signon.end());
    printf("  SessionStart to EVT_SIGNED_ON:     %8.3f ms  (min %.3f, max %.3f)\n", ms,
           session_signon.front() * 1e3, session_signon.back() * 1e3);
    printf("  bare connect-and-exchange:         %8.3f ms  (min %.3f, max %.3f)\n", bare_ms,
           bare_signon.front() * 1e3, bare_signon.back() * 1e3);
    printf("  session time / bare time: %.1fx\n", ms / bare_ms);

    closesocket((SOCKET)srv.auth_listener);
    closesocket((SOCKET)srv.bos_listener);
    closesocket((SOCKET)srv.flood_listener);
    WSACleanup();
    return 0;
}
