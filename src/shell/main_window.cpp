// The main window: its controls, the header band, the layout on resize, the
// routing of menu commands and button presses, the About box and shutdown.
#include "session/session.h"
#include "shell/shell.h"

// Builds the main window's controls from a table and turns its messages into actions. OnCreate
// fills these handles, which the layout, focus and command code here and the conversation log then
// read. MainWndProc passes WM_COMMAND to OnCommand, which treats buddy list selections separately
// and looks up other ids in Commands, so a menu item and a button can share one handler. Focus is
// remembered on deactivation and restored on activation. Destroying the window stops the session
// and ends the message loop.
HWND KeywordBox, BuddyList, BuddyNameBox, ImTargetLabel, ImLog, ImInput, StatusBar;

static const COLORREF BAND_COLOUR = RGB(0, 51, 153);
enum { BAND_HEIGHT = 58, MIN_LAYOUT_WIDTH = 460, MIN_LAYOUT_HEIGHT = 320 };

// --- Creation ------------------------------------------------------------------

static LRESULT OnCreate(HWND hwnd)
{
    // The status bar row below points into this buffer, so it has to stay in scope until the
    // creation loop has run.
    char ready[160];
    JoinText(ready, sizeof ready, " Ready -- Brightwaveline 5.0 (", ServiceHost, ")", NULL);

    // In creation order: id, class, text, extended style, further style, x, y,
    // width, height, handle.
    const ControlSpec controls[] = {
        {IDC_BTN_READ_MAIL, "BUTTON", "Read Mail", 0, 0, 198, 12, 76, 36, NULL},
        {IDC_BTN_WRITE_MAIL, "BUTTON", "Write Mail", 0, 0, 278, 12, 76, 36, NULL},
        {IDC_BTN_PEOPLE, "BUTTON", "People Chat", 0, 0, 358, 12, 84, 36, NULL},
        {IDC_BTN_BOT, "BUTTON", "WittyCompass", 0, 0, 446, 12, 88, 36, NULL},
        {IDC_BTN_WEB, "BUTTON", "BWL Web", 0, 0, 538, 12, 74, 36, NULL},
        {IDC_BTN_SIGN_OFF, "BUTTON", "Sign Off", 0, 0, 616, 12, 70, 36, NULL},
        {0, "STATIC", "Keyword:", 0, 0, 10, 65, 58, 18, NULL},
        {IDC_KEYWORD, "EDIT", "Welcome", WS_EX_CLIENTEDGE, ES_AUTOHSCROLL,
         72, 62, 500, 22, &KeywordBox},
        {IDC_KEYWORD_GO, "BUTTON", "Go", 0, 0, 580, 62, 60, 22, NULL},
        {0, "STATIC", "Buddy List (Online):", 0, 0, 8, 92, 185, 16, NULL},
        {IDC_BUDDY_LIST, "LISTBOX", "", WS_EX_CLIENTEDGE, WS_VSCROLL | LBS_NOTIFY,
         8, 110, 185, 280, &BuddyList},
        {IDC_BUDDY_NAME, "EDIT", "", WS_EX_CLIENTEDGE, ES_AUTOHSCROLL,
         8, 395, 138, 22, &BuddyNameBox},
        {IDC_BUDDY_ADD, "BUTTON", "+Add", 0, 0, 150, 395, 42, 22, NULL},
        {IDC_IM_TARGET, "STATIC", "Instant Message with: WittyCompass", 0, 0,
         204, 92, 480, 18, &ImTargetLabel},
        {IDC_IM_LOG, "EDIT", "", WS_EX_CLIENTEDGE,
         WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, 204, 112, 480, 280, &ImLog},
        {IDC_IM_INPUT, "EDIT", "", WS_EX_CLIENTEDGE, ES_AUTOHSCROLL,
         204, 395, 405, 22, &ImInput},
        {IDC_IM_SEND, "BUTTON", "Send IM", 0, BS_DEFPUSHBUTTON, 615, 395, 70, 22, NULL},
        {0, "STATIC", ready, 0, SS_SUNKEN, 0, 424, 700, 22, &StatusBar},
    };
    for (const ControlSpec &row : controls)
        CreateControl(hwnd, &row);

    // Fonts, in this order; every other control keeps the system font.
    const struct {
        // The initialisers copy the handle values at this point, so this table has to come after
        // the creation loop; earlier it would hold nulls.
        HWND control;
        HFONT font;
    } fonts[] = {
        {KeywordBox, NormalFont}, {BuddyList, NormalFont}, {ImLog, NormalFont},
        {ImInput, NormalFont},    {ImTargetLabel, BoldFont}, {StatusBar, NormalFont},
    };
    for (const auto &f : fonts)
        SendMessageA(f.control, WM_SETFONT, (WPARAM)f.font, TRUE);

    char greeting[160];
    JoinText(greeting, sizeof greeting, "Welcome to Brightwaveline 5.0 Native Desktop (", ServiceHost,
             ")!", NULL);
    // LogAppend drops its line while ImLog is null, so the greeting can only be written once the
    // controls exist.
    LogAppend(greeting);
    LogAppend("Real binary OSCAR (:5190/:5191) -- Click any online buddy or IM WittyCompass.");
    return 0;
}

// --- Painting and layout ----------------------------------------------------------

static LRESULT OnPaint(HWND hwnd)
{
    PAINTSTRUCT ps;
    // BeginPaint also validates the update region; without it Windows would keep sending WM_PAINT.
    HDC dc = BeginPaint(hwnd, &ps);

    RECT client;
    GetClientRect(hwnd, &client);
    RECT band = {0, 0, client.right - client.left, BAND_HEIGHT};
    HBRUSH brush = CreateSolidBrush(BAND_COLOUR);
    FillRect(dc, &band, brush);
    // A brush is created for each paint, so it must be deleted each time or GDI handles would pile
    // up.
    DeleteObject(brush);

    if (LogoBitmap != NULL) {
        HDC memory = CreateCompatibleDC(dc);
        HGDIOBJ previous = SelectObject(memory, LogoBitmap);
        // The default mode ANDs the pixels it drops into their neighbours,
        // which speckles a shrunk colour picture dark.
        SetStretchBltMode(dc, COLORONCOLOR);
        // The 179 by 64 source is shrunk to 156 by 50. Starting at y = 4 it ends at 54, which
        // leaves four pixels of the 58-pixel band both above and below.
        StretchBlt(dc, 6, 4, 156, 50, memory, 0, 0, 179, 64, SRCCOPY);
        // The shared bitmap has to be out of the memory DC before that DC goes, because the next
        // paint selects it again.
        SelectObject(memory, previous);
        DeleteDC(memory);
    }

    EndPaint(hwnd, &ps);
    return 0;
}

// Recomputes positions from the client area, keeping the left column's width fixed and giving
// extra width to the right-hand pane. For a client area of 700 by 440 the log is 489 by 272 and
// ends at y = 384, the input row starts at 390 and the status bar at 418.
void LayoutMainWindow(HWND hwnd)
{
    RECT client;
    GetClientRect(hwnd, &client);
    int w = client.right - client.left;
    int h = client.bottom - client.top;
    // Below the minimum the controls are clipped by the window instead of shrinking further. At
    // the floor of 460 the input box is still 173 wide; an unclamped width of 0, as when
    // minimised, would give it -287.
    if (w < MIN_LAYOUT_WIDTH)
        w = MIN_LAYOUT_WIDTH;
    if (h < MIN_LAYOUT_HEIGHT)
        h = MIN_LAYOUT_HEIGHT;

    // In this order: control, x, y, width, height. The shortcut buttons and the
    // two captions never move.
    const struct {
        HWND control;
        int x, y, width, height;
    } layout[] = {
        {KeywordBox, 72, 62, w - 150, 22},
        {GetDlgItem(hwnd, IDC_KEYWORD_GO), w - 72, 62, 60, 22},
        {BuddyList, 8, 110, 185, h - 164},
        {BuddyNameBox, 8, h - 50, 139, 22},
        {GetDlgItem(hwnd, IDC_BUDDY_ADD), 151, h - 50, 42, 22},
        {ImTargetLabel, 203, 92, w - 211, 18},
        {ImLog, 203, 112, w - 211, h - 168},
        {ImInput, 203, h - 50, w - 287, 22},
        {GetDlgItem(hwnd, IDC_IM_SEND), w - 78, h - 50, 70, 22},
        {StatusBar, 0, h - 22, w, 22},
    };
    for (const auto &item : layout) {
        // A control that could not be created leaves a null here and is skipped, while the rest
        // are still placed.
        if (item.control != NULL)
            MoveWindow(item.control, item.x, item.y, item.width, item.height, TRUE);
    }
}

// --- Commands --------------------------------------------------------------------------

void RunKeywordFromBox(void)
{
    // GetWindowTextA cuts longer text to KEYWORD_MAX characters and terminates it. An empty box
    // leaves an empty string, which RunKeyword ignores.
    char keyword[KEYWORD_MAX + 1] = "";
    GetWindowTextA(KeywordBox, keyword, sizeof keyword);
    RunKeyword(keyword);
}

void ShowAboutBox(HWND owner)
{
    char text[512];
    FormatAboutText(text, sizeof text);
    MessageBoxA(owner, text, "About Brightwaveline 5.0", MB_ICONINFORMATION | MB_OK);
}

// A selection change or double click in the buddy list: the selected buddy
// becomes the IM target and the input box takes the focus.
static void PickBuddy(void)
{
    LRESULT index = SendMessageA(BuddyList, LB_GETCURSEL, 0, 0);
    // LB_ERR is the answer when nothing is selected; the current IM target and the focus then stay
    // as they are.
    if (index == LB_ERR)
        return;
    LRESULT length = SendMessageA(BuddyList, LB_GETTEXTLEN, (WPARAM)index, 0);
    if (length == LB_ERR)
        return;
    // LB_GETTEXTLEN does not count the terminator, hence the extra byte. LB_GETTEXT takes no
    // buffer size, so the buffer must be sized from the item itself.
    char *name = (char *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (SIZE_T)length + 1);
    if (name == NULL)
        return;
    SendMessageA(BuddyList, LB_GETTEXT, (WPARAM)index, (LPARAM)name);
    SetImTarget(name);
    // SetImTarget has copied the name into ImTarget by now, so the temporary buffer can go.
    HeapFree(GetProcessHeap(), 0, name);
    SetFocus(ImInput);
}

static void CmdSignOn(HWND, int)
{
    if (SignOnWindow != NULL) {
        ShowWindow(SignOnWindow, SW_SHOW);
        SetForegroundWindow(SignOnWindow);
    }
}

// Ends the session but leaves the main window open, and brings the Sign-On window back for another
// sign-on.
static void CmdSignOff(HWND, int)
{
    PlayResourceSound(IDW_GOODBYE);
    SessionStop(&Session);
    if (SignOnWindow != NULL)
        ShowWindow(SignOnWindow, SW_SHOW);
}

static void CmdExit(HWND hwnd, int)
{
    // This sends WM_DESTROY before it returns, so the session is stopped in OnDestroy and needs no
    // separate stop here.
    DestroyWindow(hwnd);
}

static void CmdOpen(HWND, int destination)
{
    OpenDestination((WebDestination)destination);
}

static void CmdAbout(HWND hwnd, int)
{
    ShowAboutBox(hwnd);
}

static void CmdBot(HWND, int)
{
    SetImTarget("WittyCompass");
    SetFocus(ImInput);
}

static void CmdGo(HWND, int)
{
    RunKeywordFromBox();
}

static void CmdSendIm(HWND, int)
{
    SendImFromInput();
}

static void CmdAddBuddy(HWND, int)
{
    char name[SCREEN_NAME_SIZE] = "";
    GetWindowTextA(BuddyNameBox, name, sizeof name);
    if (name[0] == '\0')
        return;
    AddBuddy(&Session, name);   // a refusal is not shown
    // The box is cleared whatever AddBuddy returned, so a refused name has to be typed again.
    SetWindowTextA(BuddyNameBox, "");
}

// Commands by id, whatever the notification code: menu item or button.
static const struct {
    WORD id;
    void (*run)(HWND hwnd, int argument);
    // Only CmdOpen reads this, as a WebDestination; the other handlers leave the parameter unnamed
    // and their rows hold 0.
    int argument;
} Commands[] = {
    {IDM_SIGN_ON, CmdSignOn, 0},
    {IDM_SIGN_OFF, CmdSignOff, 0},
    {IDC_BTN_SIGN_OFF, CmdSignOff, 0},
    {IDM_EXIT, CmdExit, 0},
    {IDM_READ_MAIL, CmdOpen, URL_READ_MAIL},
    {IDC_BTN_READ_MAIL, CmdOpen, URL_READ_MAIL},
    {IDM_WRITE_MAIL, CmdOpen, URL_WRITE_MAIL},
    {IDC_BTN_WRITE_MAIL, CmdOpen, URL_WRITE_MAIL},
    {IDM_PEOPLE, CmdOpen, URL_PEOPLE},
    {IDC_BTN_PEOPLE, CmdOpen, URL_PEOPLE},
    {IDM_OPEN_WEB, CmdOpen, URL_HOME},
    {IDC_BTN_WEB, CmdOpen, URL_HOME},
    {IDM_HOMETOWN, CmdOpen, URL_HOMETOWN},
    {IDM_ABOUT, CmdAbout, 0},
    {IDM_IM_BOT, CmdBot, 0},
    {IDC_BTN_BOT, CmdBot, 0},
    {IDC_KEYWORD_GO, CmdGo, 0},
    {IDC_IM_SEND, CmdSendIm, 0},
    {IDC_BUDDY_ADD, CmdAddBuddy, 0},
};

static LRESULT OnCommand(HWND hwnd, WPARAM wp, LPARAM lp)
{
    WORD id = LOWORD(wp);
    WORD code = HIWORD(wp);
    // The list has no row in Commands because its notification code matters: only these two pick a
    // buddy, and its other notifications fall through to DefWindowProcA.
    if (id == IDC_BUDDY_LIST && (code == LBN_SELCHANGE || code == LBN_DBLCLK)) {
        PickBuddy();
        return 0;
    }
    for (const auto &command : Commands) {
        if (command.id == id) {
            command.run(hwnd, command.argument);
            return 0;
        }
    }
    return DefWindowProcA(hwnd, WM_COMMAND, wp, lp);
}

// --- Keyboard focus -------------------------------------------------------------------------
//
// The control that had the focus when the window was last deactivated (the
// Sign-On window shown, a message box opened, another program chosen) gets it
// back when the window is activated again; before any, the IM input box.

static HWND FocusedControl;

// Uses the remembered control only if it is still a visible, enabled child of this window. The
// IsChild test also rejects a handle whose control has been destroyed.
static void RestoreFocus(HWND hwnd)
{
    HWND target = FocusedControl;
    if (target == NULL || !IsChild(hwnd, target) || !IsWindowVisible(target)
        || !IsWindowEnabled(target))
        target = ImInput;
    if (target != NULL)
        SetFocus(target);
}

static LRESULT OnActivate(HWND hwnd, WPARAM wp, LPARAM lp)
{
    if (LOWORD(wp) == WA_INACTIVE) {
        // On deactivation the control still holds the focus, so this is the moment to read it.
        HWND focus = GetFocus();
        // If the frame itself or nothing has the focus, the earlier remembered control is kept.
        if (focus != NULL && IsChild(hwnd, focus))
            FocusedControl = focus;
        return 0;
    }
    if (HIWORD(wp) != 0)                 // activated while minimised
        return DefWindowProcA(hwnd, WM_ACTIVATE, wp, lp);
    RestoreFocus(hwnd);
    // Returning here keeps DefWindowProcA from moving the focus to the frame, as it does by
    // default on activation.
    return 0;
}

// --- Destruction ----------------------------------------------------------------------------

static LRESULT OnDestroy(void)
{
    // This can follow a sign-off, so SessionStop has to cope with a session that is already
    // stopped.
    SessionStop(&Session);
    // Makes GetMessageA return 0, which ends AppRunMessageLoop.
    PostQuitMessage(0);
    return 0;
}

LRESULT CALLBACK MainWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CREATE:
        return OnCreate(hwnd);
    case WM_PAINT:
        return OnPaint(hwnd);
    case WM_SIZE:
        LayoutMainWindow(hwnd);
        return 0;
    case WM_ACTIVATE:
        return OnActivate(hwnd, wp, lp);
    case WM_SETFOCUS:                    // the frame itself never keeps the focus
        RestoreFocus(hwnd);
        return 0;
    case WM_COMMAND:
        return OnCommand(hwnd, wp, lp);
    case WM_SESSION_EVENT:
        return OnSessionEvent(hwnd, lp);
    case WM_DESTROY:
        return OnDestroy();
    default:
        return DefWindowProcA(hwnd, msg, wp, lp);
    }
}
