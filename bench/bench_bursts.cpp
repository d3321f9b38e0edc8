// Figures for bursts of session events through the real main window, shown,
// in this process. Prints; asserts nothing.
//
// Baseline, measured first in the same run: a bare append (caret to the end,
// one EM_REPLACESEL of one line, then the paint) to a visible multi-line
// edit control of the log's size and font, on an empty text and on one of
// about 250,000 characters.
//
// Bursts, each queued whole with PostSessionEvent before the window takes any
// (as when the window has been busy), then timed until the queue is empty and
// everything is painted:
//   (a) 1,000 incoming messages on an empty log;
//   (b) 1,000 incoming messages on a log of about 250,000 characters;
//   (c) 500 buddy arrivals on an empty list;
//   (d) 100 incoming messages each taken alone (no batching possible), on an
//       empty log, and (e) the same on a log of about 250,000 characters.
// All through, a second thread asks the window for WM_NULL with
// SendMessageTimeout every few milliseconds: the worst wait is the window's
// answer time to another program.
//
// Usage: bench_bursts [runs]
#include "session/session.h"
#include "shell/shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_clock.h"

namespace {

void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// --- The answer to another program -------------------------------------------------

volatile LONG Watching = 1;
volatile LONG WorstAnswerMicros = 0;

DWORD WINAPI Watch(LPVOID) {
    while (Watching) {
        double start = Now();
        DWORD_PTR result = 0;
        SendMessageTimeoutA(MainWindow, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result);
        LONG micros = (LONG)((Now() - start) * 1e6);
        if (micros > WorstAnswerMicros)
            WorstAnswerMicros = micros;
        Sleep(5);
    }
    return 0;
}

// --- Baseline ------------------------------------------------------------------------

std::string FillerLines(size_t size) {
    std::string block;
    int i = 0;
    while (block.size() < size) {
        char line[96];
        wsprintfA(line, "Filler%05d: an older line of the conversation, kept for scrolling back\r\n", i++);
        block += line;
    }
    return block;
}

// Seconds per bare append to a shown edit control like the log.
double BareAppend(int appends, const std::string &prefill) {
    RECT r;
    GetWindowRect(ImLog, &r);
    HWND frame = CreateWindowExA(0, "STATIC", "baseline", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                 r.right - r.left + 40, r.bottom - r.top + 60, NULL, NULL,
                                 GetModuleHandleA(NULL), NULL);
    HWND edit = CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "",
                                WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
                                    ES_READONLY,
                                4, 4, r.right - r.left, r.bottom - r.top, frame, NULL,
                                GetModuleHandleA(NULL), NULL);
    SendMessageA(edit, WM_SETFONT, (WPARAM)NormalFont, TRUE);
    SendMessageA(edit, EM_SETLIMITTEXT, (WPARAM)LOG_TEXT_LIMIT, 0);
    SetWindowTextA(edit, prefill.c_str());
    Pump();
    double start = Now();
    for (int i = 0; i < appends; i++) {
        char line[96];
        wsprintfA(line, "Sender%d: message number %04d of the baseline\r\n", i % 2, i);
        int n = GetWindowTextLengthA(edit);
        SendMessageA(edit, EM_SETSEL, (WPARAM)n, (LPARAM)n);
        SendMessageA(edit, EM_REPLACESEL, FALSE, (LPARAM)line);
        Pump();
    }
    double each = (Now() - start) / appends;
    DestroyWindow(frame);
    Pump();
    return each;
}

// --- Bursts --------------------------------------------------------------------------

void EmptyLog() {
    SendMessageA(ImLog, EM_SETSEL, 0, -1);
    SendMessageA(ImLog, EM_REPLACESEL, FALSE, (LPARAM) "");
}

struct Burst {
    double seconds;
    double worst_answer;
};

Burst Run(void (*queue)(void)) {
    Pump();
    WorstAnswerMicros = 0;
    double start = Now();
    queue();
    Pump();
    Burst b = {Now() - start, WorstAnswerMicros / 1e6};
    return b;
}

void QueueMessages(int count) {
    for (int i = 0; i < count; i++) {
        char name[32], text[64];
        wsprintfA(name, "Sender%d", i % 2);
        wsprintfA(text, "message number %04d of the burst", i);
        PostSessionEvent(MainWindow, EVT_IM_RECEIVED, 0, name, text);
    }
}

void QueueThousandMessages() { QueueMessages(1000); }

void QueueArrivals() {
    for (int i = 0; i < 500; i++) {
        char name[32];
        wsprintfA(name, "Buddy %03d", i);
        PostSessionEvent(MainWindow, EVT_BUDDY_ONLINE, 0, name, "");
    }
}

void HundredAlone() {
    for (int i = 0; i < 100; i++) {
        char text[64];
        wsprintfA(text, "message number %04d taken alone", i);
        PostSessionEvent(MainWindow, EVT_IM_RECEIVED, 0, "Alone", text);
        Pump();
    }
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 3;
    if (runs < 1)
        runs = 1;
    if (AppStart(GetModuleHandleA(NULL), "", SW_SHOW) != 0) {
        fprintf(stderr, "the main window could not be created\n");
        return 1;
    }
    ShowWindow(SignOnWindow, SW_HIDE);
    SetForegroundWindow(MainWindow);
    Pump();
    std::string full = FillerLines(250000);

    std::vector<double> bare_empty, bare_full;
    std::vector<double> empty_log, full_log, arrivals, alone, alone_full;
    double worst_answer = 0;
    HANDLE watcher = CreateThread(NULL, 0, Watch, NULL, 0, NULL);
    for (int run = 0; run < runs; run++) {
        bare_empty.push_back(BareAppend(100, ""));
        bare_full.push_back(BareAppend(100, full));

        EmptyLog();
        Burst a = Run(QueueThousandMessages);
        LogAppend(std::string(full, 0, full.size() - 2).c_str());
        Burst b = Run(QueueThousandMessages);
        EmptyLog();
        SendMessageA(BuddyList, LB_RESETCONTENT, 0, 0);
        Burst c = Run(QueueArrivals);
        Burst d = Run(HundredAlone);
        LogAppend(std::string(full, 0, full.size() - 2).c_str());
        Burst e = Run(HundredAlone);
        empty_log.push_back(a.seconds);
        full_log.push_back(b.seconds);
        arrivals.push_back(c.seconds);
        alone.push_back(d.seconds);
        alone_full.push_back(e.seconds);
        worst_answer = std::max({worst_answer, a.worst_answer, b.worst_answer, c.worst_answer,
                                 d.worst_answer, e.worst_answer});
        printf("run %d: bare %.2f / %.2f ms; bursts %.0f, %.0f, %.0f, %.0f, %.0f ms; worst answer %.0f ms\n",
               run + 1, bare_empty.back() * 1e3, bare_full.back() * 1e3, a.seconds * 1e3,
               b.seconds * 1e3, c.seconds * 1e3, d.seconds * 1e3, e.seconds * 1e3,
               std::max({a.worst_answer, b.worst_answer, c.worst_answer, d.worst_answer,
                         e.worst_answer}) * 1e3);
    }
    Watching = 0;
    WaitForSingleObject(watcher, 15000);
    CloseHandle(watcher);

    double unit = Median(bare_empty) * 100;   // the time of 100 bare appends
    RECT client;
    GetClientRect(ImLog, &client);
    printf("\nMedians of %d runs, the log %ld x %ld pixels, shown\n", runs, client.right, client.bottom);
    printf("baseline: one bare append, empty edit control     %8.2f ms\n", Median(bare_empty) * 1e3);
    printf("baseline: one bare append, 250,000 characters     %8.2f ms\n", Median(bare_full) * 1e3);
    printf("baseline: 100 bare appends (U)                    %8.0f ms\n", unit * 1e3);
    printf("%-50s%8s %8s  %s\n", "", "ms", "x U", "goal");
    printf("%-50s%8.0f %8.2f  within 1 U\n", "1,000 messages, empty log", Median(empty_log) * 1e3,
           Median(empty_log) / unit);
    printf("%-50s%8.0f %8.2f  within 1.5 x the empty log (%.2f x)\n", "1,000 messages, full log",
           Median(full_log) * 1e3, Median(full_log) / unit, Median(full_log) / Median(empty_log));
    printf("%-50s%8.0f %8.2f  within 1 U\n", "500 buddy arrivals", Median(arrivals) * 1e3,
           Median(arrivals) / unit);
    printf("%-50s%8.0f %8.2f  (reference: no batching possible)\n", "100 messages, each taken alone",
           Median(alone) * 1e3, Median(alone) / unit);
    printf("%-50s%8.0f %8.2f  no slower than on the empty log (%.2f x)\n",
           "100 messages, each taken alone, full log", Median(alone_full) * 1e3,
           Median(alone_full) / unit, Median(alone_full) / Median(alone));
    printf("%-50s%8.0f %8s  within 1,000 ms\n", "worst answer to WM_NULL during the bursts",
           worst_answer * 1e3, "");
    return 0;
}
