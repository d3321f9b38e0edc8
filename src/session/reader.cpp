// The reader loop and its teardown: frames from the BOS connection
// become events until the connection ends; then the connection is released
// and EVT_SIGNED_OFF posted, once per signed-on connection.
#include "session/session.h"

// Whether the session thread holding `ticket` may still write on `sock`, one
// of its two connections; called under `lock`.
static int MayWrite(OscarSession *s, LONG ticket, int sock)
{
    return SessionIsCurrent(s, ticket) && (s->socket == sock || s->auth_socket == sock);
}

int SessionSendFrame(OscarSession *s, LONG ticket, int sock, int channel,
                     const void *payload, int len)
{
    int result = -1;
    EnterCriticalSection(&s->lock);
    if (MayWrite(s, ticket, sock))
        result = FlapSend(s, sock, channel, payload, len);
    LeaveCriticalSection(&s->lock);
    return result;
}

int SessionSendSnac(OscarSession *s, LONG ticket, int sock, unsigned family,
                    unsigned subtype, unsigned long request_id)
{
    int result = -1;
    EnterCriticalSection(&s->lock);
    if (MayWrite(s, ticket, sock))
        result = SnacSend(s, sock, family, subtype, request_id, NULL, 0);
    LeaveCriticalSection(&s->lock);
    return result;
}

void SessionReleaseSocket(OscarSession *s, LONG ticket, volatile LONG *field, int sock)
{
    EnterCriticalSection(&s->lock);
    // Under lock only SessionStop can change the field meanwhile, and it
    // writes -1 and closes what it took: the exchange decides who closes.
    if (SessionIsCurrent(s, ticket) && *field == sock)
        SessionTakeSocket(field);
    LeaveCriticalSection(&s->lock);
}

// A refused state event is tried again this often, at most this many times:
// a full queue frees a place as soon as the UI thread takes one message.
enum { REPOST_INTERVAL_MS = 50, REPOST_ATTEMPTS = 40 };

void SessionRepostState(OscarSession *s, LONG ticket, int kind, const char *name, const char *text)
{
    for (int attempt = 0; attempt < REPOST_ATTEMPTS; attempt++) {
        if (!IsWindow(s->notify_window))
            return;                      // refused for good, not for a full queue
        Sleep(REPOST_INTERVAL_MS);
        EnterCriticalSection(&s->lock);
        int done = !SessionIsCurrent(s, ticket)
                   || PostSessionEvent(s->notify_window, kind, 0, name, text);
        LeaveCriticalSection(&s->lock);
        if (done)
            return;
    }
}

void SessionReleaseBos(OscarSession *s, LONG ticket, int sock, int kind, const char *text)
{
    static const char SignedOffText[] = "Disconnected from Brightwaveline.";
    int refused = 0;
    EnterCriticalSection(&s->lock);
    int current = SessionIsCurrent(s, ticket);
    if (current)
        InterlockedExchange(&s->signed_on, 0);
    SessionReleaseSocket(s, ticket, &s->socket, sock);
    if (current) {
        if (kind == EVT_ERROR) {
            // A failure that a stop caused is not reported.
            if (s->running)
                refused = !PostSessionEvent(s->notify_window, EVT_ERROR, 0, "", text);
            InterlockedExchange(&s->running, 0);
        } else if (kind == EVT_SIGNED_OFF) {
            InterlockedExchange(&s->running, 0);
            text = SignedOffText;
            refused = !PostSessionEvent(s->notify_window, EVT_SIGNED_OFF, 0, "", text);
        }
    }
    LeaveCriticalSection(&s->lock);
    if (refused)
        SessionRepostState(s, ticket, kind, "", text);
}

int SessionReaderLoop(OscarSession *s, LONG ticket, int sock, uint8_t *buf)
{
    IncomingEvent ev;
    unsigned char channel = 0;

    for (;;) {
        if (!s->running || !SessionIsCurrent(s, ticket))
            break;
        int n = FlapRecv(sock, &channel, buf, RECV_CAPACITY);
        if (n < 0)
            break;
        ReaderAction action = ReaderClassifyFrame(channel, buf, n, &ev);
        if (action == READER_END)
            break;
        if (action == READER_KEEPALIVE) {
            SessionSendFrame(s, ticket, sock, CHANNEL_KEEPALIVE, NULL, 0);
        } else if (action == READER_EVENT) {
            EnterCriticalSection(&s->lock);
            if (SessionIsCurrent(s, ticket))
                PostSessionEvent(s->notify_window, ev.kind, ev.value, ev.name, ev.text);
            LeaveCriticalSection(&s->lock);
        }
    }

    SessionReleaseBos(s, ticket, sock, EVT_SIGNED_OFF, NULL);
    return 0;
}
