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

void SessionReleaseBos(OscarSession *s, LONG ticket, int sock, int kind, const char *text)
{
    EnterCriticalSection(&s->lock);
    int current = SessionIsCurrent(s, ticket);
    if (current)
        InterlockedExchange(&s->signed_on, 0);
    SessionReleaseSocket(s, ticket, &s->socket, sock);
    if (current) {
        if (kind == EVT_ERROR) {
            // A failure that a stop caused is not reported.
            if (s->running)
                PostSessionEvent(s->notify_window, EVT_ERROR, 0, "", text);
            InterlockedExchange(&s->running, 0);
        } else if (kind == EVT_SIGNED_OFF) {
            InterlockedExchange(&s->running, 0);
            PostSessionEvent(s->notify_window, EVT_SIGNED_OFF, 0, "",
                             "Disconnected from Brightwaveline.");
        }
    }
    LeaveCriticalSection(&s->lock);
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
