// The desktop shell: start-up, the two windows, the conversation pane, the
// presentation of session events, keywords and sounds. UI thread only.
#ifndef BWL_SHELL_H
#define BWL_SHELL_H

#include <windows.h>
#include "resource.h"
#include "settings.h"
#include "shell/text.h"

// --- Start-up and message loop ---------------------------------------------------
extern HINSTANCE AppInstance;
extern HWND MainWindow;
extern HWND SignOnWindow;
extern HBITMAP LogoBitmap;
extern HFONT NormalFont;
extern HFONT BoldFont;
extern char LaunchImTarget[64];

// Everything WinMain does before the message loop: sockets, the command line,
// logo, fonts, classes, both windows, the session record. Returns 0, or -1
// when the main window could not be created.
int AppStart(HINSTANCE instance, const char *command_line, int show);
// The message loop with its routing of Enter; returns when the main window is gone.
void AppRunMessageLoop(void);
// Routes Enter in the IM input box and the keyword box. Returns 1 when the
// message was consumed (neither translated nor dispatched).
int AppRouteKey(const MSG *msg);

// One child control of a window, as its creation handler's table gives it:
// the id (0 for none), class, initial text, styles besides WS_CHILD and
// WS_VISIBLE, position and size in client pixels, and where to keep its
// handle (null when it is never addressed).
typedef struct ControlSpec {
    int id;
    const char *class_name;
    const char *text;
    DWORD ex_style;
    DWORD style;
    int x, y, width, height;
    HWND *handle;
} ControlSpec;
// Creates one control as a child of parent and stores its handle.
HWND CreateControl(HWND parent, const ControlSpec *row);

// --- Sign-On window ----------------------------------------------------------------------
enum {
    IDC_SIGNON_NAME = 401,
    IDC_SIGNON_PASSWORD = 402,
    IDC_SIGNON_SERVER = 403,
    IDC_SIGNON_MODEM = 404,
    IDC_SIGNON_GO = 405,
    IDC_SIGNON_STATUS = 406,
};
extern HWND SignOnName, SignOnPassword, SignOnServer, SignOnModem, SignOnStatus;
LRESULT CALLBACK SignOnWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// --- Main window --------------------------------------------------------------------------
enum {
    IDC_KEYWORD = 501,
    IDC_KEYWORD_GO = 502,
    IDC_BUDDY_LIST = 503,
    IDC_IM_LOG = 504,
    IDC_IM_INPUT = 505,
    IDC_IM_SEND = 506,
    IDC_IM_TARGET = 507,
    IDC_BUDDY_NAME = 508,
    IDC_BUDDY_ADD = 509,
    IDC_BTN_READ_MAIL = 520,
    IDC_BTN_WRITE_MAIL = 521,
    IDC_BTN_PEOPLE = 522,
    IDC_BTN_BOT = 523,
    IDC_BTN_WEB = 524,
    IDC_BTN_SIGN_OFF = 525,
};
extern HWND KeywordBox, BuddyList, BuddyNameBox, ImTargetLabel, ImLog, ImInput, StatusBar;
LRESULT CALLBACK MainWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
void LayoutMainWindow(HWND hwnd);
// Reads the keyword box (at most KEYWORD_MAX characters) and runs the keyword:
// the Go button and Enter in the keyword box.
void RunKeywordFromBox(void);
// The modal About box, owned by the main window.
void ShowAboutBox(HWND owner);

// --- Conversation pane -----------------------------------------------------------------------
extern char ImTarget[64];
// The conversation log keeps less than LOG_TEXT_CAP characters: before a line
// would reach the cap, the oldest whole lines are dropped until the text, the
// new line included, is at most LOG_TEXT_TRIM_TO. The edit control's own limit
// is raised to LOG_TEXT_LIMIT so that no line is ever cut or lost by it.
enum {
    LOG_TEXT_CAP = 256 * 1024,
    LOG_TEXT_TRIM_TO = LOG_TEXT_CAP - LOG_TEXT_CAP / 4,
    LOG_TEXT_LIMIT = 4 * LOG_TEXT_CAP,
};
// For tests: makes the log keep less than cap characters instead of
// LOG_TEXT_CAP (0 restores it); returns the cap asked for before.
int LogSetTextCap(int cap);
void SetImTarget(const char *name);
void LogAppend(const char *text);
// Between LogHold and its LogRelease, appended lines are gathered and go into
// the log together at the release, in one change with the control's redraw
// off. Holds nest; the outermost release appends.
void LogHold(void);
void LogRelease(void);
void SendImFromInput(void);

// --- Session event presentation -----------------------------------------------------------------
// The main window's WM_SESSION_EVENT handler: presents the event and those
// already queued behind it together, as one batch.
LRESULT OnSessionEvent(HWND hwnd, LPARAM lp);
void BuddyListAdd(const char *name);
void BuddyListRemove(const char *name);

// --- Keywords and web destinations ---------------------------------------------------------------
// Opens a URL in the default browser. Tests replace OpenUrlHandler to observe
// URLs without starting a browser.
typedef INT_PTR (*OpenUrlFn)(const char *url);
extern OpenUrlFn OpenUrlHandler;
INT_PTR OpenUrl(const char *url);
void OpenDestination(WebDestination dest);
void RunKeyword(const char *keyword);

// --- Sounds ---------------------------------------------------------------------------------------
void PlayResourceSound(unsigned short id);
void StopSound(void);
// How sounds are played and stopped: PlaySoundA. Tests replace it to observe
// which sound was started last.
typedef BOOL (WINAPI *PlaySoundFn)(LPCSTR sound, HMODULE module, DWORD flags);
extern PlaySoundFn SoundPlayer;

#endif
