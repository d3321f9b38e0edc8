/* Looks at the program's windows from outside, for the end-to-end test.
 *
 *   probe.exe DESKTOP dump    one JSON object: every top-level window of the
 *                             program's classes (and any message box) with its
 *                             frame, client area on the screen, visibility, the
 *                             keyboard focus and every child control's id,
 *                             class, text, place, check state and list items
 *   probe.exe DESKTOP close   asks the main window to close (WM_CLOSE)
 *
 * DESKTOP names the Wine desktop the program runs on (explorer /desktop=NAME).
 * Texts are read with WM_GETTEXT and LB_GETTEXT, which the system carries
 * across processes; control texts are 8-bit and printed as \u00XX escapes
 * above 0x7E. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#define TEXT_MAX 8192
#define MAX_ITEMS 64
#define MSG_TIMEOUT_MS 2000
#define MAIN_CLASS "TarvoBwlMainWnd"
#define CLASS_PREFIX "TarvoBwl"
#define DIALOG_CLASS "#32770"

static int first_window = 1;
static int first_control = 1;

static void put_json_string(const char *s)
{
    putchar('"');
    for (; *s; ++s) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20 || c > 0x7E)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

static void read_text(HWND hwnd, char *buf, int size)
{
    DWORD_PTR got = 0;
    buf[0] = 0;
    if (!SendMessageTimeoutA(hwnd, WM_GETTEXT, (WPARAM)size, (LPARAM)buf, SMTO_ABORTIFHUNG, MSG_TIMEOUT_MS, &got))
        buf[0] = 0;
    buf[size - 1] = 0;
}

static LRESULT ask(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(hwnd, msg, wp, lp, SMTO_ABORTIFHUNG, MSG_TIMEOUT_MS, &result))
        return -1;
    return (LRESULT)result;
}

/* A list item in the wide form, turned into 8-bit text: the ANSI form of
 * LB_GETTEXT comes back from another process as UTF-16 under Wine. */
static void read_item(HWND list, int index, char *buf, int size)
{
    static WCHAR wide[TEXT_MAX];
    DWORD_PTR got = 0;
    DWORD_PTR len = 0;
    buf[0] = 0;
    if (!SendMessageTimeoutW(list, LB_GETTEXTLEN, (WPARAM)index, 0, SMTO_ABORTIFHUNG, MSG_TIMEOUT_MS, &len)
        || (LRESULT)len < 0 || len >= TEXT_MAX)
        return;
    if (!SendMessageTimeoutW(list, LB_GETTEXT, (WPARAM)index, (LPARAM)wide, SMTO_ABORTIFHUNG, MSG_TIMEOUT_MS, &got)
        || (LRESULT)got < 0 || got >= TEXT_MAX)
        return;
    wide[got] = 0;
    if (!WideCharToMultiByte(CP_ACP, 0, wide, -1, buf, size, NULL, NULL))
        buf[0] = 0;
    buf[size - 1] = 0;
}

static BOOL CALLBACK dump_child(HWND child, LPARAM lp)
{
    HWND parent = (HWND)lp;
    static char text[TEXT_MAX];
    char cls[64];
    RECT r;
    POINT p;

    if (GetParent(child) != parent)
        return TRUE; /* grandchildren (a list's scroll bar) are not controls of ours */
    GetClassNameA(child, cls, sizeof cls);
    read_text(child, text, sizeof text);
    GetWindowRect(child, &r);
    p.x = r.left;
    p.y = r.top;
    ScreenToClient(parent, &p);
    printf("%s\n    {\"id\": %d, \"class\": ", first_control ? "" : ",", GetDlgCtrlID(child));
    first_control = 0;
    put_json_string(cls);
    printf(", \"text\": ");
    put_json_string(text);
    printf(", \"visible\": %d, \"style\": %lu, \"rect\": [%ld, %ld, %ld, %ld]", IsWindowVisible(child) ? 1 : 0,
           (unsigned long)GetWindowLongA(child, GWL_STYLE), p.x, p.y, r.right - r.left, r.bottom - r.top);
    if (lstrcmpiA(cls, "Button") == 0)
        printf(", \"check\": %d", (int)ask(child, BM_GETCHECK, 0, 0));
    if (lstrcmpiA(cls, "ListBox") == 0) {
        int count = (int)ask(child, LB_GETCOUNT, 0, 0);
        int i;
        printf(", \"items\": [");
        for (i = 0; i < count && i < MAX_ITEMS; ++i) {
            printf(i ? ", " : "");
            read_item(child, i, text, sizeof text);
            put_json_string(text);
        }
        printf("], \"selected\": %d", (int)ask(child, LB_GETCURSEL, 0, 0));
    }
    printf("}");
    return TRUE;
}

static void dump_window(HWND hwnd, const char *cls)
{
    static char title[TEXT_MAX];
    char focus_cls[64] = "";
    RECT r, c;
    POINT origin = {0, 0};
    GUITHREADINFO gui;
    DWORD thread = GetWindowThreadProcessId(hwnd, NULL);

    read_text(hwnd, title, sizeof title);
    GetWindowRect(hwnd, &r);
    GetClientRect(hwnd, &c);
    ClientToScreen(hwnd, &origin);
    memset(&gui, 0, sizeof gui);
    gui.cbSize = sizeof gui;
    GetGUIThreadInfo(thread, &gui);
    if (gui.hwndFocus)
        GetClassNameA(gui.hwndFocus, focus_cls, sizeof focus_cls);

    printf("%s\n  {\"class\": ", first_window ? "" : ",");
    first_window = 0;
    put_json_string(cls);
    printf(", \"title\": ");
    put_json_string(title);
    printf(", \"visible\": %d, \"frame\": [%ld, %ld, %ld, %ld], \"client\": [%ld, %ld, %ld, %ld],"
           " \"active\": %d, \"focus_id\": %d, \"focus_parent_is_me\": %d, \"focus_class\": ",
           IsWindowVisible(hwnd) ? 1 : 0, r.left, r.top, r.right - r.left, r.bottom - r.top,
           origin.x, origin.y, c.right, c.bottom, gui.hwndActive == hwnd ? 1 : 0,
           gui.hwndFocus ? GetDlgCtrlID(gui.hwndFocus) : -1,
           gui.hwndFocus && GetParent(gui.hwndFocus) == hwnd ? 1 : 0);
    put_json_string(focus_cls);
    printf(", \"controls\": [");
    first_control = 1;
    EnumChildWindows(hwnd, dump_child, (LPARAM)hwnd);
    printf("]}");
}

static HWND main_window = NULL;

static BOOL CALLBACK visit(HWND hwnd, LPARAM lp)
{
    char cls[64];
    int dump = (int)lp;
    GetClassNameA(hwnd, cls, sizeof cls);
    if (strncmp(cls, CLASS_PREFIX, strlen(CLASS_PREFIX)) != 0 && strcmp(cls, DIALOG_CLASS) != 0)
        return TRUE;
    if (strcmp(cls, MAIN_CLASS) == 0)
        main_window = hwnd;
    if (dump)
        dump_window(hwnd, cls);
    return TRUE;
}

int main(int argc, char **argv)
{
    HDESK desk;
    if (argc != 3) {
        fprintf(stderr, "usage: probe DESKTOP dump|close\n");
        return 2;
    }
    desk = OpenDesktopA(argv[1], 0, FALSE, GENERIC_ALL);
    if (!desk) {
        printf("{\"error\": \"no desktop\", \"windows\": []}\n");
        return 1;
    }
    SetThreadDesktop(desk);
    if (strcmp(argv[2], "dump") == 0) {
        printf("{\"windows\": [");
        EnumDesktopWindows(desk, visit, 1);
        printf("\n]}\n");
        return 0;
    }
    if (strcmp(argv[2], "close") == 0) {
        EnumDesktopWindows(desk, visit, 0);
        if (!main_window)
            return 1;
        PostMessageA(main_window, WM_CLOSE, 0, 0);
        return 0;
    }
    return 2;
}
