// The OSCAR session: the one session record, sign-on, the reader loop, the
// outgoing requests and the events handed to the user interface.
#ifndef BWL_SESSION_H
#define BWL_SESSION_H

#include <windows.h>
#include <winsock.h>
#include "session/wire.h"

typedef struct OscarSession {
    volatile LONG socket;          // BOS connection, -1 when none
    volatile LONG auth_socket;     // authorization connection while signing on, -1 when none
    unsigned short sequence;       // FLAP sequence of the last frame sent; under lock
    volatile LONG running;         // a session thread is wanted
    volatile LONG signed_on;       // BOS is set up and the reader loop runs
    HWND notify_window;            // receives every SessionEvent
    CRITICAL_SECTION lock;         // whole frames, sequence, generation, the thread's closes
    HANDLE thread;                 // session thread started last; UI thread only
    char host[128];
    int port;
    char screen_name[SCREEN_NAME_SIZE];
    char password[SCREEN_NAME_SIZE];
    // Bumped under lock by every SessionStart: a session thread whose ticket no
    // longer matches has been left behind and must not touch the record.
    LONG generation;
} OscarSession;

// The one session of the process.
extern OscarSession Session;

// --- Session events -------------------------------------------------------

enum { WM_SESSION_EVENT = WM_APP + 10 };

typedef struct SessionEvent {
    int kind;                      // SessionEventKind
    int value;
    char name[SCREEN_NAME_SIZE];
    char text[EVENT_TEXT_SIZE];
} SessionEvent;

// Allocates a record on the process heap, copies the strings (cut to 63 and
// 1023 bytes; null reads as empty) and posts it with WM_SESSION_EVENT. A null
// window allocates nothing; a refused post frees the record at once. 1 when
// the record was posted, else 0.
int PostSessionEvent(HWND window, int kind, int value, const char *name, const char *text);

// How PostSessionEvent posts: PostMessageA. Tests replace it to have posts
// refused, as a full message queue would.
typedef BOOL (WINAPI *PostMessageFn)(HWND window, UINT message, WPARAM wp, LPARAM lp);
extern PostMessageFn SessionPostMessage;

// Frees a record received with WM_SESSION_EVENT (HeapFree on the process heap).
void FreeSessionEvent(SessionEvent *event);

// Records allocated and not yet freed, for leak checks in tests.
LONG SessionEventsOutstanding(void);

// --- Record ----------------------------------------------------------------

void SessionInit(OscarSession *s, HWND notify_window);

// --- Transport ---------------------------------------------------------------

// A connected blocking TCP socket, or -1: no such host, a port outside 1 to
// 65535 (never wrapped into range), or the connection refused.
int TcpConnect(const char *host, int port);
int SendAll(int sock, const void *buf, int len);
int RecvAll(int sock, void *buf, int len);
int FlapSend(OscarSession *s, int sock, int channel, const void *payload, int len);
int FlapRecv(int sock, unsigned char *channel, void *buf, int capacity);
int SnacSend(OscarSession *s, int sock, unsigned family, unsigned subtype,
             unsigned long request_id, const void *data, int len);
void CloseSocket(int sock);

// Sockets closed by CloseSocket since the process started, for tests.
LONG SocketsClosed(void);

// --- Sign-on, reader loop ------------------------------------------------------

int SessionStart(OscarSession *s, const char *host, int port,
                 const char *screen_name, const char *password);
void SessionStop(OscarSession *s);

// --- Outgoing requests ------------------------------------------------------------

int SendInstantMessage(OscarSession *s, const char *recipient, const char *text);
int AddBuddy(OscarSession *s, const char *name);

// --- Internal to the session subsystem --------------------------------------------

// The session thread's procedure; its argument is the launch record made by
// SessionStart ({session, generation}), which the thread frees.
DWORD WINAPI SessionThread(LPVOID launch);

// 1 while `ticket` is still the session's generation (the thread is current).
int SessionIsCurrent(OscarSession *s, LONG ticket);

// The reader loop on the BOS connection `sock`, ending in the
// teardown; `buf` holds RECV_CAPACITY bytes. Returns 0.
int SessionReaderLoop(OscarSession *s, LONG ticket, int sock, uint8_t *buf);

// Sends one frame on the connection `sock` (authorization or BOS) for the
// session thread holding `ticket`: under lock, and only while the ticket is
// current and `socket` or `auth_socket` still holds `sock`. FlapSend's
// result, or -1 when nothing was sent.
int SessionSendFrame(OscarSession *s, LONG ticket, int sock, int channel,
                     const void *payload, int len);

// The same for a SNAC without data (the sign-on requests).
int SessionSendSnac(OscarSession *s, LONG ticket, int sock, unsigned family,
                    unsigned subtype, unsigned long request_id);

// Takes the connection out of `field` (`socket` or `auth_socket`) with one
// atomic exchange for -1 and closes it, which wakes a thread blocked in recv
// on it at once; a field holding -1 closes nothing. SessionStop and
// SessionStart call it without the lock; the session thread only through
// SessionReleaseSocket.
void SessionTakeSocket(volatile LONG *field);

// Ends the connection `sock` that the session thread holding `ticket` stored
// in `field`, under lock: only a current thread takes it, and only while the
// field still holds it; otherwise SessionStop or SessionStart took and closed
// it already (and a thread left behind never touches a newer connection).
void SessionReleaseSocket(OscarSession *s, LONG ticket, volatile LONG *field, int sock);

// Posts again an event that says what the session has become (EVT_SIGNED_ON,
// EVT_ERROR, EVT_SIGNED_OFF) and whose post under lock was refused: the queue
// may be full, and without it the screen would show the old state for good.
// Called without the lock; tries every 50 ms for at most 2 s, each time under
// lock and only while `ticket` is current and the window exists.
void SessionRepostState(OscarSession *s, LONG ticket, int kind, const char *name, const char *text);

// Ends the BOS connection `sock` of the calling session thread, under lock:
// (current only) clear signed_on; release `socket` as SessionReleaseSocket
// does; then (current only) either post EVT_ERROR with `text` unless a stop
// has cleared running, and clear running (kind EVT_ERROR), or clear running
// and post EVT_SIGNED_OFF (kind EVT_SIGNED_OFF). kind 0: the connection only.
void SessionReleaseBos(OscarSession *s, LONG ticket, int sock, int kind, const char *text);

#endif
