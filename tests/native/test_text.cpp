// The desktop's pure text rules: the "screenname=" value of the command line,
// screen name comparison, the web destinations and the About text.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "settings.h"
#include "shell/text.h"

namespace {

// The launch target read from a command line, through a 64-byte buffer
// fenced on both sides so that any write outside it is seen.
std::string Launch(const char *command_line)
{
    // Char arrays need no padding, so the fences touch the buffer directly. The 64 bytes are the
    // size the header asks for; the longest value takes 61 with its terminator.
    struct {
        char before[16];
        char out[64];
        char after[16];
    } fenced;
    // The fill is not zero, so a missing terminator cannot be hidden by a byte that was already 0.
    memset(&fenced, 0x5A, sizeof fenced);
    ReadLaunchImTarget(command_line, fenced.out);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(0x5A, (unsigned char)fenced.before[i]) << "byte written before the buffer";
        EXPECT_EQ(0x5A, (unsigned char)fenced.after[i]) << "byte written after the buffer";
    }
    EXPECT_NE(nullptr, memchr(fenced.out, '\0', sizeof fenced.out)) << "not terminated";
    return std::string(fenced.out);
}

std::string Url(WebDestination dest, const char *keyword = nullptr)
{
    // The 16 bytes past URL_SIZE serve as the fence.
    char out[URL_SIZE + 16];
    memset(out, 0x5A, sizeof out);
    FormatUrl(dest, keyword, out);
    for (size_t i = URL_SIZE; i < sizeof out; i++)
        EXPECT_EQ(0x5A, (unsigned char)out[i]) << "FormatUrl wrote past 256 bytes";
    // The search covers only the first 256 bytes, because a terminator beyond them would already
    // be an overrun.
    EXPECT_NE(nullptr, memchr(out, '\0', URL_SIZE)) << "not terminated within 256 bytes";
    return std::string(out);
}

// Taken from the same setting that FormatUrl reads, so the expected URLs follow whatever host is
// configured.
std::string Host() { return std::string(ServiceHost); }

// A URL as it stands in the 256-byte buffer: at most 255 characters, which
// matters only for a service host of more than a hundred characters.
std::string Cut(const std::string &url) { return url.substr(0, URL_SIZE - 1); }

}  // namespace

// --- The command line -------------------------------------------------------------

TEST(LaunchTarget, EmptyOrNullCommandLineGivesEmpty)
{
    EXPECT_EQ("", Launch(""));
    // Null returns before the search, after out has been made empty.
    EXPECT_EQ("", Launch(nullptr));
}

TEST(LaunchTarget, PlainValue)
{
    EXPECT_EQ("BuddyOne", Launch("screenname=BuddyOne"));
}

TEST(LaunchTarget, NoKeyGivesEmpty)
{
    EXPECT_EQ("", Launch("-nosplash other=value"));
}

TEST(LaunchTarget, ValueFollowedByAmpersandAndMorePairs)
{
    // The text before the key is not parsed as a URL; the search simply lands after "bwl:?".
    EXPECT_EQ("BuddyOne", Launch("bwl:?screenname=BuddyOne&x=1&y=2"));
}

TEST(LaunchTarget, KeyInsideLongerWordIsFound)
{
    EXPECT_EQ("Pal", Launch("myscreenname=Pal"));
    EXPECT_EQ("Pal", Launch("xxscreenname=Pal more"));
}

TEST(LaunchTarget, KeyInOtherCapitalsIsNotFound)
{
    // strstr compares bytes exactly, and one differing capital is enough to miss the key.
    EXPECT_EQ("", Launch("ScreenName=Pal"));
    EXPECT_EQ("", Launch("SCREENNAME=Pal"));
    EXPECT_EQ("", Launch("screenName=Pal"));
}

TEST(LaunchTarget, SeventyCharactersGiveSixty)
{
    std::string value(70, 'a');
    // The letters cycle, so a value copied from a wrong offset would differ, which a run of one
    // letter could not show.
    for (int i = 0; i < 70; i++)
        value[i] = (char)('a' + i % 26);
    std::string got = Launch(("screenname=" + value).c_str());
    EXPECT_EQ(60u, got.size());
    EXPECT_EQ(value.substr(0, 60), got);
}

TEST(LaunchTarget, ExactlySixtyCharactersKeptWhole)
{
    // Here the length limit ends the copy, at n = 60, before the "&" is looked at.
    std::string value(60, 'q');
    EXPECT_EQ(value, Launch(("screenname=" + value + "&z").c_str()));
}

TEST(LaunchTarget, ValueStartingWithQuoteAmpersandOrSpaceIsEmpty)
{
    // The copy stops at n = 0. An opening quote after the key is an end mark, not the start of a
    // quoted value.
    EXPECT_EQ("", Launch("screenname=\"Pal\""));
    EXPECT_EQ("", Launch("screenname=&Pal"));
    EXPECT_EQ("", Launch("screenname= Pal"));
}

TEST(LaunchTarget, QuoteAndSpaceEndTheValue)
{
    // The quote before the key is passed over by the search; only the one after "Pal" ends the
    // value.
    EXPECT_EQ("Pal", Launch("\"screenname=Pal\" next"));
    EXPECT_EQ("Pal", Launch("screenname=Pal other"));
}

TEST(LaunchTarget, KeyAtTheVeryEndIsEmpty)
{
    // The value pointer then stands on the terminator, so nothing is copied.
    EXPECT_EQ("", Launch("foo screenname="));
}

TEST(LaunchTarget, OnlyFirstOccurrenceCountsEvenWhenEmpty)
{
    // An empty first value is the answer; the search does not go on to the second key.
    EXPECT_EQ("", Launch("screenname=&screenname=Second"));
    EXPECT_EQ("First", Launch("screenname=First&screenname=Second"));
}

TEST(LaunchTarget, PercentEncodedValueKeptUnchanged)
{
    // There is no decoding: "%20", "+" and an incomplete "%2" are ordinary characters.
    EXPECT_EQ("Buddy%20Two", Launch("screenname=Buddy%20Two"));
    EXPECT_EQ("a+b%2", Launch("screenname=a+b%2&x"));
}

TEST(LaunchTarget, TabDoesNotEndTheValue)
{
    // Only the space counts as a blank here, unlike SkipProgramName, which also skips tabs.
    EXPECT_EQ("Pal\tmore", Launch("screenname=Pal\tmore"));
}

TEST(LaunchTarget, OverLongAndOddCommandLinesStayInTheBuffer)
{
    // The long text stands alone, then as the value, then on both sides of the key, so neither the
    // search nor the copy may depend on the length of the input.
    std::string huge(100000, 'x');
    EXPECT_EQ("", Launch(huge.c_str()));
    EXPECT_EQ(std::string(60, 'x'), Launch(("screenname=" + huge).c_str()));
    EXPECT_EQ(std::string(60, 'x'), Launch((huge + "screenname=" + huge).c_str()));

    std::string high;
    // Every byte value that does not end a target. Three values below 64 are left out, so the 60
    // characters kept are the bytes 1 to 63 without them.
    for (int c = 1; c < 256; c++)
        if (c != '&' && c != ' ' && c != '"')
            high += (char)c;
    std::string got = Launch(("screenname=" + high).c_str());
    EXPECT_EQ(high.substr(0, 60), got);
    // Without its "=" the key does not match, and neither does "=" alone.
    EXPECT_EQ("", Launch("screenname"));
    EXPECT_EQ("", Launch("="));
}

// --- Screen names ------------------------------------------------------------------

TEST(ScreenNames, SpacesAndCaseIgnored)
{
    EXPECT_TRUE(ScreenNamesEqual("Buddy Two", "buddytwo"));
    EXPECT_TRUE(ScreenNamesEqual("Buddy Two", "BUDDYTWO"));
    EXPECT_TRUE(ScreenNamesEqual("Buddy Two", "buddy two"));
    EXPECT_TRUE(ScreenNamesEqual("buddytwo", "Buddy Two"));
    // Spaces before, between and after the letters. The last one is skipped on the way to the
    // terminator, so both names end in the same step.
    EXPECT_TRUE(ScreenNamesEqual(" B u d d y T w o ", "buddytwo"));
    EXPECT_TRUE(ScreenNamesEqual("WittyCompass", "WittyCompass"));
}

TEST(ScreenNames, DifferentNamesDiffer)
{
    // For a prefix, one side returns 0 while the other still gives 'd'. Both orders are tried
    // because either name may end first.
    EXPECT_FALSE(ScreenNamesEqual("Bud", "Buddy"));
    EXPECT_FALSE(ScreenNamesEqual("Buddy", "Bud"));
    EXPECT_FALSE(ScreenNamesEqual("BuddyTwo", "BuddyTwp"));
    // Only spaces are skipped; the underscore counts as a character.
    EXPECT_FALSE(ScreenNamesEqual("Buddy_Two", "BuddyTwo"));
}

TEST(ScreenNames, EmptyStrings)
{
    EXPECT_TRUE(ScreenNamesEqual("", ""));
    // A name of spaces alone has no character that counts, so it equals the empty one.
    EXPECT_TRUE(ScreenNamesEqual("", "   "));
    EXPECT_FALSE(ScreenNamesEqual("", "a"));
    EXPECT_FALSE(ScreenNamesEqual("a", ""));
    // Null is compared as an empty name.
    EXPECT_TRUE(ScreenNamesEqual(nullptr, ""));
    EXPECT_FALSE(ScreenNamesEqual(nullptr, "a"));
}

TEST(ScreenNames, OnlyAsciiLettersFold)
{
    EXPECT_TRUE(ScreenNamesEqual("abc123", "ABC123"));
    EXPECT_FALSE(ScreenNamesEqual("\xC4", "\xE4"));   // 8-bit letters are compared as bytes
    // '[' follows 'Z' and '{' follows 'z', 0x20 apart like the letters. A fold that ran one
    // character too far, or that set this bit in every byte, would make them equal.
    EXPECT_FALSE(ScreenNamesEqual("[", "{"));
}

// --- Web destinations --------------------------------------------------------------

TEST(WebUrls, EveryDestination)
{
    // The paths are written out again instead of being shared with the table, so a row out of step
    // with the enum fails here.
    EXPECT_EQ(Cut("http://" + Host() + "/lite/mail"), Url(URL_READ_MAIL));
    EXPECT_EQ(Cut("http://" + Host() + "/lite/mail/write"), Url(URL_WRITE_MAIL));
    EXPECT_EQ(Cut("http://" + Host() + "/lite/people"), Url(URL_PEOPLE));
    EXPECT_EQ(Cut("https://" + Host() + "/"), Url(URL_HOME));
    EXPECT_EQ(Cut("https://" + Host() + "/hometown"), Url(URL_HOMETOWN));
    // Differs from URL_HOMETOWN in the scheme only.
    EXPECT_EQ(Cut("http://" + Host() + "/hometown"), Url(URL_KEYWORD_HOMETOWN));
    EXPECT_EQ(Cut("http://" + Host() + "/lite/keyword?kw=Welcome"), Url(URL_KEYWORD, "Welcome"));
}

TEST(WebUrls, KeywordIgnoredByOtherDestinations)
{
    EXPECT_EQ(Cut("http://" + Host() + "/lite/mail"), Url(URL_READ_MAIL, "extra"));
    // A null keyword leaves the URL ending at "kw=".
    EXPECT_EQ(Cut("http://" + Host() + "/lite/keyword?kw="), Url(URL_KEYWORD, nullptr));
}

TEST(WebUrls, KeywordCopiedUnchanged)
{
    // Holds characters with a meaning in URLs and "%s%n", which would matter if the keyword were
    // ever used as a format string. All must arrive byte for byte.
    const char *kw = "a b&c#d%20%s%n+ é";
    EXPECT_EQ(Cut("http://" + Host() + "/lite/keyword?kw=" + kw), Url(URL_KEYWORD, kw));
    EXPECT_EQ(Cut("http://" + Host() + "/lite/keyword?kw= mail "), Url(URL_KEYWORD, " mail "));
}

TEST(WebUrls, KeywordOf127CharactersUsedWhole)
{
    std::string kw(KEYWORD_MAX, 'k');
    // Different letters at both ends show that the first and the last character, index 126,
    // survive.
    kw[0] = 'A';
    kw[126] = 'Z';
    std::string want = "http://" + Host() + "/lite/keyword?kw=" + kw;
    // Scheme and path take 7 + 17 characters and the keyword 127, which leaves 104 of the 255 for
    // the host. A longer host skips the test instead of failing it.
    if (want.size() > 255u)
        GTEST_SKIP() << "a service host of " << Host().size() << " characters leaves no room";
    EXPECT_EQ(want, Url(URL_KEYWORD, kw.c_str()));
}

TEST(WebUrls, OverlongKeywordCutAt255)
{
    std::string kw(1000, 'k');
    std::string got = Url(URL_KEYWORD, kw.c_str());
    // 1000 characters overflow the buffer whatever the host, so the length must be exactly
    // URL_SIZE - 1.
    EXPECT_EQ(255u, got.size());
    EXPECT_EQ(Cut("http://" + Host() + "/lite/keyword?kw=" + kw), got);
}

TEST(WebUrls, UnknownDestinationIsEmpty)
{
    // The destinations run from 0 to 6, so 7 is the first value past the table.
    EXPECT_EQ("", Url((WebDestination)7));
}

// --- Joining texts ----------------------------------------------------------------------

TEST(JoinText, JoinsUntilTheNullPointer)
{
    char out[64];
    // 14 + 4 characters; the terminator is not counted.
    EXPECT_EQ(18, JoinText(out, sizeof out, "Connecting to ", "host", NULL));
    EXPECT_STREQ("Connecting to host", out);
    // Empty texts add nothing and do not end the list; only the null pointer does.
    EXPECT_EQ(7, JoinText(out, sizeof out, "a", "", "bc", "", "defg", NULL));
    EXPECT_STREQ("abcdefg", out);
    // With no texts at all, the buffer must still be terminated.
    EXPECT_EQ(0, JoinText(out, sizeof out, NULL));
    EXPECT_STREQ("", out);
}

TEST(JoinText, CutToTheBufferAndFenced)
{
    // The six letters need 7 bytes: 7 is the exact fit, 6 loses one letter, and 1 has room for the
    // terminator only. At 5 the cut falls inside the second text.
    const struct {
        int capacity;
        const char *expected;
    } cases[] = {{1, ""}, {2, "a"}, {5, "abcd"}, {6, "abcde"}, {7, "abcdef"}, {8, "abcdef"}};
    for (const auto &c : cases) {
        char out[16];
        memset(out, 0x5A, sizeof out);
        EXPECT_EQ((int)strlen(c.expected), JoinText(out, c.capacity, "abc", "def", NULL)) << c.capacity;
        EXPECT_STREQ(c.expected, out) << c.capacity;
        for (size_t i = (size_t)c.capacity; i < sizeof out; i++)
            EXPECT_EQ(0x5A, (unsigned char)out[i]) << "capacity " << c.capacity << ", byte " << i;
    }
    // A single byte is enough to show that capacity 0 suppresses even the terminator.
    char untouched = 0x5A;
    EXPECT_EQ(0, JoinText(&untouched, 0, "abc", NULL));
    EXPECT_EQ(0x5A, untouched) << "nothing is written into no room";
}

// --- The program's own name on its command line -----------------------------------------

TEST(SkipProgramName, WhatWinMainIsGiven)
{
    // A quote matters only as the first character: C:\"Program Files" ends at its blank. After a
    // closing quote the arguments may follow with no blank between, and a quote never closed
    // swallows the rest. Leading blanks mean an empty name, while blanks after the arguments are
    // kept.
    const struct {
        const char *command_line;
        const char *arguments;
    } cases[] = {
        {"Brightwaveline.exe", ""},
        {"Brightwaveline.exe screenname=Sunny", "screenname=Sunny"},
        {"C:\\BWL\\Brightwaveline.exe \t  a  b ", "a  b "},
        {"\"C:\\Program Files\\BWL\\Brightwaveline.exe\" screenname=Sunny", "screenname=Sunny"},
        {"\"C:\\Program Files\\BWL\\Brightwaveline.exe\"screenname=Sunny", "screenname=Sunny"},
        {"C:\\\"Program Files\"\\BWL.exe x", "Files\"\\BWL.exe x"},
        {"\"C:\\never closed.exe a b", ""},
        {"\"\" rest", "rest"},
        {"   leading blanks", "leading blanks"},
        {"prog.exe \"quoted argument\" tail", "\"quoted argument\" tail"},
        {"prog\xE9.exe \xE9t\xE9", "\xE9t\xE9"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.arguments, SkipProgramName(c.command_line)) << c.command_line;
    EXPECT_STREQ("", SkipProgramName(nullptr));
}

// --- About text --------------------------------------------------------------------------

TEST(AboutText, ThreeLines)
{
    char out[512];
    FormatAboutText(out, sizeof out);
    std::string text(out);
    // Built with Host(), since the first line's length depends on the configured host.
    std::string first = "Brightwaveline 5.0 Durirur (" + Host() + ")\n";
    ASSERT_EQ(first, text.substr(0, first.size()));
    size_t second_end = text.find('\n', first.size());
    ASSERT_NE(std::string::npos, second_end);
    std::string second = text.substr(first.size(), second_end - first.size());
    EXPECT_NE(std::string::npos, second.find("Win32 OSCAR client")) << second;
    EXPECT_NE(std::string::npos, second.find("Windows 95 through Windows 11")) << second;
    // Everything after the second line feed is compared, so a trailing line feed would fail.
    EXPECT_EQ("Real OSCAR :5190/:5191, TOC2 :9898, IMAP4 :143", text.substr(second_end + 1));
}

TEST(AboutText, CutToTheBuffer)
{
    char out[24];
    memset(out, 0x5A, sizeof out);
    // Told of 16 bytes out of 24: 15 characters and the terminator fit, which cuts the text just
    // before "5.0".
    FormatAboutText(out, 16);
    EXPECT_EQ("Brightwaveline ", std::string(out));
    for (size_t i = 16; i < sizeof out; i++)
        EXPECT_EQ(0x5A, (unsigned char)out[i]);
}

// --- The conversation log's cap ------------------------------------------------------------

TEST(LogTextCap, WantedGrantedAndWindows9x)
{
    const int full = 256 * 1024;
    // The result is the smallest of the limits that apply. On 9x, 262144 wanted and 65535 granted
    // give 49152, but a grant of 30000 stays 30000. 0x1FFFFFFFF needs a 64-bit comparison, as its
    // low half alone would read as -1.
    const struct {
        const char *what;
        int wanted;
        long long granted;
        int windows_9x;
        int cap;
    } cases[] = {
        {"NT, a generous grant", full, 4 * full, 0, full},
        {"NT, a grant below the cap", full, 100000, 0, 100000},
        {"NT, no grant reported", full, 0, 0, full},
        {"NT, a grant past 32 bits", full, 0x1FFFFFFFFLL, 0, full},
        {"9x, the 64 KiB its edit controls report", full, 0xFFFF, 1, LOG_TEXT_CAP_9X},
        {"9x, a grant it cannot keep", full, 4 * full, 1, LOG_TEXT_CAP_9X},
        {"9x, no grant reported", full, 0, 1, LOG_TEXT_CAP_9X},
        {"9x, a grant below its own cap", full, 30000, 1, 30000},
        {"9x, a small cap wanted", 1000, 0xFFFF, 1, 1000},
        {"NT, a small cap wanted", 1000, 4 * full, 0, 1000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.cap, LogTextCap(c.wanted, c.granted, c.windows_9x)) << c.what;
    // Guards the constant itself: 49152 against 61440.
    EXPECT_LT((int)LOG_TEXT_CAP_9X, 60 * 1024) << "well inside what a Windows 95 edit control holds";
}
