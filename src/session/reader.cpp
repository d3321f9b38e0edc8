// The reader loop and its teardown: frames from the BOS connection
// become events until the connection ends; then the connection is released
// and EVT_SIGNED_OFF posted, once per signed-on connection.
#include "session/session.h"

void SessionReleaseBos(OscarSession *s, LONG ticket, int sock, int kind, const char *text)
{
    // Wakes a sender blocked on this connection (it may hold `lock`) before
    // the lock is taken below. The number stays ours until closesocket.
    shutdown((SOCKET)sock, 2 /* SD_BOTH */);

    EnterCriticalSection(&s->lock);
    int current = SessionIsCurrent(s, ticket);
    if (current)
        InterlockedExchange(&s->signed_on, 0);
    // Take the field if it still holds our connection. Under lock nobody but
    // SessionStop changes it, and SessionStop only ever writes -1.
    if (s->socket == sock)
        InterlockedExchange(&s->socket, -1);
    // A SessionStop that took our connection may still be about to shut it
    // down: close the number only once no taker is between its exchange and
    // its shutdown (they never wait for anything there).
    while (s->takers != 0)
        Sleep(1);
    CloseSocket(sock);
    if (current) {
        if (kind == EVT_ERROR) {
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
            FlapSend(s, sock, CHANNEL_KEEPALIVE, NULL, 0);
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
