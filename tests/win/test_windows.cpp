// The two windows in the running application: window classes, both windows,
// every control as created (recorded with a CBT hook while the application
// starts) and as it stands afterwards, the main window's layout, its command
// routing and About box, the routing of Enter by the message loop, the
// Sign-On window's Cancel and close box, the header bands, and the exit code
// of the real program.
#include "pane_support.h"

#include <string.h>
#include <algorithm>

namespace {

// --- Recording what is created while the application starts ---------------------

struct Created {
    // Stays usable after start-up: the tests use it to find the live window that belongs to a
    // recorded creation.
    HWND hwnd;
    HWND parent;             // the owner for a top-level window
    std::string class_name;  // as passed to CreateWindowExA
    std::string text;
    // The control id for a child window. It stays 0 for a top-level window, because the same
    // CREATESTRUCT member then holds a menu handle.
    int id;
    DWORD style, ex_style;
    int x, y, width, height;
};
// Filled in creation order while the hook is installed, which is just during AppStart. The table
// checks pair entry i of a window's children with row i of its table, so the order must be kept.
std::vector<Created> CreatedWindows;

// Windows calls this inside CreateWindowEx, before the new window gets its first message, so the
// recorded styles and rectangle are the requested ones and not what later layout makes of them.
// The CREATESTRUCT and its strings belong to that call, hence the copies into std::string.
LRESULT CALLBACK RecordCreation(int code, WPARAM wp, LPARAM lp)
{
    if (code == HCBT_CREATEWND) {
        const CREATESTRUCTA *cs = ((CBT_CREATEWNDA *)lp)->lpcs;
        Created c;
        c.hwnd = (HWND)wp;
        c.parent = cs->hwndParent;
        char name[64] = "";
        // A class may be given as an atom, a number in the low word with a zero high word, which
        // is not a string pointer. In that case the name is asked from the window itself.
        if (HIWORD((ULONG_PTR)cs->lpszClass) != 0)
            lstrcpynA(name, cs->lpszClass, sizeof name);
        else
            GetClassNameA(c.hwnd, name, sizeof name);
        c.class_name = name;
        // The title needs the same guard: it may be null or a resource ordinal in place of a
        // pointer, and both are recorded as an empty text.
        c.text = (cs->lpszName != NULL && HIWORD((ULONG_PTR)cs->lpszName) != 0) ? cs->lpszName : "";
        c.id = (cs->style & WS_CHILD) ? (int)(INT_PTR)cs->hMenu : 0;
        c.style = (DWORD)cs->style;
        c.ex_style = cs->dwExStyle;
        c.x = cs->x;
        c.y = cs->y;
        c.width = cs->cx;
        c.height = cs->cy;
        CreatedWindows.push_back(c);
    }
    // For HCBT_CREATEWND a nonzero result would stop the window from being created, so the answer
    // of the next hook is passed on unchanged.
    return CallNextHookEx(NULL, code, wp, lp);
}

// Every URL handed to the shell: no browser is ever started by these tests.
std::vector<std::string> Opened;

// Takes the place of the program's URL opener. A null URL is recorded as the text "<null>",
// because a std::string must not be built from a null pointer and the call should still show up in
// the list.
INT_PTR RecordUrl(const char *url)
{
    Opened.push_back(url ? url : "<null>");
    return 42;
}

// Starts at a value other than the 0 that SetUp asserts.
int AppStartResult = -100;

// Starts the application once for the whole test program; googletest calls SetUp before the first
// test. All tests then share the same two windows, so a test that changes texts, sizes, visibility
// or focus has to put them back for the tests after it.
class WindowsAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Set before AppStart, so that a URL opened during start-up would be recorded too.
        OpenUrlHandler = RecordUrl;
        // The hook covers this thread alone, the one on which AppStart runs. It is removed before
        // the result is asserted, so it is gone on failure as well, and windows that tests create
        // later do not enter CreatedWindows.
        HHOOK hook = SetWindowsHookExA(WH_CBT, RecordCreation, NULL, GetCurrentThreadId());
        ASSERT_TRUE(hook != NULL) << "SetWindowsHookExA(WH_CBT) failed, error " << GetLastError();
        AppStartResult = AppStart(GetModuleHandleA(NULL), "", SW_SHOW);
        UnhookWindowsHookEx(hook);
        ASSERT_EQ(0, AppStartResult) << "AppStart(GetModuleHandleA(NULL), \"\", SW_SHOW)";
        PumpMessages();
    }
};

// The variable exists so that the registration runs during static initialization, before the tests
// are run. googletest owns the environment object and deletes it.
[[maybe_unused]] ::testing::Environment *const AppEnv =
    ::testing::AddGlobalTestEnvironment(new WindowsAppEnvironment);

// The WS_CHILD test is needed because the Sign-On window also records the main window as its
// parent, in the sense of owner. Without it that window would count as one more control of the
// main window.
std::vector<Created> ChildrenCreatedIn(HWND parent)
{
    std::vector<Created> out;
    for (const Created &c : CreatedWindows)
        if (c.parent == parent && (c.style & WS_CHILD))
            out.push_back(c);
    return out;
}

// Returns the first match, ignoring case, or null if there is none. The pointer refers into
// CreatedWindows and holds as long as nothing is appended, which is the case once the hook is
// removed.
const Created *TopLevelCreated(const char *class_name)
{
    for (const Created &c : CreatedWindows)
        if (!(c.style & WS_CHILD) && lstrcmpiA(c.class_name.c_str(), class_name) == 0)
            return &c;
    return NULL;
}

// --- Reading windows back ---------------------------------------------------------------

struct Box {
    int x, y, width, height;
    // EXPECT_EQ on two boxes needs this; all four numbers must agree.
    bool operator==(const Box &o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// googletest uses this operator to print a box in a failure message; without it the message would
// show raw bytes.
std::ostream &operator<<(std::ostream &os, const Box &b)
{
    return os << "(" << b.x << ", " << b.y << ", " << b.width << " x " << b.height << ")";
}

// A child's rectangle in its parent's client coordinates.
Box ChildBox(HWND child)
{
    RECT r;
    GetWindowRect(child, &r);
    // A RECT is laid out as two POINTs, so both corners are converted in one call. The null first
    // argument means that the input is in screen coordinates.
    MapWindowPoints(NULL, GetParent(child), (POINT *)&r, 2);
    return Box{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// The outer rectangle, with caption and frame, in screen coordinates. Compare it with the size
// given at creation, not with a client size.
Box ScreenBox(HWND hwnd)
{
    RECT r;
    GetWindowRect(hwnd, &r);
    return Box{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

SIZE ClientSize(HWND hwnd)
{
    RECT r;
    GetClientRect(hwnd, &r);
    SIZE s = {r.right - r.left, r.bottom - r.top};
    return s;
}

// Sizes the main window so that its client area is width x height.
bool SetClientSize(HWND hwnd, int width, int height)
{
    // The frame is measured again on each pass because it can change with the size: a menu bar
    // that wraps in a narrow window takes height from the client area. If the outer size is 720 x
    // 490 and the client 704 x 431, the frame is 16 x 59, and a wanted client of 1000 x 700 asks
    // for 1016 x 759.
    for (int attempt = 0; attempt < 4; attempt++) {
        RECT outer;
        GetWindowRect(hwnd, &outer);
        SIZE client = ClientSize(hwnd);
        if (client.cx == width && client.cy == height)
            return true;
        int frame_w = (outer.right - outer.left) - client.cx;
        int frame_h = (outer.bottom - outer.top) - client.cy;
        SetWindowPos(hwnd, NULL, 0, 0, width + frame_w, height + frame_h,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The last resize is not followed by another pass of the loop, so its result is checked here.
    SIZE client = ClientSize(hwnd);
    return client.cx == width && client.cy == height;
}

std::string ClassOf(HWND hwnd)
{
    char name[64] = "";
    GetClassNameA(hwnd, name, sizeof name);
    return name;
}

// Converts ASCII letters only, which is enough for class names. A live control reports its class
// as "Button" or "Edit", while the tables hold "BUTTON" and "EDIT".
std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

HFONT FontOf(HWND hwnd) { return (HFONT)SendMessageA(hwnd, WM_GETFONT, 0, 0); }

// Compares handles, not font properties: another font created with the same face and size still
// gives "another font". Turning handles into words makes a failure message readable.
std::string FontName(HFONT font)
{
    if (font == NormalFont)
        return "NormalFont";
    if (font == BoldFont)
        return "BoldFont";
    if (font == NULL)
        return "system (NULL)";
    return "another font";
}

const char NOT_SIGNED_ON[] = "[Not signed on -- click File -> Sign On first!]";

std::string Host() { return ServiceHost; }

// Builds the expected address with the program's own FormatUrl, so tests that use it check which
// destination a command picks, not how the address is spelled. Destinations that need no keyword
// leave it null.
std::string Url(WebDestination dest, const char *keyword = NULL)
{
    char out[URL_SIZE];
    FormatUrl(dest, keyword, out);
    return out;
}

// The form in which Join prints a list of one entry. Comparing with the whole list, not just its
// last entry, makes a test fail when a command opens a second page. Nothing opened reads "[]".
std::string One(const std::string &url) { return "[\"" + url + "\"]"; }

// --- The tables that the windows must follow ------------------------------------------

struct ControlRow {
    // 0 for captions and the status bar, so the id alone does not identify a row.
    int id;
    const char *class_name;
    std::string text;
    DWORD ex_style;
    DWORD style;   // besides WS_CHILD | WS_VISIBLE
    Box box;
    // The address of the global handle, read when the check runs. A null pointer means that
    // WM_GETFONT must answer NULL.
    HFONT *font;   // null: the system font
    HWND *handle;  // null: no handle kept
};

// Rows stand in creation order, which the checks rely on. The boxes are those passed at creation,
// before the layout moves anything: the log is created at x 204, for example, and laid out at x
// 203. A new control needs its row at the matching place, or each later row is compared with the
// wrong window.
std::vector<ControlRow> MainControlTable()
{
    return {
        {IDC_BTN_READ_MAIL, "BUTTON", "Read Mail", 0, 0, {198, 12, 76, 36}, NULL, NULL},
        {IDC_BTN_WRITE_MAIL, "BUTTON", "Write Mail", 0, 0, {278, 12, 76, 36}, NULL, NULL},
        {IDC_BTN_PEOPLE, "BUTTON", "People Chat", 0, 0, {358, 12, 84, 36}, NULL, NULL},
        {IDC_BTN_BOT, "BUTTON", "WittyCompass", 0, 0, {446, 12, 88, 36}, NULL, NULL},
        {IDC_BTN_WEB, "BUTTON", "BWL Web", 0, 0, {538, 12, 74, 36}, NULL, NULL},
        {IDC_BTN_SIGN_OFF, "BUTTON", "Sign Off", 0, 0, {616, 12, 70, 36}, NULL, NULL},
        {0, "STATIC", "Keyword:", 0, 0, {10, 65, 58, 18}, NULL, NULL},
        {IDC_KEYWORD, "EDIT", "Welcome", WS_EX_CLIENTEDGE, ES_AUTOHSCROLL, {72, 62, 500, 22},
         &NormalFont, &KeywordBox},
        {IDC_KEYWORD_GO, "BUTTON", "Go", 0, 0, {580, 62, 60, 22}, NULL, NULL},
        {0, "STATIC", "Buddy List (Online):", 0, 0, {8, 92, 185, 16}, NULL, NULL},
        {IDC_BUDDY_LIST, "LISTBOX", "", WS_EX_CLIENTEDGE, WS_VSCROLL | LBS_NOTIFY,
         {8, 110, 185, 280}, &NormalFont, &BuddyList},
        {IDC_BUDDY_NAME, "EDIT", "", WS_EX_CLIENTEDGE, ES_AUTOHSCROLL, {8, 395, 138, 22}, NULL,
         &BuddyNameBox},
        {IDC_BUDDY_ADD, "BUTTON", "+Add", 0, 0, {150, 395, 42, 22}, NULL, NULL},
        {IDC_IM_TARGET, "STATIC", "Instant Message with: WittyCompass", 0, 0, {204, 92, 480, 18},
         &BoldFont, &ImTargetLabel},
        {IDC_IM_LOG, "EDIT", "", WS_EX_CLIENTEDGE,
         WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, {204, 112, 480, 280},
         &NormalFont, &ImLog},
        {IDC_IM_INPUT, "EDIT", "", WS_EX_CLIENTEDGE, ES_AUTOHSCROLL, {204, 395, 405, 22},
         &NormalFont, &ImInput},
        {IDC_IM_SEND, "BUTTON", "Send IM", 0, BS_DEFPUSHBUTTON, {615, 395, 70, 22}, NULL, NULL},
        {0, "STATIC", " Ready -- Brightwaveline 5.0 (" + Host() + ")", 0, SS_SUNKEN,
         {0, 424, 700, 22}, &NormalFont, &StatusBar},
    };
}

// Follows the same order rule as the main table. This window has no layout step, so its boxes are
// compared both with the creation record and with the live controls.
std::vector<ControlRow> SignOnControlTable()
{
    return {
        {0, "STATIC", "Screen Name:", 0, 0, {16, 86, 95, 18}, NULL, NULL},
        {IDC_SIGNON_NAME, "EDIT", DemoScreenName, WS_EX_CLIENTEDGE, ES_AUTOHSCROLL,
         {118, 84, 210, 22}, &NormalFont, &SignOnName},
        {0, "STATIC", "Password:", 0, 0, {16, 116, 95, 18}, NULL, NULL},
        {IDC_SIGNON_PASSWORD, "EDIT", DemoPassword, WS_EX_CLIENTEDGE, ES_AUTOHSCROLL | ES_PASSWORD,
         {118, 114, 210, 22}, &NormalFont, &SignOnPassword},
        {0, "STATIC", "OSCAR Server:", 0, 0, {16, 146, 95, 18}, NULL, NULL},
        {IDC_SIGNON_SERVER, "EDIT", ServiceHost, WS_EX_CLIENTEDGE, ES_AUTOHSCROLL,
         {118, 144, 210, 22}, &NormalFont, &SignOnServer},
        {IDC_SIGNON_MODEM, "BUTTON", "Play classic 56K modem sound on Sign On", 0, BS_AUTOCHECKBOX,
         {16, 174, 310, 20}, NULL, &SignOnModem},
        {IDC_SIGNON_STATUS, "STATIC",
         std::string("Demo: ") + DemoScreenName + " / " + DemoPassword, 0, 0,
         {16, 202, 315, 18}, &NormalFont, &SignOnStatus},
        {IDC_SIGNON_GO, "BUTTON", "SIGN ON", 0, BS_DEFPUSHBUTTON, {130, 228, 95, 28}, NULL, NULL},
        {IDCANCEL, "BUTTON", "Cancel", 0, 0, {234, 228, 94, 28}, NULL, NULL},
    };
}

// Every control as created matches its row: order, id, class, text, styles
// (exactly), rectangle.
void ExpectCreatedAsTable(HWND parent, const std::vector<ControlRow> &table)
{
    // The size is asserted before the loop because the loop indexes both lists together. The
    // assertion leaves just this helper; a caller with further steps would go on.
    std::vector<Created> created = ChildrenCreatedIn(parent);
    ASSERT_EQ(table.size(), created.size()) << "controls created in the window";
    for (size_t i = 0; i < table.size(); i++) {
        const ControlRow &row = table[i];
        const Created &c = created[i];
        // Adds the control's number and text to each failure message inside the loop, where "id"
        // or "style" alone would not tell which row failed.
        SCOPED_TRACE("control #" + std::to_string(i + 1) + " \"" + row.text + "\"");
        EXPECT_EQ(row.id, c.id) << "id";
        EXPECT_EQ(row.class_name, c.class_name) << "class";
        EXPECT_EQ(row.text, c.text) << "initial text";
        EXPECT_EQ(row.ex_style, c.ex_style) << std::hex << "extended style";
        // Compared exactly, so an extra style bit fails as well. The live check can't do this,
        // since the system changes style bits after creation.
        EXPECT_EQ(WS_CHILD | WS_VISIBLE | row.style, c.style) << std::hex << "style";
        // The outer parentheses keep the commas between the braces from being taken as separators
        // of macro arguments.
        EXPECT_EQ(row.box, (Box{c.x, c.y, c.width, c.height})) << "rectangle at creation";
    }
}

// The live controls: class, id, style bits, font, kept handle; no tab stops.
void ExpectLiveAsTable(HWND parent, const std::vector<ControlRow> &table)
{
    std::vector<Created> created = ChildrenCreatedIn(parent);
    ASSERT_EQ(table.size(), created.size());
    for (size_t i = 0; i < table.size(); i++) {
        const ControlRow &row = table[i];
        HWND hwnd = created[i].hwnd;
        SCOPED_TRACE("control #" + std::to_string(i + 1) + " \"" + row.text + "\"");
        ASSERT_TRUE(IsWindow(hwnd));
        EXPECT_EQ(parent, GetParent(hwnd));
        // The live name is put in upper case first; the name recorded at creation is compared as
        // it was passed.
        EXPECT_EQ(row.class_name, Upper(ClassOf(hwnd))) << "class";
        EXPECT_EQ(row.id, GetDlgCtrlID(hwnd)) << "id";
        DWORD style = (DWORD)GetWindowLongA(hwnd, GWL_STYLE);
        // Scroll bar bits come and go with the scroll bars; the creation test checks them.
        DWORD wanted = (WS_CHILD | WS_VISIBLE | row.style) & ~(DWORD)(WS_VSCROLL | WS_HSCROLL);
        // Checks that the wanted bits are present and lets others be. For the buddy list the full
        // style is 0x50200001; dropping WS_VSCROLL leaves 0x50000001 (child, visible, LBS_NOTIFY),
        // and just those bits are looked at in the live style.
        EXPECT_EQ(wanted, style & wanted) << std::hex << "style bits, live style " << style;
        EXPECT_EQ(0u, style & WS_TABSTOP) << "no tab stops";
        if (row.ex_style) {
            EXPECT_EQ(row.ex_style, (DWORD)GetWindowLongA(hwnd, GWL_EXSTYLE) & row.ex_style);
        }
        // Reads the global through its address, giving NULL for rows that use the system font. The
        // handle must be the very one the control reports.
        HFONT want_font = row.font ? *row.font : NULL;
        EXPECT_EQ(FontName(want_font), FontName(FontOf(hwnd))) << "font (WM_GETFONT)";
        if (row.handle) {
            EXPECT_EQ(hwnd, *row.handle) << "the kept handle";
        }
    }
}

// index is the zero-based row of the window's table and isn't checked against the number of
// recorded children, so callers take it from a loop over that table.
HWND CreatedChild(HWND parent, int index) { return ChildrenCreatedIn(parent)[(size_t)index].hwnd; }

}  // namespace

// --- Classes and windows ---------------------------------------------------------------

TEST(WindowClasses, MainWindowClass)
{
    WNDCLASSA wc;
    ASSERT_TRUE(GetClassInfoA(AppInstance, "TarvoBwlMainWnd", &wc));
    EXPECT_EQ((WNDPROC)MainWndProc, wc.lpfnWndProc);
    EXPECT_EQ(0u, wc.style);
    EXPECT_EQ(0, wc.cbClsExtra);
    EXPECT_EQ(0, wc.cbWndExtra);
    EXPECT_TRUE(wc.hIcon != NULL) << "class icon IDI_APP";
    // LoadCursorA returns a shared handle for a system cursor, so loading it again gives an equal
    // handle.
    EXPECT_EQ(LoadCursorA(NULL, IDC_ARROW), wc.hCursor);
    // A class background may be a system colour number plus one in place of a brush handle; the
    // sum is what the class stores.
    EXPECT_EQ((HBRUSH)(COLOR_BTNFACE + 1), wc.hbrBackground);
    // The menu is named by resource number, so the pointer is compared as a number and must not be
    // read as a string.
    EXPECT_EQ((ULONG_PTR)IDR_MAINMENU, (ULONG_PTR)wc.lpszMenuName) << "class menu";
}

TEST(WindowClasses, SignOnWindowClass)
{
    WNDCLASSA wc;
    ASSERT_TRUE(GetClassInfoA(AppInstance, "TarvoBwlSignOnWnd", &wc));
    EXPECT_EQ((WNDPROC)SignOnWndProc, wc.lpfnWndProc);
    EXPECT_EQ(0u, wc.style);
    EXPECT_EQ(0, wc.cbClsExtra);
    EXPECT_EQ(0, wc.cbWndExtra);
    EXPECT_TRUE(wc.hIcon != NULL);
    EXPECT_EQ(LoadCursorA(NULL, IDC_ARROW), wc.hCursor);
    EXPECT_EQ((HBRUSH)(COLOR_BTNFACE + 1), wc.hbrBackground);
    EXPECT_TRUE(wc.lpszMenuName == NULL) << "no menu";
}

TEST(StartUp, GlobalsSet)
{
    EXPECT_EQ(GetModuleHandleA(NULL), AppInstance);
    EXPECT_TRUE(LogoBitmap != NULL) << "IDB_LOGO loaded";
    EXPECT_STREQ("", LaunchImTarget) << "empty command line";
    ASSERT_TRUE(NormalFont != NULL);
    ASSERT_TRUE(BoldFont != NULL);
    LOGFONTA normal, bold;
    // GetObjectA answers the number of bytes it stored, so a full LOGFONTA also shows that the
    // handle is a font.
    ASSERT_EQ((int)sizeof normal, GetObjectA(NormalFont, sizeof normal, &normal));
    ASSERT_EQ((int)sizeof bold, GetObjectA(BoldFont, sizeof bold, &bold));
    EXPECT_STREQ("Tahoma", normal.lfFaceName);
    EXPECT_STREQ("Tahoma", bold.lfFaceName);
    // A negative height asks for characters 12 pixels high; a positive one would mean the cell
    // height, which includes internal leading.
    EXPECT_EQ(-12, normal.lfHeight);
    EXPECT_EQ(-12, bold.lfHeight);
    EXPECT_EQ(FW_NORMAL, normal.lfWeight);
    EXPECT_EQ(FW_BOLD, bold.lfWeight);
    EXPECT_EQ(0, normal.lfItalic | normal.lfUnderline | normal.lfStrikeOut);
    EXPECT_EQ(DEFAULT_CHARSET, normal.lfCharSet);
    EXPECT_EQ(DEFAULT_PITCH | FF_DONTCARE, normal.lfPitchAndFamily);
    EXPECT_EQ(DEFAULT_QUALITY, bold.lfQuality);
    EXPECT_EQ(MainWindow, Session.notify_window) << "session events go to the main window";
}

TEST(StartUp, MainWindowCreatedFirstThenSignOn)
{
    // Positions are stored plus one, so that 0 means "not found". A window recorded first gets 1
    // and can't be mistaken for a missing one.
    size_t main_index = 0, signon_index = 0;
    for (size_t i = 0; i < CreatedWindows.size(); i++) {
        if (CreatedWindows[i].hwnd == MainWindow)
            main_index = i + 1;
        if (CreatedWindows[i].hwnd == SignOnWindow)
            signon_index = i + 1;
    }
    ASSERT_NE(0u, main_index);
    ASSERT_NE(0u, signon_index);
    EXPECT_LT(main_index, signon_index);
    // Reads the activation that start-up left behind, so a test that runs earlier must leave the
    // Sign-On window active.
    EXPECT_EQ(SignOnWindow, GetActiveWindow()) << "the Sign-On window is active after start";
}

TEST(StartUp, TheImInputHasTheFocusOnceTheSignOnWindowIsGone)
{
    ASSERT_EQ(SignOnWindow, GetActiveWindow());
    SendMessageA(SignOnWindow, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    PumpMessages();
    EXPECT_EQ(MainWindow, GetActiveWindow());
    EXPECT_EQ(ImInput, GetFocus()) << "typed text and Enter go to the IM input box";
    // Shows and activates the Sign-On window again, because later tests expect the state found
    // after start-up.
    ShowWindow(SignOnWindow, SW_SHOW);
    SetForegroundWindow(SignOnWindow);
    PumpMessages();
}

TEST(MainWindow, ClassTitleStyleSizeNoOwner)
{
    ASSERT_TRUE(IsWindow(MainWindow));
    EXPECT_EQ("TarvoBwlMainWnd", ClassOf(MainWindow));
    EXPECT_EQ("Brightwaveline 5.0 (" + Host() + ")", WindowText(MainWindow));
    const Created *c = TopLevelCreated("TarvoBwlMainWnd");
    ASSERT_TRUE(c != NULL);
    EXPECT_EQ((DWORD)WS_OVERLAPPEDWINDOW, c->style & WS_OVERLAPPEDWINDOW) << std::hex << c->style;
    // The window is created hidden and shown afterwards: WS_VISIBLE must be missing in the
    // creation record, while the live window is visible further down.
    EXPECT_EQ(0u, c->style & (WS_POPUP | WS_CHILD | WS_VISIBLE)) << std::hex << c->style;
    // WS_EX_WINDOWEDGE is the one extended style tolerated here; any other bit fails.
    EXPECT_EQ(0u, c->ex_style & ~(DWORD)WS_EX_WINDOWEDGE) << std::hex << c->ex_style;
    EXPECT_EQ(720, c->width);
    EXPECT_EQ(490, c->height);
    EXPECT_TRUE(c->parent == NULL);
    DWORD style = (DWORD)GetWindowLongA(MainWindow, GWL_STYLE);
    EXPECT_EQ((DWORD)WS_OVERLAPPEDWINDOW, style & WS_OVERLAPPEDWINDOW) << std::hex << style;
    EXPECT_TRUE(IsWindowVisible(MainWindow));
    EXPECT_TRUE(GetWindow(MainWindow, GW_OWNER) == NULL);
    HMENU menu = GetMenu(MainWindow);
    ASSERT_TRUE(menu != NULL) << "the class menu";
    EXPECT_EQ(4, GetMenuItemCount(menu));
}

TEST(MainWindow, OuterSize720x490)
{
    // Measured at the size it was created with; the layout tests resize it.
    Box b = ScreenBox(MainWindow);
    EXPECT_EQ(720, b.width);
    EXPECT_EQ(490, b.height);
}

TEST(SignOnWindow, ClassTitleStylePlaceOwner)
{
    ASSERT_TRUE(IsWindow(SignOnWindow));
    EXPECT_EQ("TarvoBwlSignOnWnd", ClassOf(SignOnWindow));
    EXPECT_EQ("Sign On -- Brightwaveline 5.0", WindowText(SignOnWindow));
    const Created *c = TopLevelCreated("TarvoBwlSignOnWnd");
    ASSERT_TRUE(c != NULL);
    EXPECT_EQ((Box{140, 120, 355, 298}), (Box{c->x, c->y, c->width, c->height}));
    // For a window without WS_CHILD the parent argument names its owner. An owned window stays
    // above its owner and is destroyed with it.
    EXPECT_EQ(MainWindow, c->parent) << "created owned by the main window";
    DWORD style = (DWORD)GetWindowLongA(SignOnWindow, GWL_STYLE);
    EXPECT_EQ((DWORD)(WS_CAPTION | WS_SYSMENU), style & (WS_CAPTION | WS_SYSMENU)) << std::hex << style;
    // No sizing frame and no minimize or maximize box: the window has a fixed size, which suits
    // controls that never move.
    EXPECT_EQ(0u, style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CHILD | WS_POPUP))
        << std::hex << style;
    EXPECT_EQ((Box{140, 120, 355, 298}), ScreenBox(SignOnWindow));
    EXPECT_EQ(MainWindow, GetWindow(SignOnWindow, GW_OWNER));
    EXPECT_TRUE(GetMenu(SignOnWindow) == NULL);
    EXPECT_TRUE(IsWindowVisible(SignOnWindow));
}

// --- The controls ------------------------------------------------------------------------

TEST(MainWindowControls, CreatedInOrderAsTheTableSays)
{
    ExpectCreatedAsTable(MainWindow, MainControlTable());
}

TEST(MainWindowControls, LiveClassIdStyleFontHandle)
{
    ExpectLiveAsTable(MainWindow, MainControlTable());
}

TEST(MainWindowControls, InitialTexts)
{
    std::vector<ControlRow> table = MainControlTable();
    for (size_t i = 0; i < table.size(); i++) {
        if (table[i].id == IDC_IM_LOG)
            continue;   // the greeting lines, below
        EXPECT_EQ(table[i].text, WindowText(CreatedChild(MainWindow, (int)i)))
            << "control #" << i + 1;
    }
    // Compares the whole log, so this test has to run before those that append a line, such as
    // sending a message while signed off.
    EXPECT_EQ("Welcome to Brightwaveline 5.0 Native Desktop (" + Host() + ")!\r\n"
              "Real binary OSCAR (:5190/:5191) -- Click any online buddy or IM WittyCompass.\r\n",
              WindowText(ImLog));
    EXPECT_EQ(0, (int)SendMessageA(BuddyList, LB_GETCOUNT, 0, 0)) << "the buddy list starts empty";
}

TEST(MainWindowControls, ListNotSortedLogWithoutHorizontalScroll)
{
    DWORD list = (DWORD)GetWindowLongA(BuddyList, GWL_STYLE);
    // Names must stay in the order in which they are added; the selection tests below count on
    // "Bob" being item 1 after "Alice".
    EXPECT_EQ(0u, list & LBS_SORT) << std::hex << list;
    DWORD log = (DWORD)GetWindowLongA(ImLog, GWL_STYLE);
    // Without horizontal scrolling a multiline edit control wraps long lines at its width.
    EXPECT_EQ(0u, log & (WS_HSCROLL | ES_AUTOHSCROLL)) << std::hex << log;
}

TEST(SignOnControls, CreatedInOrderAsTheTableSays)
{
    ExpectCreatedAsTable(SignOnWindow, SignOnControlTable());
}

TEST(SignOnControls, LiveClassIdStyleFontHandle)
{
    ExpectLiveAsTable(SignOnWindow, SignOnControlTable());
}

TEST(SignOnControls, InitialTextsPlacesAndCheckBox)
{
    std::vector<ControlRow> table = SignOnControlTable();
    for (size_t i = 0; i < table.size(); i++) {
        HWND hwnd = CreatedChild(SignOnWindow, (int)i);
        EXPECT_EQ(table[i].text, WindowText(hwnd)) << "control #" << i + 1;
        EXPECT_EQ(table[i].box, ChildBox(hwnd)) << "control #" << i + 1 << " never moves";
    }
    EXPECT_EQ(BST_CHECKED, (int)SendMessageA(SignOnModem, BM_GETCHECK, 0, 0)) << "modem box checked";
    EXPECT_EQ('*', (char)SendMessageA(SignOnPassword, EM_GETPASSWORDCHAR, 0, 0)) << "password masked";
}

// --- Layout -------------------------------------------------------------------------------

namespace {

// The ten moved controls and where the layout puts them for a client area.
std::vector<std::pair<HWND, Box>> ExpectedLayout(int w, int h)
{
    // The layout never goes below a client area of 460 x 320. A client of 300 x 200 is laid out as
    // 460 x 320, so parts of it lie outside the window; each side is limited on its own.
    if (w < 460)
        w = 460;
    if (h < 320)
        h = 320;
    // The offsets come from fixed margins. The log and the Send button both end at w - 8 (203 + w
    // - 211 and w - 78 + 70). The IM input ends at w - 84, 6 pixels before Send. The list ends at
    // h - 54, 4 pixels above the name box, and the status bar fills the last 22 rows.
    return {
        {KeywordBox, {72, 62, w - 150, 22}},
        {GetDlgItem(MainWindow, IDC_KEYWORD_GO), {w - 72, 62, 60, 22}},
        {BuddyList, {8, 110, 185, h - 164}},
        {BuddyNameBox, {8, h - 50, 139, 22}},
        {GetDlgItem(MainWindow, IDC_BUDDY_ADD), {151, h - 50, 42, 22}},
        {ImTargetLabel, {203, 92, w - 211, 18}},
        {ImLog, {203, 112, w - 211, h - 168}},
        {ImInput, {203, h - 50, w - 287, 22}},
        {GetDlgItem(MainWindow, IDC_IM_SEND), {w - 78, h - 50, 70, 22}},
        {StatusBar, {0, h - 22, w, 22}},
    };
}

// A list box without LBS_NOINTEGRALHEIGHT shows whole items only: the system
// shortens it to a whole number of items, by less than one item's height.
Box IntegralListBox(Box wanted, Box actual)
{
    // With a wanted height of 536 and items 16 pixels high, a height from 521 to 536 is accepted
    // and taken over; any other height leaves the box as it was, so the comparison fails. Position
    // and width get no such leeway.
    int item = (int)SendMessageA(BuddyList, LB_GETITEMHEIGHT, 0, 0);
    if (actual.height <= wanted.height && actual.height > wanted.height - item)
        wanted.height = actual.height;
    return wanted;
}

// Only the buddy list is compared with leeway. The message also prints the box the formula gave,
// which may differ from the wanted box after the adjustment.
void ExpectLayout(const std::vector<std::pair<HWND, Box>> &expected)
{
    for (const auto &item : expected) {
        Box actual = ChildBox(item.first);
        Box wanted = item.first == BuddyList ? IntegralListBox(item.second, actual) : item.second;
        EXPECT_EQ(wanted, actual) << "control id " << GetDlgCtrlID(item.first) << " \""
                                  << WindowText(item.first) << "\"" << ", laid out as " << item.second;
    }
}

// The six shortcut buttons and the two captions stay where they were created.
void ExpectFixedControlsUnmoved()
{
    std::vector<ControlRow> table = MainControlTable();
    for (size_t i = 0; i < table.size(); i++) {
        // Three rows have id 0: two captions and the status bar. The status bar is the one with a
        // kept handle, which is how it is left out, since it does move. The shortcut buttons are
        // recognized by their id range, so those ids have to stay together, with Read Mail lowest
        // and Sign Off highest.
        bool fixed = table[i].id == 0 ? table[i].handle == NULL
                                      : (table[i].id >= IDC_BTN_READ_MAIL && table[i].id <= IDC_BTN_SIGN_OFF);
        if (fixed) {
            EXPECT_EQ(table[i].box, ChildBox(CreatedChild(MainWindow, (int)i))) << table[i].text;
        }
    }
}

// Gives the main window its created outer size back after each layout test, whatever size the test
// left.
class MainLayout : public ::testing::Test {
protected:
    void TearDown() override
    {
        SetWindowPos(MainWindow, NULL, 0, 0, 720, 490, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        PumpMessages();
    }
};

}  // namespace

TEST_F(MainLayout, FollowsTheClientAreaAfterStart)
{
    // The client size is read from the window because the frame and menu around it depend on the
    // system; 720 x 490 is just the outer size.
    SIZE client = ClientSize(MainWindow);
    ExpectLayout(ExpectedLayout(client.cx, client.cy));
    ExpectFixedControlsUnmoved();
}

TEST_F(MainLayout, ClientOf300x200KeepsThe460x320Layout)
{
    ASSERT_TRUE(SetClientSize(MainWindow, 300, 200))
        << "client " << ClientSize(MainWindow).cx << " x " << ClientSize(MainWindow).cy;
    // The numbers are written out here and not taken from ExpectedLayout, so a mistake in that
    // formula can't hide itself. They follow from 460 x 320: the keyword box is 460 - 150 = 310
    // wide, the list 320 - 164 = 156 high.
    ExpectLayout({
        {KeywordBox, {72, 62, 310, 22}},
        {GetDlgItem(MainWindow, IDC_KEYWORD_GO), {388, 62, 60, 22}},
        {BuddyList, {8, 110, 185, 156}},
        {BuddyNameBox, {8, 270, 139, 22}},
        {GetDlgItem(MainWindow, IDC_BUDDY_ADD), {151, 270, 42, 22}},
        {ImTargetLabel, {203, 92, 249, 18}},
        {ImLog, {203, 112, 249, 152}},
        {ImInput, {203, 270, 173, 22}},
        {GetDlgItem(MainWindow, IDC_IM_SEND), {382, 270, 70, 22}},
        {StatusBar, {0, 298, 460, 22}},
    });
    ExpectFixedControlsUnmoved();
}

TEST_F(MainLayout, ClientOf1000x700)
{
    ASSERT_TRUE(SetClientSize(MainWindow, 1000, 700))
        << "client " << ClientSize(MainWindow).cx << " x " << ClientSize(MainWindow).cy;
    // Again independent of the formula: at 1000 x 700 the log is 1000 - 211 = 789 wide and 700 -
    // 168 = 532 high.
    ExpectLayout({
        {KeywordBox, {72, 62, 850, 22}},
        {GetDlgItem(MainWindow, IDC_KEYWORD_GO), {928, 62, 60, 22}},
        {BuddyList, {8, 110, 185, 536}},
        {BuddyNameBox, {8, 650, 139, 22}},
        {GetDlgItem(MainWindow, IDC_BUDDY_ADD), {151, 650, 42, 22}},
        {ImTargetLabel, {203, 92, 789, 18}},
        {ImLog, {203, 112, 789, 532}},
        {ImInput, {203, 650, 713, 22}},
        {GetDlgItem(MainWindow, IDC_IM_SEND), {922, 650, 70, 22}},
        {StatusBar, {0, 678, 1000, 22}},
    });
    ExpectFixedControlsUnmoved();
}

TEST_F(MainLayout, WmSizeReadsTheClientAreaNotItsArguments)
{
    ASSERT_TRUE(SetClientSize(MainWindow, 640, 400));
    // The message claims a client of 10 x 10 while the real one is 640 x 400. A handler that
    // believed it would fall back to the 460 x 320 minimum and make the keyword box 310 wide, not
    // 490.
    EXPECT_EQ(0, (int)SendMessageA(MainWindow, WM_SIZE, SIZE_RESTORED, MAKELPARAM(10, 10)));
    ExpectLayout(ExpectedLayout(640, 400));
}

// --- Commands -------------------------------------------------------------------------------

namespace {

// Gives each command test an empty URL list and puts the shared controls back afterwards,
// including the Sign-On window that some tests hide.
class MainCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pending messages are handled before the list is cleared, so a page opened by one of them
        // is not counted against the test.
        PumpMessages();
        Opened.clear();
    }
    void TearDown() override
    {
        SendMessageA(BuddyList, LB_RESETCONTENT, 0, 0);
        SetWindowTextA(ImInput, "");
        SetWindowTextA(BuddyNameBox, "");
        SetWindowTextA(KeywordBox, "Welcome");
        ShowWindow(SignOnWindow, SW_SHOW);
        PumpMessages();
    }

    // Sends the command directly, so the handler has finished when this returns. The control
    // handle in lParam is 0, which means that the tests rely on routing by id alone.
    static LRESULT Command(int id, int code = BN_CLICKED)
    {
        return SendMessageA(MainWindow, WM_COMMAND, MAKEWPARAM(id, code), 0);
    }

    // What one command opens.
    static std::string Opens(int id, int code = BN_CLICKED)
    {
        // Clearing first limits the result to this one command, and since the command is sent, not
        // posted, the list is complete when it is read.
        Opened.clear();
        EXPECT_EQ(0, (int)Command(id, code)) << "command " << id << " returns 0";
        return Join(Opened);
    }

    static LRESULT ListNotification(int code)
    {
        // Carries the list's handle, as a notification from the real control would.
        return SendMessageA(MainWindow, WM_COMMAND, MAKEWPARAM(IDC_BUDDY_LIST, code), (LPARAM)BuddyList);
    }
};

}  // namespace

TEST_F(MainCommands, WebCommandsOpenTheirDestinations)
{
    // Menu items and their buttons must lead to the same destination. IDM_HOMETOWN is checked
    // without a button partner.
    const struct {
        int id;
        WebDestination dest;
    } rows[] = {
        {IDM_READ_MAIL, URL_READ_MAIL},   {IDC_BTN_READ_MAIL, URL_READ_MAIL},
        {IDM_WRITE_MAIL, URL_WRITE_MAIL}, {IDC_BTN_WRITE_MAIL, URL_WRITE_MAIL},
        {IDM_PEOPLE, URL_PEOPLE},         {IDC_BTN_PEOPLE, URL_PEOPLE},
        {IDM_OPEN_WEB, URL_HOME},         {IDC_BTN_WEB, URL_HOME},
        {IDM_HOMETOWN, URL_HOMETOWN},
    };
    for (const auto &row : rows)
        EXPECT_EQ(One(Url(row.dest)), Opens(row.id)) << "command " << row.id;
    // These two spell the address out, since the rows above compare FormatUrl with itself. They
    // also fix the scheme: mail uses http, hometown https.
    EXPECT_EQ(One("http://" + Host() + "/lite/mail"), Opens(IDC_BTN_READ_MAIL));
    EXPECT_EQ(One("https://" + Host() + "/hometown"), Opens(IDM_HOMETOWN));
}

TEST_F(MainCommands, NotificationCodeDoesNotMatterForButtons)
{
    EXPECT_EQ(One(Url(URL_PEOPLE)), Opens(IDC_BTN_PEOPLE, BN_DOUBLECLICKED));
    // The code travels in the high word of wParam and the id in the low word; a handler that
    // looked at the whole value would miss the command.
    EXPECT_EQ(One(Url(URL_HOME)), Opens(IDC_BTN_WEB, 0x1234));
}

TEST_F(MainCommands, GoRunsTheKeywordBoxAndKeepsIt)
{
    SetWindowTextA(KeywordBox, "Welcome");
    EXPECT_EQ(One(Url(URL_KEYWORD, "Welcome")), Opens(IDC_KEYWORD_GO));
    EXPECT_EQ("Welcome", WindowText(KeywordBox));
    SetWindowTextA(KeywordBox, "MAIL");
    // "MAIL" in capitals leads to the mail page and not to the general keyword address, so the
    // lookup ignores case for this word.
    EXPECT_EQ(One(Url(URL_READ_MAIL)), Opens(IDC_KEYWORD_GO));
    SetWindowTextA(KeywordBox, "");
    EXPECT_EQ("[]", Opens(IDC_KEYWORD_GO)) << "an empty keyword does nothing";
}

TEST_F(MainCommands, GoReadsAtMost127Characters)
{
    // The Y is the 127th character (index 126). Reading one character less would lose it, and
    // reading one more would add an x, so either error changes the URL. 127 characters plus the
    // terminator fill 128 bytes.
    std::string text(200, 'x');
    text[126] = 'Y';
    SetWindowTextA(KeywordBox, text.c_str());
    EXPECT_EQ(One(Url(URL_KEYWORD, text.substr(0, 127).c_str())), Opens(IDC_KEYWORD_GO));
}

TEST_F(MainCommands, SendImWhileSignedOffWritesTheLogLine)
{
    SetWindowTextA(ImInput, "hi");
    EXPECT_EQ(0, (int)Command(IDC_IM_SEND));
    EXPECT_EQ(NOT_SIGNED_ON, LastLogLine());
    EXPECT_EQ("hi", WindowText(ImInput)) << "the input keeps its text";
}

TEST_F(MainCommands, SignOffShowsTheSignOnWindow)
{
    for (int id : {(int)IDM_SIGN_OFF, (int)IDC_BTN_SIGN_OFF}) {
        // Hidden first, so that its being visible afterwards can be put down to the command.
        ShowWindow(SignOnWindow, SW_HIDE);
        ASSERT_FALSE(IsWindowVisible(SignOnWindow));
        EXPECT_EQ(0, (int)Command(id)) << "command " << id;
        EXPECT_TRUE(IsWindowVisible(SignOnWindow)) << "after command " << id;
        EXPECT_EQ(0, (int)Session.running) << "nothing runs after Sign Off";
        EXPECT_EQ(0, (int)Session.signed_on);
        // -1 is the value of INVALID_SOCKET: no connection is held.
        EXPECT_EQ((LONG)-1, (LONG)Session.socket);
    }
    // Checks once more after queued messages have run, so nothing posted by Sign Off hides the
    // window again.
    PumpMessages();
    EXPECT_TRUE(IsWindowVisible(SignOnWindow));
}

TEST_F(MainCommands, SignOnShowsAndBringsForward)
{
    // Hides the window and activates the main one, so that both effects, showing and bringing
    // forward, can be seen.
    ShowWindow(SignOnWindow, SW_HIDE);
    SetForegroundWindow(MainWindow);
    EXPECT_EQ(0, (int)Command(IDM_SIGN_ON));
    EXPECT_TRUE(IsWindowVisible(SignOnWindow));
    EXPECT_EQ(SignOnWindow, GetForegroundWindow());
}

TEST_F(MainCommands, AddBuddyEmptiesTheBoxWithoutListing)
{
    SetWindowTextA(BuddyNameBox, "NewPal");
    EXPECT_EQ(0, (int)Command(IDC_BUDDY_ADD));
    EXPECT_EQ("", WindowText(BuddyNameBox)) << "emptied even when not signed on";
    EXPECT_EQ(0, (int)SendMessageA(BuddyList, LB_GETCOUNT, 0, 0)) << "the list is not changed";
}

TEST_F(MainCommands, AddBuddyWithEmptyBoxDoesNothing)
{
    SetWindowTextA(BuddyNameBox, "");
    size_t log = WindowText(ImLog).size();
    EXPECT_EQ(0, (int)Command(IDC_BUDDY_ADD));
    EXPECT_EQ("", WindowText(BuddyNameBox));
    EXPECT_EQ(log, WindowText(ImLog).size());
}

TEST_F(MainCommands, BotButtonAndMenuSetTargetAndFocus)
{
    for (int id : {(int)IDC_BTN_BOT, (int)IDM_IM_BOT}) {
        // Target and focus start elsewhere on each pass, so the second command can't pass on what
        // the first one left.
        SetImTarget("SomeoneElse");
        SetFocus(KeywordBox);
        size_t log = WindowText(ImLog).size();
        EXPECT_EQ(0, (int)Command(id)) << "command " << id;
        EXPECT_STREQ("WittyCompass", ImTarget) << "command " << id;
        EXPECT_EQ("Instant Message with: WittyCompass (OSCAR Live -- " + Host() + ")",
                  WindowText(ImTargetLabel));
        EXPECT_EQ(ImInput, GetFocus()) << "command " << id;
        EXPECT_EQ(log, WindowText(ImLog).size()) << "no log line";
        EXPECT_EQ("[]", Join(Opened)) << "no page";
    }
}

TEST_F(MainCommands, BuddyListSelectionSetsTargetAndFocus)
{
    SendMessageA(BuddyList, LB_ADDSTRING, 0, (LPARAM) "Alice");
    SendMessageA(BuddyList, LB_ADDSTRING, 0, (LPARAM) "Bob");

    SetImTarget("Nobody");
    SetFocus(KeywordBox);
    // LB_SETCURSEL selects without notifying the parent, so the test sends LBN_SELCHANGE itself.
    SendMessageA(BuddyList, LB_SETCURSEL, 1, 0);
    EXPECT_EQ(0, (int)ListNotification(LBN_SELCHANGE));
    EXPECT_STREQ("Bob", ImTarget);
    EXPECT_EQ(ImInput, GetFocus());

    SetFocus(KeywordBox);
    SendMessageA(BuddyList, LB_SETCURSEL, 0, 0);
    EXPECT_EQ(0, (int)ListNotification(LBN_DBLCLK));
    EXPECT_STREQ("Alice", ImTarget);
    EXPECT_EQ(ImInput, GetFocus());
}

TEST_F(MainCommands, BuddyListOtherNotificationsIgnored)
{
    SendMessageA(BuddyList, LB_ADDSTRING, 0, (LPARAM) "Alice");
    SendMessageA(BuddyList, LB_SETCURSEL, 0, 0);
    SetImTarget("Nobody");
    SetFocus(KeywordBox);
    // Real focus changes produce these codes too. If they set the target, merely tabbing or
    // clicking into the list would change whom a message goes to and move the focus away.
    ListNotification(LBN_SETFOCUS);
    ListNotification(LBN_KILLFOCUS);
    EXPECT_STREQ("Nobody", ImTarget);
    EXPECT_EQ(KeywordBox, GetFocus());
}

TEST_F(MainCommands, BuddyListWithoutSelectionDoesNothing)
{
    // Without a selection the list has no name to give, so the target, its label and the focus
    // must all stay as they are.
    SendMessageA(BuddyList, LB_RESETCONTENT, 0, 0);
    SetImTarget("Carol");
    std::string label = WindowText(ImTargetLabel);
    SetFocus(KeywordBox);
    EXPECT_EQ(0, (int)ListNotification(LBN_SELCHANGE));
    EXPECT_EQ(0, (int)ListNotification(LBN_DBLCLK));
    EXPECT_STREQ("Carol", ImTarget);
    EXPECT_EQ(label, WindowText(ImTargetLabel));
    EXPECT_EQ(KeywordBox, GetFocus()) << "the focus stays";
}

TEST_F(MainCommands, UnknownCommandsChangeNothing)
{
    size_t log = WindowText(ImLog).size();
    EXPECT_EQ(0, (int)Command(999));
    // The keyword box sends EN_CHANGE on each edit; it must not run the keyword while the user is
    // still typing.
    EXPECT_EQ(0, (int)Command(IDC_KEYWORD, EN_CHANGE));
    EXPECT_EQ("[]", Join(Opened));
    EXPECT_EQ(log, WindowText(ImLog).size());
    EXPECT_TRUE(IsWindow(MainWindow));
}

// --- The keyboard focus when the main window is activated again ---------------------------------

namespace {

LRESULT CALLBACK OtherProgramProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// A top-level window of its own class, standing in for another program.
HWND OtherProgramWindow()
{
    // Created hidden on first use and kept for later calls, so the class is registered once. The
    // window lives on the test's own thread, which is why GetActiveWindow can report it.
    static HWND other;
    if (other == NULL) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = OtherProgramProc;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.lpszClassName = "BwlTestOtherProgram";
        RegisterClassA(&wc);
        other = CreateWindowExA(0, wc.lpszClassName, "Another program", WS_OVERLAPPEDWINDOW,
                                600, 400, 300, 200, NULL, NULL, wc.hInstance, NULL);
    }
    return other;
}

// Starts each test with the main window active and the Sign-On window hidden, and ends with the
// Sign-On window shown and active again. A failed assertion in SetUp makes googletest skip the
// test body.
class FocusReturns : public ::testing::Test {
protected:
    void SetUp() override
    {
        ShowWindow(SignOnWindow, SW_HIDE);
        SetForegroundWindow(MainWindow);
        PumpMessages();
        ASSERT_EQ(MainWindow, GetActiveWindow());
    }
    void TearDown() override
    {
        // Creates the other window if the test never asked for it; hiding it is then without
        // effect.
        ShowWindow(OtherProgramWindow(), SW_HIDE);
        ShowWindow(SignOnWindow, SW_SHOW);
        SetForegroundWindow(SignOnWindow);
        PumpMessages();
    }
    // Gives the focus to a control of the main window, as a click would.
    static void FocusOn(HWND control)
    {
        SetFocus(control);
        ASSERT_EQ(control, GetFocus());
    }
};

}  // namespace

TEST_F(FocusReturns, AfterSwitchingToAnotherProgramAndBack)
{
    // Covers an edit box, the list and the IM input, so a program that always chose the same
    // control on activation would fail.
    for (HWND control : {KeywordBox, BuddyNameBox, ImInput, BuddyList}) {
        FocusOn(control);
        HWND other = OtherProgramWindow();
        ShowWindow(other, SW_SHOW);
        SetForegroundWindow(other);
        PumpMessages();
        ASSERT_EQ(other, GetActiveWindow());
        SetForegroundWindow(MainWindow);
        PumpMessages();
        EXPECT_EQ(MainWindow, GetActiveWindow());
        EXPECT_EQ(control, GetFocus()) << "control id " << GetDlgCtrlID(control);
    }
}

TEST_F(FocusReturns, AfterTheSignOnWindowIsShownAndHidden)
{
    FocusOn(KeywordBox);
    EXPECT_EQ(0, (int)SendMessageA(MainWindow, WM_COMMAND, MAKEWPARAM(IDM_SIGN_ON, 0), 0));
    PumpMessages();
    ASSERT_EQ(SignOnWindow, GetActiveWindow());
    // Moves the focus inside the Sign-On window first. The main window must go back to the control
    // it had itself, not to the thread's latest focus.
    SetFocus(SignOnPassword);
    SendMessageA(SignOnWindow, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    PumpMessages();
    EXPECT_EQ(MainWindow, GetActiveWindow());
    EXPECT_EQ(KeywordBox, GetFocus());
}

TEST_F(FocusReturns, TheFrameHandsTheFocusOn)
{
    FocusOn(BuddyNameBox);
    HWND other = OtherProgramWindow();
    ShowWindow(other, SW_SHOW);
    SetForegroundWindow(other);
    PumpMessages();
    SetForegroundWindow(MainWindow);
    PumpMessages();
    // Gives the focus to the frame itself, without any change of activation; the window has to
    // pass it on to the control that had it last.
    SetFocus(MainWindow);
    EXPECT_EQ(BuddyNameBox, GetFocus()) << "the main window's frame keeps no focus";
}

// --- The About box --------------------------------------------------------------------------

namespace {

// What the hook saw of one message box. Each test assigns a fresh value before opening the box;
// the null box member then also tells the hook that it has not acted yet.
struct MessageBoxSeen {
    HWND box;
    HWND owner;
    std::string caption;
    std::string text;
    std::vector<std::string> buttons;   // visible push buttons
    HICON icon;
    bool closed_by_timer;
} Seen;

void ReadMessageBox(HWND box)
{
    Seen.box = box;
    Seen.owner = GetWindow(box, GW_OWNER);
    Seen.caption = WindowText(box);
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        std::string cls = Upper(ClassOf(child));
        DWORD style = (DWORD)GetWindowLongA(child, GWL_STYLE);
        // The icon's static control is sorted out first, so its text can't be taken for the
        // message. Of the remaining static controls the longest text wins, and hidden buttons are
        // left out.
        if (cls == "STATIC" && (style & SS_TYPEMASK) == SS_ICON)
            Seen.icon = (HICON)SendMessageA(child, STM_GETICON, 0, 0);
        else if (cls == "STATIC" && WindowText(child).size() > Seen.text.size())
            Seen.text = WindowText(child);
        else if (cls == "BUTTON" && (style & WS_VISIBLE))
            Seen.buttons.push_back(WindowText(child));
    }
}

// Reads the box when it is activated and presses OK.
LRESULT CALLBACK WatchMessageBox(int code, WPARAM wp, LPARAM lp)
{
    // "#32770" is the system's dialog class. At HCBT_ACTIVATE the box's controls already exist and
    // can be read. The test on Seen.box keeps a second activation from reading and answering
    // again.
    if (code == HCBT_ACTIVATE && Seen.box == NULL && ClassOf((HWND)wp) == "#32770") {
        ReadMessageBox((HWND)wp);
        // Posted, not sent: the box first finishes its activation, and its own message loop then
        // handles the OK.
        PostMessageA((HWND)wp, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    return CallNextHookEx(NULL, code, wp, lp);
}

BOOL CALLBACK CloseDialogsOfThread(HWND hwnd, LPARAM)
{
    if (ClassOf(hwnd) == "#32770") {
        // Lets the test tell a box closed by this fallback from one closed through the hook.
        Seen.closed_by_timer = true;
        PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    // TRUE continues the enumeration, so further dialogs of the thread are closed as well.
    return TRUE;
}

// A safety net: should the hook not see the box, close it after a while.
void CALLBACK CloseLeftOverBox(HWND, UINT, UINT_PTR, DWORD)
{
    EnumThreadWindows(GetCurrentThreadId(), CloseDialogsOfThread, 0);
}

}  // namespace

TEST(AboutBox, TextCaptionIconOwnerAndOkButton)
{
    PumpMessages();
    Seen = MessageBoxSeen();
    HHOOK hook = SetWindowsHookExA(WH_CBT, WatchMessageBox, NULL, GetCurrentThreadId());
    ASSERT_TRUE(hook != NULL);
    // A timer without a window still fires while the box is open, because the box's own loop
    // dispatches its WM_TIMER. The test thread is blocked in SendMessageA at that time and could
    // not close the box itself.
    UINT_PTR timer = SetTimer(NULL, 0, 5000, CloseLeftOverBox);
    // Returns when the box has been closed, since the command handler runs it modally.
    LRESULT r = SendMessageA(MainWindow, WM_COMMAND, MAKEWPARAM(IDM_ABOUT, 0), 0);
    // Timer and hook are removed before the first check that can end the test; a hook left behind
    // would answer later dialogs too.
    KillTimer(NULL, timer);
    UnhookWindowsHookEx(hook);

    EXPECT_EQ(0, (int)r);
    ASSERT_TRUE(Seen.box != NULL) << "no message box was seen";
    EXPECT_FALSE(Seen.closed_by_timer);
    EXPECT_FALSE(IsWindow(Seen.box)) << "the box is closed";
    EXPECT_EQ(MainWindow, Seen.owner) << "owned by the main window";
    EXPECT_EQ("About Brightwaveline 5.0", Seen.caption);
    char about[512];
    FormatAboutText(about, sizeof about);
    EXPECT_EQ(std::string(about), Seen.text);
    // The comparison above uses the program's own formatter, so the first and last lines are also
    // checked as written text. Two line breaks make three lines.
    EXPECT_EQ("Brightwaveline 5.0 Durirur (" + Host() + ")", Seen.text.substr(0, Seen.text.find('\n')));
    EXPECT_EQ("Real OSCAR :5190/:5191, TOC2 :9898, IMAP4 :143",
              Seen.text.substr(Seen.text.rfind('\n') + 1));
    EXPECT_EQ(2, (int)std::count(Seen.text.begin(), Seen.text.end(), '\n')) << "three lines";
    EXPECT_EQ("[\"OK\"]", Join(Seen.buttons)) << "a single OK button";
    EXPECT_EQ(LoadIconA(NULL, IDI_INFORMATION), Seen.icon) << "the information icon";
}

TEST(AboutBox, TheFocusReturnsWhenItCloses)
{
    ShowWindow(SignOnWindow, SW_HIDE);
    SetForegroundWindow(MainWindow);
    PumpMessages();
    ASSERT_EQ(MainWindow, GetActiveWindow());
    SetFocus(KeywordBox);
    // Clears the previous result; with a box still recorded the hook would ignore the new one, and
    // the timer would have to close it.
    Seen = MessageBoxSeen();
    HHOOK hook = SetWindowsHookExA(WH_CBT, WatchMessageBox, NULL, GetCurrentThreadId());
    ASSERT_TRUE(hook != NULL);
    UINT_PTR timer = SetTimer(NULL, 0, 5000, CloseLeftOverBox);
    SendMessageA(MainWindow, WM_COMMAND, MAKEWPARAM(IDM_ABOUT, 0), 0);
    KillTimer(NULL, timer);
    UnhookWindowsHookEx(hook);
    PumpMessages();
    ASSERT_TRUE(Seen.box != NULL) << "no message box was seen";
    // The hidden Sign-On window can't take the activation, so closing the box hands it to the main
    // window, which must then restore the keyword box.
    EXPECT_EQ(MainWindow, GetActiveWindow());
    EXPECT_EQ(KeywordBox, GetFocus()) << "the control that had the focus before the box";
    ShowWindow(SignOnWindow, SW_SHOW);
    SetForegroundWindow(SignOnWindow);
    PumpMessages();
}

// --- Enter -------------------------------------------------------------------------------------

namespace {

class EnterKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        PumpMessages();
        Opened.clear();
    }
    void TearDown() override
    {
        SetWindowTextA(ImInput, "");
        SetWindowTextA(KeywordBox, "Welcome");
        PumpMessages();
    }

    // Builds a message as GetMessage would deliver it, without going through the queue. The lParam
    // of 1 is a repeat count of one.
    static MSG Key(HWND hwnd, UINT message, WPARAM key)
    {
        MSG msg;
        memset(&msg, 0, sizeof msg);
        msg.hwnd = hwnd;
        msg.message = message;
        msg.wParam = key;
        msg.lParam = 1;
        return msg;
    }

    // Focus hwnd, offer Enter to the router; returns what it answered.
    static int EnterIn(HWND hwnd)
    {
        // The answer depends on where the focus is, so that is set and checked first. The message
        // goes straight to AppRouteKey and is never dispatched: 1 means consumed, 0 means left for
        // normal dispatch.
        SetFocus(hwnd);
        EXPECT_EQ(hwnd, GetFocus());
        MSG msg = Key(hwnd, WM_KEYDOWN, VK_RETURN);
        return AppRouteKey(&msg);
    }
};

}  // namespace

TEST_F(EnterKey, InTheImInputSendsAndIsConsumed)
{
    SetWindowTextA(ImInput, "hello");
    size_t log = WindowText(ImLog).size();
    EXPECT_EQ(1, EnterIn(ImInput));
    EXPECT_EQ(NOT_SIGNED_ON, LastLogLine());
    EXPECT_LT(log, WindowText(ImLog).size());
    EXPECT_EQ("hello", WindowText(ImInput));
}

TEST_F(EnterKey, InTheImInputWithEmptyTextIsConsumedSilently)
{
    size_t log = WindowText(ImLog).size();
    // An empty input is still consumed, but nothing is sent and no "not signed on" line appears.
    EXPECT_EQ(1, EnterIn(ImInput));
    EXPECT_EQ(log, WindowText(ImLog).size());
}

TEST_F(EnterKey, InTheKeywordBoxRunsTheKeyword)
{
    SetWindowTextA(KeywordBox, "people");
    EXPECT_EQ(1, EnterIn(KeywordBox));
    EXPECT_EQ(One(Url(URL_PEOPLE)), Join(Opened));
    EXPECT_EQ("people", WindowText(KeywordBox)) << "the box keeps its text";
}

TEST_F(EnterKey, InAnEmptyKeywordBoxIsConsumedAndDoesNothing)
{
    SetWindowTextA(KeywordBox, "");
    EXPECT_EQ(1, EnterIn(KeywordBox));
    EXPECT_EQ("[]", Join(Opened));
}

TEST_F(EnterKey, ElsewhereIsNotConsumed)
{
    size_t log = WindowText(ImLog).size();
    // Includes controls of both windows. The form's SIGN ON button is a default push button, yet
    // Enter must not press it.
    for (HWND hwnd : {SignOnName, SignOnPassword, SignOnServer, BuddyNameBox, BuddyList, ImLog}) {
        EXPECT_EQ(0, EnterIn(hwnd)) << "control id " << GetDlgCtrlID(hwnd);
    }
    EXPECT_EQ("[]", Join(Opened));
    EXPECT_EQ(log, WindowText(ImLog).size());
    EXPECT_TRUE(IsWindowVisible(SignOnWindow)) << "Enter in the form presses nothing";
    EXPECT_EQ(0, (int)Session.running) << "Enter in the form does not sign on";
}

TEST_F(EnterKey, OtherKeysAndMessagesAreNotConsumed)
{
    SetFocus(ImInput);
    // The focus is where Enter would be consumed, so each of these is refused for its own reason:
    // the first for its key, the others for their message.
    MSG msgs[] = {
        Key(ImInput, WM_KEYDOWN, 'A'),
        Key(ImInput, WM_KEYUP, VK_RETURN),
        Key(ImInput, WM_CHAR, '\r'),
        Key(ImInput, WM_SYSKEYDOWN, VK_RETURN),
    };
    for (const MSG &msg : msgs)
        EXPECT_EQ(0, AppRouteKey(&msg)) << "message " << std::hex << msg.message;
}

TEST_F(EnterKey, TheMessageLoopRoutesEnterDispatchesTheRestAndEndsOnQuit)
{
    SetWindowTextA(KeywordBox, "mail");
    SetWindowTextA(ImInput, "");
    SetFocus(KeywordBox);
    PostMessageA(KeywordBox, WM_KEYDOWN, VK_RETURN, 1);
    PostMessageA(ImInput, WM_CHAR, 'x', 1);   // any other message is dispatched
    // The quit request is delivered after posted messages have been taken from the queue, so both
    // the Enter key and the character are handled before the loop ends.
    PostQuitMessage(0);
    AppRunMessageLoop();
    EXPECT_EQ(One(Url(URL_READ_MAIL)), Join(Opened));
    // Dispatching the key as well as routing it would hand it to the edit control, so the loop
    // must skip dispatch when the router consumes a message.
    EXPECT_EQ("mail", WindowText(KeywordBox)) << "the keyword box never saw the Enter key";
    EXPECT_EQ("x", WindowText(ImInput));
}

// --- The Sign-On window's Cancel and close box ---------------------------------------------------

TEST(SignOnWindowCommands, CancelHidesWithoutDestroying)
{
    ShowWindow(SignOnWindow, SW_SHOW);
    SetWindowTextA(SignOnName, "Typed");
    EXPECT_EQ(0, (int)SendMessageA(SignOnWindow, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0));
    EXPECT_FALSE(IsWindowVisible(SignOnWindow));
    EXPECT_TRUE(IsWindow(SignOnWindow));
    ShowWindow(SignOnWindow, SW_SHOW);
    EXPECT_EQ("Typed", WindowText(SignOnName)) << "hiding keeps the form";
    SetWindowTextA(SignOnName, DemoScreenName);
}

TEST(SignOnWindowCommands, CloseBoxHidesWithoutDestroying)
{
    ShowWindow(SignOnWindow, SW_SHOW);
    // The default handling of WM_CLOSE destroys a window. This one has to survive, because Sign On
    // and Sign Off show the same window again.
    EXPECT_EQ(0, (int)SendMessageA(SignOnWindow, WM_CLOSE, 0, 0));
    EXPECT_FALSE(IsWindowVisible(SignOnWindow));
    EXPECT_TRUE(IsWindow(SignOnWindow));

    ShowWindow(SignOnWindow, SW_SHOW);
    // The close box and the system menu arrive this way; default handling turns the command into
    // WM_CLOSE, so both routes end in the same place.
    SendMessageA(SignOnWindow, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(IsWindowVisible(SignOnWindow)) << "the system menu's Close";
    EXPECT_TRUE(IsWindow(SignOnWindow));
    ShowWindow(SignOnWindow, SW_SHOW);
    PumpMessages();
}

TEST(SignOnWindowCommands, OtherCommandsIgnored)
{
    ShowWindow(SignOnWindow, SW_SHOW);
    EXPECT_EQ(0, (int)SendMessageA(SignOnWindow, WM_COMMAND, MAKEWPARAM(IDC_SIGNON_NAME, EN_CHANGE), 0));
    // IDOK is what a dialog sends for Enter without a default button of its own; here it must
    // neither close the window nor start a session.
    EXPECT_EQ(0, (int)SendMessageA(SignOnWindow, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0));
    EXPECT_TRUE(IsWindowVisible(SignOnWindow));
    EXPECT_EQ(0, (int)Session.running) << "no session started";
}

// --- The header bands --------------------------------------------------------------------------

namespace {

COLORREF PixelOf(HWND hwnd, int x, int y)
{
    HDC dc = GetDC(hwnd);
    COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(hwnd, dc);
    return c;
}

// A COLORREF keeps red in its lowest byte, so the band RGB(0, 51, 153) is 0x00993300 as a number.
// The text form makes a failed comparison readable.
std::string Rgb(COLORREF c)
{
    char s[32];
    snprintf(s, sizeof s, "RGB(%d, %d, %d)", GetRValue(c), GetGValue(c), GetBValue(c));
    return s;
}

// Whether some pixel of the rectangle satisfies the test.
template <typename Test>
bool AnyPixel(HWND hwnd, int left, int top, int right, int bottom, Test test)
{
    // The right and bottom edges are excluded and the search stops at the first hit. The device
    // context is fetched once for the whole scan and given back on the single way out.
    HDC dc = GetDC(hwnd);
    bool found = false;
    for (int y = top; y < bottom && !found; y++)
        for (int x = left; x < right && !found; x++)
            found = test(GetPixel(dc, x, y));
    ReleaseDC(hwnd, dc);
    return found;
}

const COLORREF BAND = RGB(0, 51, 153);

}  // namespace

TEST(HeaderBands, MainWindowBandAndLogo)
{
    // RDW_UPDATENOW paints before the call returns, so the pixels read next are current.
    RedrawWindow(MainWindow, NULL, NULL, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    SIZE client = ClientSize(MainWindow);
    EXPECT_EQ(Rgb(BAND), Rgb(PixelOf(MainWindow, client.cx - 3, 2)));
    // Row 57 is the last of the band and row 58 the first below it; together the two checks fix
    // its height at 58.
    EXPECT_EQ(Rgb(BAND), Rgb(PixelOf(MainWindow, client.cx - 3, 57)));
    EXPECT_EQ(Rgb(BAND), Rgb(PixelOf(MainWindow, 2, 2)));
    EXPECT_EQ(Rgb(GetSysColor(COLOR_BTNFACE)), Rgb(PixelOf(MainWindow, client.cx - 3, 58)))
        << "the band is 58 pixels high";
    // The logo covers 156 x 50 pixels from (6, 4), so the search ends at 162 and 54.
    EXPECT_TRUE(AnyPixel(MainWindow, 6, 4, 162, 54, [](COLORREF c) { return c != BAND; }))
        << "the logo is drawn at (6, 4)";
    EXPECT_EQ(Rgb(BAND), Rgb(PixelOf(MainWindow, 4, 30))) << "left of the logo";
    EXPECT_EQ(Rgb(BAND), Rgb(PixelOf(MainWindow, 30, 55))) << "below the logo";
}

namespace {

// The w x h pixels of dc from (x, y), as 0x00RRGGBB values, row by row.
std::vector<DWORD> Grab(HDC dc, int x, int y, int w, int h)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    // A negative height stores the top row first, which gives the row order that the comparison
    // needs. At 32 bits per pixel the rows have no padding, so the pixels form one unbroken array.
    info.bmiHeader.biHeight = -h;            // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = NULL;
    HBITMAP dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(memory, dib);
    BitBlt(memory, 0, 0, w, h, dc, x, y, SRCCOPY);
    // GDI may batch drawing calls. The copy must be finished before the bitmap's memory is read
    // directly.
    GdiFlush();
    // Copied out because the pixel memory goes away with the bitmap. A grab of 156 x 50 gives 7800
    // values.
    std::vector<DWORD> out((const DWORD *)bits, (const DWORD *)bits + (size_t)w * h);
    // The top byte of a 32-bit BI_RGB pixel has no defined meaning and would make equal colours
    // differ.
    for (DWORD &p : out)
        p &= 0xFFFFFF;
    // A bitmap can't be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(memory, previous);
    DeleteDC(memory);
    DeleteObject(dib);
    return out;
}

// The 179 x 64 logo shrunk to 156 x 50 as the main window's header draws it,
// in the given stretch mode.
std::vector<DWORD> ShrunkLogo(int mode)
{
    // Canvas and contexts are made compatible with the screen, so that colours are converted as
    // they are when the window paints.
    HDC screen = GetDC(NULL);
    HDC target = CreateCompatibleDC(screen);
    HBITMAP canvas = CreateCompatibleBitmap(screen, 156, 50);
    HGDIOBJ previous_canvas = SelectObject(target, canvas);
    HDC logo = CreateCompatibleDC(screen);
    HGDIOBJ previous_logo = SelectObject(logo, LogoBitmap);
    // COLORONCOLOR drops the surplus rows and columns. BLACKONWHITE combines them with the kept
    // ones by AND, which darkens pixels where colours meet.
    SetStretchBltMode(target, mode);
    StretchBlt(target, 0, 0, 156, 50, logo, 0, 0, 179, 64, SRCCOPY);
    std::vector<DWORD> out = Grab(target, 0, 0, 156, 50);
    SelectObject(logo, previous_logo);
    DeleteDC(logo);
    SelectObject(target, previous_canvas);
    DeleteObject(canvas);
    DeleteDC(target);
    ReleaseDC(NULL, screen);
    return out;
}

// Counts unequal positions and adds the difference in length: lists of 5 and 3 values with one
// unequal pair give 1 + 2 = 3. Lists of different size are thus never reported as equal.
size_t Differing(const std::vector<DWORD> &a, const std::vector<DWORD> &b)
{
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        n += a[i] != b[i];
    return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

}  // namespace

TEST(HeaderBands, MainWindowLogoShrunkWithoutDarkSpeckles)
{
    ASSERT_TRUE(LogoBitmap != NULL);
    std::vector<DWORD> clean = ShrunkLogo(COLORONCOLOR);
    std::vector<DWORD> speckled = ShrunkLogo(BLACKONWHITE);   // the default mode
    // The test means something only if the two modes give different pictures here; otherwise it
    // stops with this message.
    ASSERT_NE(0u, Differing(clean, speckled))
        << "this display shrinks the logo alike in both modes: nothing to tell apart";
    RedrawWindow(MainWindow, NULL, NULL, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    HDC dc = GetDC(MainWindow);
    std::vector<DWORD> painted = Grab(dc, 6, 4, 156, 50);
    ReleaseDC(MainWindow, dc);
    EXPECT_EQ(0u, Differing(clean, painted)) << "pixels unlike the logo shrunk by COLORONCOLOR";
    EXPECT_NE(0u, Differing(speckled, painted));
}

TEST(HeaderBands, SignOnBandLogoAndTexts)
{
    ShowWindow(SignOnWindow, SW_SHOW);
    RedrawWindow(SignOnWindow, NULL, NULL, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    SIZE client = ClientSize(SignOnWindow);
    EXPECT_EQ(Rgb(BAND), Rgb(PixelOf(SignOnWindow, client.cx - 2, 2)));
    EXPECT_EQ(Rgb(BAND), Rgb(PixelOf(SignOnWindow, client.cx - 2, 73)));
    EXPECT_EQ(Rgb(BAND), Rgb(PixelOf(SignOnWindow, 5, 40))) << "left of the logo";
    EXPECT_EQ(Rgb(GetSysColor(COLOR_BTNFACE)), Rgb(PixelOf(SignOnWindow, client.cx - 2, 74)))
        << "the band is 74 pixels high";
    // The full-size logo of 179 x 64 pixels drawn at (10, 5) ends at 189 and 69.
    EXPECT_TRUE(AnyPixel(SignOnWindow, 10, 5, 189, 69, [](COLORREF c) { return c != BAND; }))
        << "the logo";
    // Font smoothing blends the letter edges with the band, so the check looks for one pixel in a
    // range and not for an exact colour. The band itself has red 0 and can't match.
    EXPECT_TRUE(AnyPixel(SignOnWindow, 198, 20, 330, 36, [](COLORREF c) {
        return GetRValue(c) > 200 && GetGValue(c) > 150 && GetBValue(c) < 100;
    })) << "the yellow title at (198, 20)";
    EXPECT_TRUE(AnyPixel(SignOnWindow, 198, 40, 330, 56, [](COLORREF c) {
        return GetRValue(c) > 220 && GetGValue(c) > 220 && GetBValue(c) > 220;
    })) << "the white server line at (198, 40)";
}

// --- The real program's exit ---------------------------------------------------------------------

namespace {

// Passed through EnumWindows: the process id goes in, and the window comes out or stays null.
struct FoundWindow {
    DWORD process;
    HWND hwnd;
};

BOOL CALLBACK FindMainWindowOf(HWND hwnd, LPARAM lp)
{
    FoundWindow *found = (FoundWindow *)lp;
    DWORD process = 0;
    GetWindowThreadProcessId(hwnd, &process);
    // The class alone is not enough, because this test process has a main window of the same class
    // open.
    if (process == found->process && ClassOf(hwnd) == "TarvoBwlMainWnd") {
        found->hwnd = hwnd;
        // FALSE ends the enumeration at the first match.
        return FALSE;
    }
    return TRUE;
}

std::string ProgramPath()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    std::string s(path, n);
    // Keeps the directory with its separator: C:\build\tests.exe gives
    // C:\build\Brightwaveline.exe. Without a separator find_last_of gives npos, which plus one is
    // 0, and just the file name remains.
    return s.substr(0, s.find_last_of("\\/") + 1) + "Brightwaveline.exe";
}

// Starts the program, waits for its main window, has close_it end it, and
// checks that it exits with 0 within a few seconds.
void ExpectCleanExit(const char *arguments, void (*close_it)(HWND main_window))
{
    std::string path = ProgramPath();
    // The program has to lie beside the test executable; checking this first gives a clearer
    // failure than CreateProcessA would.
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(path.c_str())) << path;
    // The quotes keep a path with spaces together as the first argument.
    std::string command_line = "\"" + path + "\" " + arguments;
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessA(path.c_str(), &command_line[0], NULL, NULL, FALSE, 0, NULL, NULL,
                               &si, &pi))
        << "CreateProcessA " << path << ", error " << GetLastError();

    // The main window is found while it is being created; wait until start-up
    // has shown it and the message loop answers.
    FoundWindow found = {pi.dwProcessId, NULL};
    bool ready = false;
    // A round that isn't ready pauses up to 100 ms on the process handle and not in Sleep, so the
    // loop ends early if the program exits during start-up. At most 300 rounds are made.
    for (int waited = 0; waited < 30000 && !ready; waited += 100) {
        if (found.hwnd == NULL)
            EnumWindows(FindMainWindowOf, (LPARAM)&found);
        DWORD_PTR answer;
        // The conditions are evaluated in order, so the message goes just to a window already
        // found and visible. WM_NULL does nothing; an answer within a second shows that the
        // program is handling messages.
        ready = found.hwnd != NULL && IsWindowVisible(found.hwnd) &&
                SendMessageTimeoutA(found.hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &answer);
        if (!ready && WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0)
            break;
    }
    if (!ready) {
        // FAIL returns at once, so the process is ended and both handles are closed before it.
        TerminateProcess(pi.hProcess, 99);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        FAIL() << "the program's main window was not shown within 30 s";
    }

    // Destroying the two visible top-level windows can take about 2 s each
    // under Wine on an X display without a window manager (it waits for one
    // to withdraw them); what follows the destruction is the program's own.
    DWORD start = GetTickCount();
    close_it(found.hwnd);
    // The close request is posted and returns at once, so the window is polled until it is gone or
    // 10 s have passed. The unsigned subtraction stays right when the tick count wraps around.
    while (IsWindow(found.hwnd) && GetTickCount() - start < 10000)
        Sleep(10);
    DWORD destroyed = GetTickCount() - start;
    DWORD waited = WaitForSingleObject(pi.hProcess, 10000);
    DWORD exited = GetTickCount() - start;
    // Keeps this value if the program had to be terminated, so it can't be mistaken for the
    // expected 0.
    DWORD code = 12345;
    if (waited != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 99);
    else
        GetExitCodeProcess(pi.hProcess, &code);
    // Closed before the assertions, since a failing ASSERT leaves the function.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(WAIT_OBJECT_0, waited) << "the program did not exit within 10 s";
    EXPECT_EQ(0u, code) << "exit code";
    // The two phases have separate limits, because the first depends on the window system. If the
    // window is gone after 4100 ms and the process after 4300, the second limit is applied to 200
    // ms.
    EXPECT_LT(destroyed, 8000u) << "milliseconds from the close to the main window's destruction";
    EXPECT_LT(exited - destroyed, 2000u) << "milliseconds from the destruction to the exit";
    ::testing::Test::RecordProperty("close_to_destroyed_ms", (int)destroyed);
    ::testing::Test::RecordProperty("destroyed_to_exit_ms", (int)(exited - destroyed));
}

}  // namespace

TEST(ProgramExit, CloseBoxEndsWithCodeZero)
{
    // The lambda captures nothing and so converts to the plain function pointer that the helper
    // takes. The message is posted, so the test doesn't wait inside the other process while its
    // window is destroyed.
    ExpectCleanExit("", [](HWND hwnd) { PostMessageA(hwnd, WM_CLOSE, 0, 0); });
}

TEST(ProgramExit, FileExitEndsWithCodeZero)
{
    // Takes the menu route, and starts the program with a command line that isn't empty, so a
    // clean exit is checked for that kind of start too.
    ExpectCleanExit("screenname=Somebody&x=1",
                    [](HWND hwnd) { PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDM_EXIT, 0), 0); });
}
