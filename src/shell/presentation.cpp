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
//
// Events come in bursts: a sign-on with a long buddy list, a flood of
// messages. Presented one by one, each would redraw the log and the list,
// rewrite the target label and start a sound that the next one cuts off at
// once. So the handler takes the event it is given and those already queued
// behind it (at most BATCH_MAX, so that the window keeps answering) and
// presents them as one batch: the buddy list changes in order with its
// redraw off, the log lines go in together (LogHold), and at the end the
// label is set once, to the last target, and one sound starts, the last one
// asked for. What the user sees and hears at the end is what presenting them
// one by one gives.
//
// A mail notice ends its batch, since its sound comes 900 ms after its line;
// a sign-on failure is shown after the batch before it, since its modal box
// dispatches the events queued behind it.

enum { BATCH_MAX = 200 };

typedef struct Batch {
    int list_held;                  // the buddy list's redraw is off
    int stop_sound;                 // stop whatever plays (the modem sound) first
    unsigned short sound;           // the sound to start at the end, 0 for none
    int mail_pause;                 // pause 900 ms before it
    char target[SCREEN_NAME_SIZE];  // the IM target to set at the end, empty for none
} Batch;

static void HoldBuddyList(Batch *batch)
{
    if (!batch->list_held && BuddyList) {
        SendMessageA(BuddyList, WM_SETREDRAW, FALSE, 0);
        batch->list_held = 1;
    }
}

static void SetBatchTarget(Batch *batch, const char *name)
{
    if (name[0])
        lstrcpynA(batch->target, name, sizeof batch->target);
}

static void ShowSignedOn(Batch *batch, HWND hwnd, const SessionEvent *ev)
{
    batch->stop_sound = 1;
    batch->sound = IDW_WELCOME;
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
    SetBatchTarget(batch, LaunchImTarget);
}

static void ShowError(HWND hwnd, const SessionEvent *ev)
{
    StopSound();
    if (SignOnStatus)
        SetWindowTextA(SignOnStatus, ev->text);
    MessageBoxA(hwnd, ev->text, SignOnCaption, MB_ICONWARNING | MB_OK);
}

static void ShowIm(Batch *batch, const SessionEvent *ev)
{
    SetBatchTarget(batch, ev->name);
    char line[IM_LINE_SIZE];
    int used = 0;
    used = AppendText(line, used, sizeof line, ev->name);
    used = AppendText(line, used, sizeof line, ": ");
    AppendText(line, used, sizeof line, ev->text);
    LogAppend(line);
    batch->sound = IDW_IM;
}

static void ShowMail(Batch *batch, const SessionEvent *ev)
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
    batch->sound = IDW_MAIL;
    batch->mail_pause = 1;
}

static void ShowSignedOff(Batch *batch)
{
    char status[16 + sizeof ServiceHost];
    int used = AppendText(status, 0, sizeof status, " Signed Off -- ");
    AppendText(status, used, sizeof status, ServiceHost);
    if (StatusBar)
        SetWindowTextA(StatusBar, status);
    HoldBuddyList(batch);
    if (BuddyList)
        SendMessageA(BuddyList, LB_RESETCONTENT, 0, 0);
    LogAppend("*** Signed off from Brightwaveline. Goodbye! ***");
}

// Everything an event shows but a sign-on failure's box.
static void Present(Batch *batch, HWND hwnd, const SessionEvent *ev)
{
    switch (ev->kind) {
    case EVT_SIGNED_ON:
        ShowSignedOn(batch, hwnd, ev);
        break;
    case EVT_BUDDY_ONLINE:
        HoldBuddyList(batch);
        BuddyListAdd(ev->name);
        batch->sound = IDW_BUDDY_IN;
        break;
    case EVT_BUDDY_OFFLINE:
        HoldBuddyList(batch);
        BuddyListRemove(ev->name);
        batch->sound = IDW_BUDDY_OUT;
        break;
    case EVT_IM_RECEIVED:
        ShowIm(batch, ev);
        break;
    case EVT_MAIL_NOTICE:
        ShowMail(batch, ev);
        break;
    case EVT_SIGNED_OFF:
        ShowSignedOff(batch);
        break;
    default:
        break;
    }
}

static void FinishBatch(Batch *batch)
{
    LogRelease();
    if (batch->target[0])
        SetImTarget(batch->target);
    if (batch->list_held) {
        SendMessageA(BuddyList, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(BuddyList, NULL, TRUE);
    }
    if (batch->mail_pause) {
        if (ImLog)
            UpdateWindow(ImLog);        // the mail line is in view during the pause
        Sleep(900);
    }
    if (batch->stop_sound)
        StopSound();
    if (batch->sound)
        PlayResourceSound(batch->sound);
}

LRESULT OnSessionEvent(HWND hwnd, LPARAM lp)
{
    SessionEvent *ev = (SessionEvent *)lp;
    if (!ev)
        return 0;
    if (!hwnd)
        hwnd = MainWindow;
    Batch batch = {};
    SessionEvent *failure = NULL;
    LogHold();
    for (int taken = 1;; taken++) {
        // The record is ours now; its strings are terminated whatever the poster did.
        ev->name[sizeof ev->name - 1] = '\0';
        ev->text[sizeof ev->text - 1] = '\0';
        if (ev->kind == EVT_ERROR) {
            failure = ev;
            break;
        }
        Present(&batch, hwnd, ev);
        FreeSessionEvent(ev);
        if (batch.mail_pause)
            break;
        ev = NULL;
        MSG msg;
        while (taken < BATCH_MAX && !ev
               && PeekMessageA(&msg, hwnd, WM_SESSION_EVENT, WM_SESSION_EVENT, PM_REMOVE))
            ev = (SessionEvent *)msg.lParam;    // a null one is ignored
        if (!ev)
            break;
    }
    FinishBatch(&batch);
    if (failure) {
        ShowError(hwnd, failure);
        FreeSessionEvent(failure);
    }
    return 0;
}
