// The conversation pane: the IM target, the one shared conversation
// log and sending from the input box. UI thread only.
#include "session/session.h"
#include "shell/shell.h"

char ImTarget[SCREEN_NAME_SIZE] = "WittyCompass";

static const char LabelPrefix[] = "Instant Message with: ";
static const char LabelMiddle[] = " (OSCAR Live -- ";
static const char NotSignedOnLine[] = "[Not signed on -- click File -> Sign On first!]";
static const char SendFailedLine[] = "[Send failed -- connection lost]";

enum {
    IM_INPUT_SIZE = 512,           // a send uses at most 511 characters of the box
    // "%s -> %s: %s": 63 + 4 + 63 + 2 + 511 = 643 characters and the terminator.
    ECHO_LINE_SIZE = (SCREEN_NAME_SIZE - 1) + 4 + (SCREEN_NAME_SIZE - 1) + 2 + (IM_INPUT_SIZE - 1) + 1,
};

void SetImTarget(const char *name)
{
    if (!name || !name[0])
        return;
    lstrcpynA(ImTarget, name, sizeof ImTarget);

    char label[sizeof LabelPrefix + SCREEN_NAME_SIZE + sizeof LabelMiddle + sizeof ServiceHost + 2];
    int used = 0;
    used = AppendText(label, used, sizeof label, LabelPrefix);
    used = AppendText(label, used, sizeof label, ImTarget);
    used = AppendText(label, used, sizeof label, LabelMiddle);
    used = AppendText(label, used, sizeof label, ServiceHost);
    AppendText(label, used, sizeof label, ")");
    if (ImTargetLabel)
        SetWindowTextA(ImTargetLabel, label);
}

// --- The log's size ---------------------------------------------------------------
//
// The edit control's default limit (about 32 KiB) would make new lines vanish
// silently once reached. The log's limit is raised well above LOG_TEXT_CAP, and
// before a line would bring the text to the cap the oldest whole lines are
// dropped until the text, the new line included, is at most LOG_TEXT_TRIM_TO.
// Trimming thus happens once per LOG_TEXT_CAP / 4 of new text, not per line.
// Where the platform grants less than LOG_TEXT_CAP the granted limit is the
// cap; on Windows 95, 98 and Me the cap is LOG_TEXT_CAP_9X, well inside the
// 64 KiB that their multi-line edit controls can hold (LogTextCap).

static HWND LimitedLog;                 // the log whose limit has been raised
static int LogCapWanted = LOG_TEXT_CAP; // changed by tests only
static int LogCap = LOG_TEXT_CAP;       // in effect for LimitedLog

static void LogPrepare(HWND log)
{
    if (log == LimitedLog)
        return;
    SendMessageA(log, EM_SETLIMITTEXT, (WPARAM)LOG_TEXT_LIMIT, 0);
    LRESULT granted = SendMessageA(log, EM_GETLIMITTEXT, 0, 0);
    int windows_9x = (GetVersion() & 0x80000000u) != 0;
    LogCap = LogTextCap(LogCapWanted, granted, windows_9x);
    LimitedLog = log;
}

int LogSetTextCap(int cap)
{
    int previous = LogCapWanted;
    LogCapWanted = cap > 0 ? cap : LOG_TEXT_CAP;
    LimitedLog = NULL;                  // recomputed at the next LogAppend
    return previous;
}

// Where to cut text that must lose at least must_drop characters from its
// start: just behind the first "\r\n" that ends at or after must_drop, or the
// whole length when there is none.
static int LineCut(const char *text, int length, int must_drop)
{
    for (int i = must_drop > 1 ? must_drop - 1 : 1; i < length; i++) {
        if (text[i] == '\n' && text[i - 1] == '\r')
            return i + 1;
    }
    return length;
}

// Makes room for `incoming` more characters, dropping whole lines from the top.
static void LogMakeRoom(HWND log, int length, int incoming)
{
    if (length + incoming < LogCap)
        return;
    int keep_total = LogCap - LogCap / 4;               // LOG_TEXT_TRIM_TO for the full cap
    int must_drop = length + incoming - keep_total;     // at least this many from the top
    int cut = length;                                   // no line end found: drop everything
    if (must_drop < length) {
        char *text = (char *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)length + 1);
        if (text) {
            int got = GetWindowTextA(log, text, length + 1);
            cut = LineCut(text, got, must_drop);
            HeapFree(GetProcessHeap(), 0, text);
        }
    }
    if (cut <= 0)
        return;
    SendMessageA(log, EM_SETSEL, 0, (LPARAM)cut);
    SendMessageA(log, EM_REPLACESEL, FALSE, (LPARAM)"");
}

// Appends whole lines at the end, trimming first. Lines that alone reach the
// cap replace the whole text, cut to their newest lines; the newest line is
// always kept whole.
static void LogWrite(HWND log, const char *text, int length)
{
    LogPrepare(log);
    if (length < LogCap) {
        LogMakeRoom(log, GetWindowTextLengthA(log), length);
        int end = GetWindowTextLengthA(log);
        SendMessageA(log, EM_SETSEL, (WPARAM)end, (LPARAM)end);
    } else {
        int last_start = 0;                 // where the newest line begins
        for (int i = 1; i < length - 2; i++) {
            if (text[i] == '\n' && text[i - 1] == '\r')
                last_start = i + 1;
        }
        int cut = LineCut(text, length, length - (LogCap - LogCap / 4));
        text += cut < last_start ? cut : last_start;
        SendMessageA(log, EM_SETSEL, 0, -1);
    }
    SendMessageA(log, EM_REPLACESEL, FALSE, (LPARAM)text);
}

// --- Appending ---------------------------------------------------------------------
//
// Every EM_REPLACESEL costs time in proportion to the text already in the
// control, and every change of a shown control is drawn at once. So lines are
// gathered while the log is held (LogHold) and go in with one EM_REPLACESEL
// when it is released, the control's redraw off meanwhile. LogAppend outside
// a hold is a hold of one line.

static int LogHolds;                    // LogHold calls not yet released
static char *Pending;                   // the lines gathered, each with its "\r\n"
static int PendingLength, PendingSize;

static int PendingAddLine(const char *text, int length)
{
    int needed = PendingLength + length + 3;
    if (needed > PendingSize) {
        int size = PendingSize ? PendingSize : 4096;
        while (size < needed)
            size *= 2;
        char *grown = Pending ? (char *)HeapReAlloc(GetProcessHeap(), 0, Pending, (SIZE_T)size)
                              : (char *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size);
        if (!grown)
            return -1;
        Pending = grown;
        PendingSize = size;
    }
    CopyMemory(Pending + PendingLength, text, (SIZE_T)length);
    PendingLength += length;
    Pending[PendingLength++] = '\r';
    Pending[PendingLength++] = '\n';
    Pending[PendingLength] = '\0';
    return 0;
}

static void LogFlush(void)
{
    HWND log = ImLog;
    if (log && PendingLength > 0) {
        SendMessageA(log, WM_SETREDRAW, FALSE, 0);
        LogWrite(log, Pending, PendingLength);
        SendMessageA(log, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(log, NULL, TRUE);
    }
    PendingLength = 0;
    if (PendingSize > 64 * 1024) {      // a burst's buffer is not kept for good
        HeapFree(GetProcessHeap(), 0, Pending);
        Pending = NULL;
        PendingSize = 0;
    }
}

void LogHold(void)
{
    LogHolds++;
}

void LogRelease(void)
{
    if (LogHolds > 0 && --LogHolds == 0)
        LogFlush();
}

void LogAppend(const char *text)
{
    HWND log = ImLog;
    if (!log)
        return;
    if (!text)
        text = "";
    int length = lstrlenA(text);
    LogHold();
    if (PendingAddLine(text, length) != 0) {
        // No memory to gather in: what is gathered goes in, then this line on its own.
        LogFlush();
        LogPrepare(log);
        LogMakeRoom(log, GetWindowTextLengthA(log), length + 2);
        int end = GetWindowTextLengthA(log);
        SendMessageA(log, EM_SETSEL, (WPARAM)end, (LPARAM)end);
        SendMessageA(log, EM_REPLACESEL, FALSE, (LPARAM)text);
        SendMessageA(log, EM_REPLACESEL, FALSE, (LPARAM)"\r\n");
    }
    LogRelease();
}

void SendImFromInput(void)
{
    HWND input = ImInput;
    if (!input)
        return;
    char text[IM_INPUT_SIZE];
    text[0] = '\0';
    GetWindowTextA(input, text, sizeof text);
    text[sizeof text - 1] = '\0';
    if (!text[0])
        return;
    if (!Session.signed_on) {
        LogAppend(NotSignedOnLine);
        return;
    }
    if (SendInstantMessage(&Session, ImTarget, text) != 0) {
        LogAppend(SendFailedLine);
        return;
    }
    char own[SCREEN_NAME_SIZE];
    lstrcpynA(own, Session.screen_name, sizeof own);
    char line[ECHO_LINE_SIZE];
    int used = 0;
    used = AppendText(line, used, sizeof line, own);
    used = AppendText(line, used, sizeof line, " -> ");
    used = AppendText(line, used, sizeof line, ImTarget);
    used = AppendText(line, used, sizeof line, ": ");
    AppendText(line, used, sizeof line, text);
    LogAppend(line);
    SetWindowTextA(input, "");
}
