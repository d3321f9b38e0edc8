// The Sign-On window: the form with screen name, password, server and the
// modem check box, its header band, SIGN ON and Cancel.
#include "session/session.h"
#include "shell/shell.h"

// Builds the sign-on form, paints its header band and turns a press of SIGN ON into a session.
// Creation fills these handles from a table of controls; the SIGN ON command later reads the boxes
// through them, and the session event presentation writes a failure's text into the status label.
// Cancel and closing only hide the window, so the controls and their contents last until it is
// shown again. NormalFont has to exist before the window is created, since the controls are given
// it only then.
HWND SignOnName, SignOnPassword, SignOnServer, SignOnModem, SignOnStatus;

static const COLORREF BAND_COLOUR = RGB(0, 51, 153);

static LRESULT OnCreate(HWND hwnd)
{
    char demo_hint[160];
    JoinText(demo_hint, sizeof demo_hint, "Demo: ", DemoScreenName, " / ", DemoPassword, NULL);

    // id, class, text, extended style, further style, x, y, width, height, handle
    const ControlSpec controls[] = {
        {0, "STATIC", "Screen Name:", 0, 0, 16, 86, 95, 18, NULL},
        {IDC_SIGNON_NAME, "EDIT", DemoScreenName, WS_EX_CLIENTEDGE, ES_AUTOHSCROLL,
         118, 84, 210, 22, &SignOnName},
        {0, "STATIC", "Password:", 0, 0, 16, 116, 95, 18, NULL},
        {IDC_SIGNON_PASSWORD, "EDIT", DemoPassword, WS_EX_CLIENTEDGE,
         ES_AUTOHSCROLL | ES_PASSWORD, 118, 114, 210, 22, &SignOnPassword},
        {0, "STATIC", "OSCAR Server:", 0, 0, 16, 146, 95, 18, NULL},
        {IDC_SIGNON_SERVER, "EDIT", ServiceHost, WS_EX_CLIENTEDGE, ES_AUTOHSCROLL,
         118, 144, 210, 22, &SignOnServer},
        {IDC_SIGNON_MODEM, "BUTTON", "Play classic 56K modem sound on Sign On", 0,
         BS_AUTOCHECKBOX, 16, 174, 310, 20, &SignOnModem},
        {IDC_SIGNON_STATUS, "STATIC", demo_hint, 0, 0, 16, 202, 315, 18, &SignOnStatus},
        {IDC_SIGNON_GO, "BUTTON", "SIGN ON", 0, BS_DEFPUSHBUTTON, 130, 228, 95, 28, NULL},
        {IDCANCEL, "BUTTON", "Cancel", 0, 0, 234, 228, 94, 28, NULL},
    };
    // CreateControl stores each handle through its row, so the font list below can only be built
    // after this loop.
    for (const ControlSpec &row : controls) {
        HWND control = CreateControl(hwnd, &row);
        // An automatic check box starts unchecked and then toggles itself, so only its first state
        // is set here.
        if (row.id == IDC_SIGNON_MODEM)
            SendMessageA(control, BM_SETCHECK, BST_CHECKED, 0);
    }

    // The fields and the status label; labels, check box and buttons keep the system font.
    HWND normal_font_controls[] = {SignOnName, SignOnPassword, SignOnServer, SignOnStatus};
    for (HWND control : normal_font_controls)
        SendMessageA(control, WM_SETFONT, (WPARAM)NormalFont, TRUE);
    return 0;
}

static LRESULT OnPaint(HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);

    // The band ends at y 74, 10 pixels above the first edit box at y 84.
    RECT band = {0, 0, 360, 74};
    HBRUSH brush = CreateSolidBrush(BAND_COLOUR);
    FillRect(dc, &band, brush);
    DeleteObject(brush);

    if (LogoBitmap != NULL) {
        HDC memory = CreateCompatibleDC(dc);
        HGDIOBJ previous = SelectObject(memory, LogoBitmap);
        // The logo spans x 10 to 189 and y 5 to 69, inside the band and clear of the text at x
        // 198.
        BitBlt(dc, 10, 5, 179, 64, memory, 0, 0, SRCCOPY);
        // A bitmap can be in only one DC at a time, so it is taken out before the DC goes and is
        // free for the next paint.
        SelectObject(memory, previous);
        DeleteDC(memory);
    }

    SetBkMode(dc, TRANSPARENT);
    static const char title[] = "Brightwaveline 5.0";
    SetTextColor(dc, RGB(255, 204, 0));
    HGDIOBJ previous_font = SelectObject(dc, BoldFont);
    TextOutA(dc, 198, 20, title, (int)(sizeof title - 1));

    char server_line[160];
    int n = JoinText(server_line, sizeof server_line, ServiceHost, " :5190", NULL);
    SetTextColor(dc, RGB(255, 255, 255));
    SelectObject(dc, NormalFont);
    TextOutA(dc, 198, 40, server_line, n);
    // Puts back the font the DC came with, kept from the first selection; the second one returned
    // BoldFont.
    SelectObject(dc, previous_font);

    EndPaint(hwnd, &ps);
    return 0;
}

// SIGN ON: read the form, maybe start the modem sound, show the connecting
// text and start a session with what was typed.
static void SignOn(void)
{
    char name[64] = "", password[64] = "", server[128] = "";
    GetWindowTextA(SignOnName, name, sizeof name);
    GetWindowTextA(SignOnPassword, password, sizeof password);
    GetWindowTextA(SignOnServer, server, sizeof server);

    // The sound plays asynchronously, so the session starts under it; the sign-on or failure event
    // stops it.
    if (SendMessageA(SignOnModem, BM_GETCHECK, 0, 0) == BST_CHECKED)
        PlayResourceSound(IDW_MODEM);

    char status[160];
    JoinText(status, sizeof status, "Connecting to ", ServiceHost, ":5190...", NULL);
    SetWindowTextA(SignOnStatus, status);

    // An empty server box falls back to ServiceHost, while an empty name or password is passed on
    // as it is.
    SessionStart(&Session, server[0] != '\0' ? server : ServiceHost, AUTH_PORT, name, password);
}

static LRESULT OnCommand(HWND hwnd, WPARAM wp, LPARAM lp)
{
    switch (LOWORD(wp)) {
    case IDC_SIGNON_GO:
        SignOn();
        return 0;
    case IDCANCEL:
        ShowWindow(hwnd, SW_HIDE);
        return 0;
    default:
        return DefWindowProcA(hwnd, WM_COMMAND, wp, lp);
    }
}

LRESULT CALLBACK SignOnWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CREATE:
        return OnCreate(hwnd);
    case WM_PAINT:
        return OnPaint(hwnd);
    case WM_COMMAND:
        return OnCommand(hwnd, wp, lp);
    case WM_CLOSE:
        // The default handling would destroy the window and its controls, leaving the stored
        // handles stale.
        ShowWindow(hwnd, SW_HIDE);
        return 0;
    default:
        return DefWindowProcA(hwnd, msg, wp, lp);
    }
}
