// The session record, SessionStart and SessionStop, and the sign-on half of
// the session thread.
//
// Concurrency (decided on top of the Parts, which leave it open):
// - Every SessionStart bumps `generation` under `lock` and hands the new thread
//   its ticket in a launch record. The thread changes the record (its two
//   sockets, signed_on, running) and posts events only under `lock` and only
//   while its ticket equals `generation`; a thread left behind by a newer
//   SessionStart leaves the record alone, closes only a socket it never
//   stored there, and ends silently.
// - Both connections, authorization and BOS, are kept in the record while
//   they are open (`auth_socket`, `socket`), so that a stop can end either.
//   Whoever ends one first takes it out of its field with one atomic exchange
//   for -1 and closes it; the other finds -1 and closes nothing, so each
//   connection is closed exactly once, and closing wakes a thread blocked in
//   recv on it at once. SessionStop never takes `lock` (it must return within
//   its wait even while a send holds the lock); the session thread takes and
//   closes under `lock`, and only while its ticket is current.
// - A stop (`running` cleared) ends a sign-on under way: the thread closes
//   what it holds and ends, and a failure that the stop caused is not
//   reported.
// - Every send, from either thread, happens under `lock` after checking that
//   a field still holds that connection (and, for the session thread, that
//   its ticket is current). A new connection can only begin after
//   SessionStart has passed `lock`, so a socket number never reaches a newer
//   connection while a send on the old one is under way.
#include "session/session.h"
#include "settings.h"

OscarSession Session;

typedef struct SessionLaunch {
    OscarSession *session;
    LONG generation;
} SessionLaunch;

void SessionInit(OscarSession *s, HWND notify_window)
{
    ZeroMemory(s, sizeof *s);
    s->socket = -1;
    s->auth_socket = -1;
    s->notify_window = notify_window;
    InitializeCriticalSection(&s->lock);
}

int SessionIsCurrent(OscarSession *s, LONG ticket)
{
    // Written under lock only; an aligned 32-bit read needs none.
    return *(volatile LONG *)&s->generation == ticket;
}

// Whether the thread holding `ticket` is still wanted: current, and no stop
// since its start.
static int Wanted(OscarSession *s, LONG ticket)
{
    return SessionIsCurrent(s, ticket) && s->running;
}

void SessionTakeSocket(volatile LONG *field)
{
    LONG sock = InterlockedExchange(field, -1);
    if (sock != -1) {
        shutdown((SOCKET)sock, 2 /* SD_BOTH */);
        CloseSocket((int)sock);
    }
}

void SessionStop(OscarSession *s)
{
    InterlockedExchange(&s->running, 0);
    InterlockedExchange(&s->signed_on, 0);
    SessionTakeSocket(&s->auth_socket);
    SessionTakeSocket(&s->socket);
    if (s->thread != NULL) {
        WaitForSingleObject(s->thread, 1500);
        CloseHandle(s->thread);
        s->thread = NULL;
    }
}

int SessionStart(OscarSession *s, const char *host, int port,
                 const char *screen_name, const char *password)
{
    if (s->running || s->thread != NULL)
        SessionStop(s);

    SessionLaunch *launch = (SessionLaunch *)HeapAlloc(GetProcessHeap(), 0, sizeof(SessionLaunch));
    if (launch == NULL)
        return -1;

    EnterCriticalSection(&s->lock);
    LONG ticket = s->generation + 1;
    s->generation = ticket;
    lstrcpynA(s->host, host, sizeof s->host);
    s->port = port;
    lstrcpynA(s->screen_name, screen_name, sizeof s->screen_name);
    lstrcpynA(s->password, password, sizeof s->password);
    // A thread left behind may have set the flag or stored a connection
    // after the last stop: the new session starts with none of them.
    InterlockedExchange(&s->signed_on, 0);
    SessionTakeSocket(&s->auth_socket);
    SessionTakeSocket(&s->socket);
    InterlockedExchange(&s->running, 1);
    LeaveCriticalSection(&s->lock);

    launch->session = s;
    launch->generation = ticket;
    DWORD id;
    s->thread = CreateThread(NULL, 0, SessionThread, launch, 0, &id);
    if (s->thread == NULL) {
        HeapFree(GetProcessHeap(), 0, launch);
        EnterCriticalSection(&s->lock);
        if (SessionIsCurrent(s, ticket))
            InterlockedExchange(&s->running, 0);
        LeaveCriticalSection(&s->lock);
        return -1;
    }
    return 0;
}

// To fail with a message: post EVT_ERROR, then clear running, both only
// while the thread is wanted. Returns the thread's result, 0.
static DWORD Fail(OscarSession *s, LONG ticket, const char *text)
{
    int refused = 0;
    EnterCriticalSection(&s->lock);
    if (Wanted(s, ticket)) {
        refused = !PostSessionEvent(s->notify_window, EVT_ERROR, 0, "", text);
        InterlockedExchange(&s->running, 0);
    }
    LeaveCriticalSection(&s->lock);
    if (refused)
        SessionRepostState(s, ticket, EVT_ERROR, "", text);
    return 0;
}

// Stores the connection `sock` in `field` (under lock) while the thread is
// wanted, and closes it otherwise. Whether it was stored.
static int Keep(OscarSession *s, LONG ticket, volatile LONG *field, int sock)
{
    EnterCriticalSection(&s->lock);
    int wanted = Wanted(s, ticket);
    if (wanted)
        InterlockedExchange(field, sock);
    LeaveCriticalSection(&s->lock);
    if (!wanted)
        CloseSocket(sock);
    return wanted;
}

DWORD WINAPI SessionThread(LPVOID arg)
{
    SessionLaunch *launch = (SessionLaunch *)arg;
    OscarSession *s = launch->session;
    LONG ticket = launch->generation;
    HeapFree(GetProcessHeap(), 0, launch);

    // The thread's own copies of the sign-on parameters: a newer SessionStart
    // may rewrite the record while a thread left behind still runs.
    char host[sizeof s->host];
    char screen_name[SCREEN_NAME_SIZE];
    char password[SCREEN_NAME_SIZE];
    int port;
    EnterCriticalSection(&s->lock);
    int current = SessionIsCurrent(s, ticket);
    lstrcpynA(host, s->host, sizeof host);
    lstrcpynA(screen_name, s->screen_name, sizeof screen_name);
    lstrcpynA(password, s->password, sizeof password);
    port = s->port;
    LeaveCriticalSection(&s->lock);
    if (!current)
        return 0;

    uint8_t buf[RECV_CAPACITY];
    uint8_t login[LOGIN_PAYLOAD_MAX];
    uint8_t cookie_frame[COOKIE_PAYLOAD_MAX];
    unsigned char channel = 0;

    // 1-2. The authorization connection, in the record while it is open so
    // that a stop can end it.
    char message[sizeof "Unable to connect to " + sizeof ServiceHost + sizeof ":5190"];
    lstrcpynA(message, "Unable to connect to ", sizeof message);
    lstrcatA(message, ServiceHost);
    lstrcatA(message, ":5190");
    int auth = TcpConnect(host, port);
    if (auth == -1)
        return Fail(s, ticket, message);
    if (!Keep(s, ticket, &s->auth_socket, auth))
        return 0;

    // 3. The greeting.
    int n = FlapRecv(auth, &channel, buf, RECV_CAPACITY);
    if (n < 0 || channel != CHANNEL_SIGNON) {
        SessionReleaseSocket(s, ticket, &s->auth_socket, auth);
        return Fail(s, ticket, "OSCAR handshake failed.");
    }

    // 4-5. The login frame, with the roasted password.
    int login_len = BuildLoginPayload(screen_name, password, login);
    SecureZeroMemory(password, sizeof password);
    if (SessionSendFrame(s, ticket, auth, CHANNEL_SIGNON, login, login_len) != 0) {
        SessionReleaseSocket(s, ticket, &s->auth_socket, auth);
        return Fail(s, ticket, "Auth send failed.");
    }

    // 6. The reply, on any channel; the connection is closed at once.
    n = FlapRecv(auth, &channel, buf, RECV_CAPACITY);
    SessionReleaseSocket(s, ticket, &s->auth_socket, auth);
    if (n <= 0)
        return Fail(s, ticket, "Auth response failed.");
    if (!Wanted(s, ticket))
        return 0;

    // 7-8. BOS address and cookie.
    int address_len = 0, cookie_len = 0;
    const uint8_t *address = TlvFind(buf, n, 0x0005, &address_len);
    const uint8_t *cookie = TlvFind(buf, n, 0x0006, &cookie_len);
    char bos_host[BOS_ADDRESS_MAX + 1];
    int bos_port = DEFAULT_BOS_PORT;
    if (address == NULL || cookie == NULL
        || ParseBosAddress(address, address_len, bos_host, &bos_port) != 0)
        return Fail(s, ticket, "Invalid Screen Name or password.");
    // The cookie frame is built now: the BOS greeting reuses the buffer.
    int cookie_frame_len = BuildCookiePayload(cookie, cookie_len, cookie_frame);

    // 9-10. The BOS connection.
    int bos = TcpConnect(bos_host, bos_port);
    if (bos == -1)
        return Fail(s, ticket, "Unable to connect to BOS server.");
    if (!Keep(s, ticket, &s->socket, bos))
        return 0;

    // 11. The BOS greeting.
    n = FlapRecv(bos, &channel, buf, RECV_CAPACITY);
    if (n < 0 || channel != CHANNEL_SIGNON) {
        SessionReleaseBos(s, ticket, bos, EVT_ERROR, "BOS handshake failed.");
        return 0;
    }

    // 12-14. Cookie, stored-list request, client ready; results ignored.
    SessionSendFrame(s, ticket, bos, CHANNEL_SIGNON, cookie_frame, cookie_frame_len);
    SessionSendSnac(s, ticket, bos, 0x0013, 0x0004, REQID_STORED_LIST);
    SessionSendSnac(s, ticket, bos, 0x0001, 0x0002, REQID_CLIENT_READY);

    // 15. Signed on, unless a stop came first.
    static const char SignedOnText[] = "Connected to Brightwaveline!";
    int refused = 0;
    EnterCriticalSection(&s->lock);
    int wanted = Wanted(s, ticket);
    if (wanted) {
        InterlockedExchange(&s->signed_on, 1);
        refused = !PostSessionEvent(s->notify_window, EVT_SIGNED_ON, 0, screen_name, SignedOnText);
    }
    LeaveCriticalSection(&s->lock);
    if (!wanted) {
        SessionReleaseBos(s, ticket, bos, 0, NULL);
        return 0;
    }
    if (refused)
        SessionRepostState(s, ticket, EVT_SIGNED_ON, screen_name, SignedOnText);

    // 16. The reader loop, which ends the thread.
    return (DWORD)SessionReaderLoop(s, ticket, bos, buf);
}
