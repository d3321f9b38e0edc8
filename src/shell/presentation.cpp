// Session event presentation: the main window's handling of
// WM_SESSION_EVENT and the buddy list. UI thread only.
#include "session/session.h"
#include "shell/shell.h"

static const char SignOnCaption[] = "Brightwaveline Sign On";

enum {
    BUDDY_ENTRY_SIZE = 256,        // reading an entry back; entries hold at most 63 bytes
    // "%s: %s": 63 + 2 + 1023 characters and the terminator, shown whole.
    IM_LINE_SIZE = (SCREEN_NAME_SIZE - 1) + 2 + (EVENT_TEXT_SIZE - 1) + 1,
};

// --- Buddy list -----------------------------------------------------------------------
//
// Names are compared with ScreenNamesEqual (spaces removed, letter case folded):
// the service announces a buddy as "Buddy Two" and reports the departure as
// "buddytwo". An entry keeps the form in which it was first listed.

static int BuddyListFind(const char *name)
{
    int count = (int)SendMessageA(BuddyList, LB_GETCOUNT, 0, 0);
    for (int i = 0; i < count; i++) {
        int len = (int)SendMessageA(BuddyList, LB_GETTEXTLEN, (WPARAM)i, 0);
        if (len < 0 || len >= BUDDY_ENTRY_SIZE)
            continue;
        char entry[BUDDY_ENTRY_SIZE];
        entry[0] = '\0';
        if (SendMessageA(BuddyList, LB_GETTEXT, (WPARAM)i, (LPARAM)entry) == LB_ERR)
            continue;
        entry[BUDDY_ENTRY_SIZE - 1] = '\0';
        if (ScreenNamesEqual(entry, name))
            return i;
    }
    return -1;
}

void BuddyListAdd(const char *name)
{
    if (!BuddyList || !name || !name[0])
        return;
    char cut[SCREEN_NAME_SIZE];
    lstrcpynA(cut, name, sizeof cut);
    if (BuddyListFind(cut) >= 0)
        return;
    SendMessageA(BuddyList, LB_ADDSTRING, 0, (LPARAM)cut);
}

void BuddyListRemove(const char *name)
{
    if (!BuddyList || !name || !name[0])
        return;
    char cut[SCREEN_NAME_SIZE];
    lstrcpynA(cut, name, sizeof cut);
    int index = BuddyListFind(cut);
    if (index >= 0)
        SendMessageA(BuddyList, LB_DELETESTRING, (WPARAM)index, 0);
}

// --- The events --------------------------------------------------------------------------

static void ShowSignedOn(HWND hwnd, const SessionEvent *ev)
{
    StopSound();
    PlayResourceSound(IDW_WELCOME);
    if (SignOnWindow)
        ShowWindow(SignOnWindow, SW_HIDE);

    char status[16 + SCREEN_NAME_SIZE + 4 + sizeof ServiceHost + 24];
    int used = 0;
    used = AppendText(status, used, sizeof status, " Connected as ");
    used = AppendText(status, used, sizeof status, ev->name);
    used = AppendText(status, used, sizeof status, " @ ");
    used = AppendText(status, used, sizeof status, ServiceHost);
    AppendText(status, used, sizeof status, " (OSCAR :5190/:5191)");
    if (StatusBar)
        SetWindowTextA(StatusBar, status);

    char title[64 + SCREEN_NAME_SIZE];
    wsprintfA(title, "Brightwaveline 5.0 -- Welcome, %s!", ev->name);
    if (hwnd)
        SetWindowTextA(hwnd, title);

    LogAppend("*** Signed on to Brightwaveline! Welcome! ***");
    if (LaunchImTarget[0])
        SetImTarget(LaunchImTarget);
}

static void ShowError(HWND hwnd, const SessionEvent *ev)
{
    StopSound();
    if (SignOnStatus)
        SetWindowTextA(SignOnStatus, ev->text);
    MessageBoxA(hwnd, ev->text, SignOnCaption, MB_ICONWARNING | MB_OK);
}

static void ShowIm(const SessionEvent *ev)
{
    SetImTarget(ev->name);
    char line[IM_LINE_SIZE];
    int used = 0;
    used = AppendText(line, used, sizeof line, ev->name);
    used = AppendText(line, used, sizeof line, ": ");
    AppendText(line, used, sizeof line, ev->text);
    LogAppend(line);
    PlayResourceSound(IDW_IM);
}

static void ShowMail(const SessionEvent *ev)
{
    char count[16];
    wsprintfA(count, "%d", ev->value);
    char line[48 + sizeof count + sizeof ServiceHost + 16];
    int used = 0;
    used = AppendText(line, used, sizeof line, "*** POSTCHIME! (");
    used = AppendText(line, used, sizeof line, count);
    used = AppendText(line, used, sizeof line, " new message(s) in your @");
    used = AppendText(line, used, sizeof line, ServiceHost);
    AppendText(line, used, sizeof line, " inbox) ***");
    LogAppend(line);
    Sleep(900);
    PlayResourceSound(IDW_MAIL);
}

static void ShowSignedOff(void)
{
    char status[16 + sizeof ServiceHost];
    int used = AppendText(status, 0, sizeof status, " Signed Off -- ");
    AppendText(status, used, sizeof status, ServiceHost);
    if (StatusBar)
        SetWindowTextA(StatusBar, status);
    if (BuddyList)
        SendMessageA(BuddyList, LB_RESETCONTENT, 0, 0);
    LogAppend("*** Signed off from Brightwaveline. Goodbye! ***");
}

LRESULT OnSessionEvent(HWND hwnd, LPARAM lp)
{
    SessionEvent *ev = (SessionEvent *)lp;
    if (!ev)
        return 0;
    if (!hwnd)
        hwnd = MainWindow;
    // The record is ours now; its strings are terminated whatever the poster did.
    ev->name[sizeof ev->name - 1] = '\0';
    ev->text[sizeof ev->text - 1] = '\0';

    switch (ev->kind) {
    case EVT_SIGNED_ON:
        ShowSignedOn(hwnd, ev);
        break;
    case EVT_ERROR:
        ShowError(hwnd, ev);
        break;
    case EVT_BUDDY_ONLINE:
        BuddyListAdd(ev->name);
        PlayResourceSound(IDW_BUDDY_IN);
        break;
    case EVT_BUDDY_OFFLINE:
        BuddyListRemove(ev->name);
        PlayResourceSound(IDW_BUDDY_OUT);
        break;
    case EVT_IM_RECEIVED:
        ShowIm(ev);
        break;
    case EVT_MAIL_NOTICE:
        ShowMail(ev);
        break;
    case EVT_SIGNED_OFF:
        ShowSignedOff();
        break;
    default:
        break;
    }
    FreeSessionEvent(ev);
    return 0;
}
