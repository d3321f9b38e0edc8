// Keywords and web destinations in the running application: the URL
// that every button, menu entry and keyword hands to the shell, observed with
// OpenUrlHandler replaced (no browser is started), and the keyword table read
// through the Go button and the Enter key in the keyword box.
#include "pane_support.h"

// Checks which page each way of asking for one opens. The fixture swaps in RecordUrl, which adds
// every URL it receives to the shared list Opened. The helpers Command, Keyword, Go and Enter
// empty that list, trigger one action and return the list as text, so a result belongs to that
// action alone. Tests compare it with One(url) for exactly one page or "[]" for none. The
// WittyCompass cases check the IM target and the log as well, since that keyword opens no page.
static ::testing::Environment *const AppEnv =
    ::testing::AddGlobalTestEnvironment(new PaneAppEnvironment);

// At file scope because RecordUrl is installed as a plain function pointer and so has no fixture
// object to write to.
static std::vector<std::string> Opened;

// The result 42 is an arbitrary marker: a test below expects it back from OpenUrl. A null URL is
// stored as "<null>" because a std::string must not be built from a null pointer.
static INT_PTR RecordUrl(const char *url)
{
    Opened.push_back(url ? url : "<null>");
    return 42;
}

static std::string Http(const char *path) { return std::string("http://") + ServiceHost + path; }
static std::string Https(const char *path) { return std::string("https://") + ServiceHost + path; }
// The keyword is appended with no escaping, so "a&b=c #top" is expected to end the URL as kw=a&b=c
// #top.
static std::string KeywordUrl(const std::string &kw) { return Http("/lite/keyword?kw=") + kw; }

static const char SwitchLine[] = "--- Switched IM target to WittyCompass (try typing: weather NYC) ---";

class Keywords : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Messages left over from earlier tests are handled before the list is cleared and
        // recording starts, so they cannot show up in this test's result.
        PumpMessages();
        Opened.clear();
        saved = OpenUrlHandler;
        OpenUrlHandler = RecordUrl;
    }
    void TearDown() override
    {
        // The handler is a global of the running application, so without this it would stay
        // replaced after the test.
        OpenUrlHandler = saved;
        PumpMessages();
    }

    // What one command of the main window opens.
    std::string Command(int id)
    {
        Opened.clear();
        // SendMessageA returns only after the window procedure has handled the command, so Opened
        // is complete without pumping messages. BN_CLICKED is 0, the same notification code a menu
        // command carries, which lets this helper serve buttons and menu entries alike.
        LRESULT r = SendMessageA(MainWindow, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
        EXPECT_EQ(0, (int)r) << "command " << id << " returns 0";
        return Join(Opened);
    }

    // What RunKeyword opens for text.
    std::string Keyword(const char *text)
    {
        // Calls RunKeyword directly, without the box, which also allows a NULL keyword.
        Opened.clear();
        RunKeyword(text);
        return Join(Opened);
    }

    // What the Go button opens with text in the keyword box.
    std::string Go(const std::string &box)
    {
        SetWindowTextA(KeywordBox, box.c_str());
        return Command(IDC_KEYWORD_GO);
    }

    // What Enter in the keyword box opens, through the message loop's routing.
    std::string Enter(const std::string &box)
    {
        SetWindowTextA(KeywordBox, box.c_str());
        SetFocus(KeywordBox);
        EXPECT_EQ(KeywordBox, GetFocus());
        MSG msg;
        // The message is built by hand and passed straight to AppRouteKey, so fields not set below
        // must be zero rather than stack garbage.
        memset(&msg, 0, sizeof msg);
        msg.hwnd = KeywordBox;
        msg.message = WM_KEYDOWN;
        msg.wParam = VK_RETURN;
        Opened.clear();
        EXPECT_NE(0, AppRouteKey(&msg)) << "Enter in the keyword box is consumed";
        return Join(Opened);
    }

    // The form Join gives a list of one URL. A page opened twice, or a second page, makes the text
    // differ, so the comparison also checks the count.
    static std::string One(const std::string &url) { return "[\"" + url + "\"]"; }

    OpenUrlFn saved = NULL;
};

// Runs first: the keyword box still holds its initial text.
TEST_F(Keywords, GoWithTheInitialTextOpensWelcome)
{
    // Relies on gtest running a suite's tests in the order they are defined; Go and Enter in later
    // tests overwrite the box, so a shuffled run can fail here.
    EXPECT_EQ("Welcome", WindowText(KeywordBox));
    EXPECT_EQ(One(KeywordUrl("Welcome")), Command(IDC_KEYWORD_GO));
    EXPECT_EQ("Welcome", WindowText(KeywordBox)) << "the box keeps its text";
}

TEST_F(Keywords, TheShellHandlerIsInstalledByDefault)
{
    // SetUp put the previous handler in saved before installing RecordUrl, so this looks at what
    // the application had set.
    EXPECT_TRUE(saved != NULL) << "OpenUrlHandler defaults to the ShellExecuteA launcher";
    EXPECT_TRUE(saved != RecordUrl);
    EXPECT_EQ(42, (int)OpenUrl("http://example.invalid/")) << "OpenUrl returns the handler's result";
    EXPECT_EQ(One("http://example.invalid/"), Join(Opened));
}

TEST_F(Keywords, ButtonsOpenTheirPages)
{
    EXPECT_EQ(One(Http("/lite/mail")), Command(IDC_BTN_READ_MAIL));
    EXPECT_EQ(One(Http("/lite/mail/write")), Command(IDC_BTN_WRITE_MAIL));
    EXPECT_EQ(One(Http("/lite/people")), Command(IDC_BTN_PEOPLE));
    EXPECT_EQ(One(Https("/")), Command(IDC_BTN_WEB));
    EXPECT_EQ("[]", Command(IDC_BTN_BOT)) << "the bot button opens no page";
}

TEST_F(Keywords, MenuEntriesOpenTheirPages)
{
    EXPECT_EQ(One(Http("/lite/mail")), Command(IDM_READ_MAIL));
    EXPECT_EQ(One(Http("/lite/mail/write")), Command(IDM_WRITE_MAIL));
    EXPECT_EQ(One(Http("/lite/people")), Command(IDM_PEOPLE));
    EXPECT_EQ(One(Https("/")), Command(IDM_OPEN_WEB));
    EXPECT_EQ(One(Https("/hometown")), Command(IDM_HOMETOWN)) << "the menu's Hometown is https";
    EXPECT_EQ("[]", Command(IDM_IM_BOT));
}

TEST_F(Keywords, EveryDestination)
{
    // The two Hometown destinations share a path and differ only in scheme: https for
    // URL_HOMETOWN, http for the keyword's.
    struct { WebDestination dest; std::string url; } rows[] = {
        {URL_READ_MAIL, Http("/lite/mail")},
        {URL_WRITE_MAIL, Http("/lite/mail/write")},
        {URL_PEOPLE, Http("/lite/people")},
        {URL_HOME, Https("/")},
        {URL_HOMETOWN, Https("/hometown")},
        {URL_KEYWORD_HOMETOWN, Http("/hometown")},
    };
    for (const auto &row : rows) {
        Opened.clear();
        OpenDestination(row.dest);
        EXPECT_EQ(One(row.url), Join(Opened)) << "destination " << (int)row.dest;
    }
}

TEST_F(Keywords, MailInAnyLetterCase)
{
    EXPECT_EQ(One(Http("/lite/mail")), Keyword("mail"));
    EXPECT_EQ(One(Http("/lite/mail")), Keyword("MAIL"));
    EXPECT_EQ(One(Http("/lite/mail")), Keyword("Mail"));
    EXPECT_EQ(One(Http("/lite/mail")), Keyword("mAiL"));
}

TEST_F(Keywords, SpacesArePartOfTheKeyword)
{
    // Letter case is ignored but spaces are not trimmed, so "mail " misses the mail entry and
    // falls through to the general keyword URL.
    EXPECT_EQ(One(KeywordUrl("mail ")), Keyword("mail "));
    EXPECT_EQ(One(KeywordUrl(" mail")), Keyword(" mail"));
    EXPECT_EQ(One(KeywordUrl(" chat ")), Keyword(" chat "));
    EXPECT_EQ(One(KeywordUrl("witty compass")), Keyword("witty compass"));
}

TEST_F(Keywords, PeopleLobbyAndChat)
{
    for (const char *kw : {"people", "PEOPLE", "People", "lobby", "LOBBY", "Lobby", "chat", "CHAT", "cHaT"})
        EXPECT_EQ(One(Http("/lite/people")), Keyword(kw)) << "keyword \"" << kw << "\"";
}

TEST_F(Keywords, HometownKeywordIsHttp)
{
    EXPECT_EQ(One(Http("/hometown")), Keyword("hometown"));
    EXPECT_EQ(One(Http("/hometown")), Keyword("HomeTown"));
}

TEST_F(Keywords, WittyCompassSwitchesTheTargetAndOpensNothing)
{
    // Signed off, to show that switching the target needs no session. This fixture does not reset
    // Session itself.
    Session.signed_on = 0;
    for (const char *kw : {"wittycompass", "WITTYCOMPASS", "WittyCompass"}) {
        // Moves the target away in each round; otherwise the second and third spellings would pass
        // even if they switched nothing.
        SetImTarget("Somebody");
        size_t mark = LogText().size();
        EXPECT_EQ("[]", Keyword(kw)) << "keyword \"" << kw << "\" opens no page";
        EXPECT_STREQ("WittyCompass", ImTarget);
        EXPECT_EQ(std::string("Instant Message with: WittyCompass (OSCAR Live -- ") + ServiceHost + ")",
                  WindowText(ImTargetLabel));
        EXPECT_EQ(std::string(SwitchLine) + "\r\n", LogSince(mark));
    }
}

TEST_F(Keywords, OtherTextGoesIntoTheUrlUnchanged)
{
    EXPECT_EQ(One(KeywordUrl("news")), Keyword("news"));
    EXPECT_EQ(One(KeywordUrl("Weather NYC")), Keyword("Weather NYC"));
    EXPECT_EQ(One(KeywordUrl("a&b=c #top")), Keyword("a&b=c #top"));
    // Percent signs must come through literally, "%%" still as two characters, which would fail if
    // the keyword were used as a format string.
    EXPECT_EQ(One(KeywordUrl("100% %s %d %n %%")), Keyword("100% %s %d %n %%"));
    // Only a whole keyword matches: "mails" and "hometown2" merely begin with known ones.
    EXPECT_EQ(One(KeywordUrl("mails")), Keyword("mails"));
    EXPECT_EQ(One(KeywordUrl("hometown2")), Keyword("hometown2"));
}

TEST_F(Keywords, EmptyKeywordDoesNothing)
{
    std::string log = LogText();
    // A copy of the characters, so that a change made to ImTarget in place would be noticed.
    std::string target = ImTarget;
    EXPECT_EQ("[]", Keyword(""));
    EXPECT_EQ("[]", Keyword(NULL));
    EXPECT_EQ("[]", Go(""));
    EXPECT_EQ("[]", Enter(""));
    EXPECT_EQ(log, LogText());
    EXPECT_EQ(target, std::string(ImTarget));
}

TEST_F(Keywords, GoAndEnterReadTheBox)
{
    EXPECT_EQ(One(Http("/lite/mail")), Go("MAIL"));
    EXPECT_EQ(One(Http("/lite/mail")), Enter("Mail"));
    EXPECT_EQ("Mail", WindowText(KeywordBox)) << "the box is not cleared";
    EXPECT_EQ(One(Http("/lite/people")), Enter("Lobby"));
    EXPECT_EQ(One(Http("/hometown")), Go("hometown"));
    EXPECT_EQ(One(KeywordUrl(" mail")), Enter(" mail"));
    EXPECT_EQ(One(KeywordUrl("news & weather")), Go("news & weather"));

    SetImTarget("Somebody");
    size_t mark = LogText().size();
    EXPECT_EQ("[]", Enter("wittyCompass"));
    EXPECT_STREQ("WittyCompass", ImTarget);
    EXPECT_EQ(std::string(SwitchLine) + "\r\n", LogSince(mark));
}

TEST_F(Keywords, KeywordsAreCutTo127Characters)
{
    // The repeating alphabet makes a cut at the wrong place visible: character 127 is 'w' (126 %
    // 26 = 22), and the longer text goes on with "XYZ".
    std::string kw127(127, 'k');
    for (size_t i = 0; i < kw127.size(); i++)
        kw127[i] = (char)('a' + i % 26);
    EXPECT_EQ(One(KeywordUrl(kw127)), Go(kw127)) << "127 characters are used whole";
    EXPECT_EQ(One(KeywordUrl(kw127)), Enter(kw127));

    std::string longer = kw127 + "XYZ0123456789";
    EXPECT_EQ(One(KeywordUrl(kw127)), Go(longer)) << "a longer text is cut to its first 127";
    EXPECT_EQ(One(KeywordUrl(kw127)), Enter(longer));
    EXPECT_EQ(longer, WindowText(KeywordBox)) << "the box keeps the whole text";

    // Only the first 127 characters are looked at: what is cut off does not count.
    std::string padded = std::string(127, ' ');
    // The box gets "mail", 123 spaces and "tail", 131 characters. The cut removes "tail", but the
    // 123 spaces still count, so the keyword URL is expected and not the mail page.
    padded.replace(0, 4, "mail");
    EXPECT_EQ(One(KeywordUrl(padded)), Go(padded + "tail"));
}
