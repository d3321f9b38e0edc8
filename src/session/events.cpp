// Session events: the records that carry what the session learns to
// the main window, posted with WM_SESSION_EVENT.
#include "session/session.h"

// Records allocated by PostSessionEvent and not yet freed (posted and still
// queued, or held by the receiver). Tests compare it with 0.
static volatile LONG EventsOutstanding = 0;

PostMessageFn SessionPostMessage = PostMessageA;

int PostSessionEvent(HWND window, int kind, int value, const char *name, const char *text)
{
    if (window == NULL)
        return 0;
    SessionEvent *event = (SessionEvent *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                                    sizeof(SessionEvent));
    if (event == NULL)
        return 0;
    InterlockedIncrement(&EventsOutstanding);
    event->kind = kind;
    event->value = value;
    if (name != NULL)
        lstrcpynA(event->name, name, SCREEN_NAME_SIZE);
    if (text != NULL)
        lstrcpynA(event->text, text, EVENT_TEXT_SIZE);
    if (!SessionPostMessage(window, WM_SESSION_EVENT, 0, (LPARAM)event)) {
        HeapFree(GetProcessHeap(), 0, event);
        InterlockedDecrement(&EventsOutstanding);
        return 0;
    }
    return 1;
}

void FreeSessionEvent(SessionEvent *event)
{
    if (event == NULL)
        return;
    HeapFree(GetProcessHeap(), 0, event);
    InterlockedDecrement(&EventsOutstanding);
}

LONG SessionEventsOutstanding(void)
{
    return EventsOutstanding; // an aligned 32-bit read; InterlockedExchangeAdd is not on Windows 95
}
