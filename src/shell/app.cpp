// Start-up and the message loop: the process-wide user-interface state, the
// two window classes, both windows, and the routing of Enter.
#include "session/session.h"
#include "shell/shell.h"

// Brings the process up and then pumps its messages. AppStart stores the instance handle first,
// because resource loading, class registration and CreateControl all read it. The fonts must exist
// before the main window does, since that window's WM_CREATE handler hands them to its controls.
// The session is tied to the main window's handle before either window is shown. AppRunMessageLoop
// then offers each message to AppRouteKey before the normal dispatch.
HINSTANCE AppInstance;
HWND MainWindow;
HWND SignOnWindow;
HBITMAP LogoBitmap;
HFONT NormalFont;
HFONT BoldFont;
char LaunchImTarget[64];

static const char MAIN_CLASS[] = "TarvoBwlMainWnd";
static const char SIGNON_CLASS[] = "TarvoBwlSignOnWnd";

// "Tahoma", 12-pixel character height, in the given weight.
static HFONT CreateTahoma(int weight)
{
    return CreateFontA(-12, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, "Tahoma");
}

static void RegisterWindowClass(const char *name, WNDPROC procedure, const char *menu)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = procedure;
    wc.hInstance = AppInstance;
    wc.hIcon = LoadIconA(AppInstance, MAKEINTRESOURCEA(IDI_APP));
    wc.hCursor = LoadCursorA(NULL, IDC_ARROW);
    // A system colour used as a class brush is passed as its index plus one, so that index 0 is
    // not taken for a null brush.
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszMenuName = menu;
    wc.lpszClassName = name;
    RegisterClassA(&wc);
}

HWND CreateControl(HWND parent, const ControlSpec *row)
{
    // For a child window the menu parameter carries the control id, which later comes back in
    // WM_COMMAND and is what GetDlgItem looks up.
    HWND control = CreateWindowExA(row->ex_style, row->class_name, row->text,
                                   WS_CHILD | WS_VISIBLE | row->style, row->x, row->y,
                                   row->width, row->height, parent,
                                   (HMENU)(INT_PTR)row->id, AppInstance, NULL);
    if (row->handle != NULL)
        *row->handle = control;
    return control;
}

int AppStart(HINSTANCE instance, const char *command_line, int show)
{
    AppInstance = instance;

    WSADATA wsa;
    // The low byte is the major version and the high byte the minor one, so this asks for Winsock
    // 1.1.
    WSAStartup(0x0101, &wsa);

    ReadLaunchImTarget(command_line, LaunchImTarget);
    LogoBitmap = LoadBitmapA(AppInstance, MAKEINTRESOURCEA(IDB_LOGO));
    NormalFont = CreateTahoma(FW_NORMAL);
    BoldFont = CreateTahoma(FW_BOLD);

    RegisterWindowClass(MAIN_CLASS, MainWndProc, MAKEINTRESOURCEA(IDR_MAINMENU));
    RegisterWindowClass(SIGNON_CLASS, SignOnWndProc, NULL);

    char title[256];
    JoinText(title, sizeof title, "Brightwaveline 5.0 (", ServiceHost, ")", NULL);
    MainWindow = CreateWindowExA(0, MAIN_CLASS, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, 720, 490, NULL, NULL, AppInstance, NULL);
    if (MainWindow == NULL)
        return -1;   // no window would ever post the quit message

    SessionInit(&Session, MainWindow);
    ShowWindow(MainWindow, show);
    UpdateWindow(MainWindow);

    // Passing MainWindow makes it the owner, not the parent: this window stays above the main one
    // and is destroyed along with it.
    SignOnWindow = CreateWindowExA(0, SIGNON_CLASS, "Sign On -- Brightwaveline 5.0",
                                   WS_CAPTION | WS_SYSMENU, 140, 120, 355, 298, MainWindow,
                                   NULL, AppInstance, NULL);
    ShowWindow(SignOnWindow, SW_SHOW);
    UpdateWindow(SignOnWindow);
    return 0;
}

// Returns 1 when Enter was consumed. The loop then skips TranslateMessage, so no carriage return
// character reaches the single-line edit box, which would beep at it.
int AppRouteKey(const MSG *msg)
{
    if (msg->message != WM_KEYDOWN || msg->wParam != VK_RETURN)
        return 0;
    HWND focus = GetFocus();
    if (focus == NULL)
        return 0;
    if (focus == ImInput) {
        SendImFromInput();
        return 1;
    }
    if (focus == KeywordBox) {
        RunKeywordFromBox();
        return 1;
    }
    return 0;
}

void AppRunMessageLoop(void)
{
    MSG msg;
    for (;;) {
        BOOL got = GetMessageA(&msg, NULL, 0, 0);
        // GetMessageA returns 0 for WM_QUIT and -1 on failure, so a plain non-zero test would
        // dispatch a message that was not filled in.
        if (got == 0 || got == -1)
            return;
        if (AppRouteKey(&msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}
