// The web site's text rules: escaping, decoding, forms, cookies, keywords,
// redirect targets and routing.
#include <gtest/gtest.h>

#include <string>

#include "web/web_pages.h"
#include "web/web_routes.h"
#include "web/web_text.h"

using namespace bwl::web;

// Text that already looks escaped is escaped again, so "&amp;" becomes "&amp;amp;" and the reader
// sees what was typed. Both kinds of quote are replaced too, which lets the result stand inside an
// attribute value. Control characters turn into '?', except tab, LF and CR. The explicit length 9
// keeps the NUL and what follows it in the input; a plain literal would end at "nul".
TEST(WebText, EscapeLeavesNoMarkupOpen) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text 123", "plain text 123"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\"quoted\" and 'single'", "&quot;quoted&quot; and &#39;single&#39;"},
        {"Tom & Jerry &amp;", "Tom &amp; Jerry &amp;amp;"},
        {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
        {std::string("nul\0bell\a", 9), "nul?bell?"},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {"\xe9t\xe9 \x80", "\xe9t\xe9 \x80"},  // 8-bit text passes as it is
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HtmlEscape(c.in), c.out) << c.in;
}

// A '%' without two hex digits after it stays as it is and decoding goes on at the next character:
// in "%%41" the first '%' is kept and "%41" gives 'A'. The flag decides about a bare '+' only; an
// encoded "%2B" is a plus sign in either mode.
TEST(WebText, PercentDecodeOnlyWhereWellFormed) {
    struct Case {
        std::string in;
        bool plus;
        std::string out;
    } cases[] = {
        {"a%20b", false, "a b"},
        {"%41%4a%4A", false, "AJJ"},
        {"100%", false, "100%"},
        {"100%2", false, "100%2"},
        {"%zz%2", false, "%zz%2"},
        {"%%41", false, "%A"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%2B", true, "+"},
        {"%00x", false, std::string("\0x", 2)},
        {"%E9t%E9", false, "\xe9t\xe9"},
        {"", false, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PercentDecode(c.in, c.plus), c.out) << c.in;
}

// Every byte value goes through, NUL and the 8-bit ones included, so encoding may not depend on
// text being printable or ended by a zero. The output holds only characters that can stand
// unquoted in a path or a query value.
TEST(WebText, PercentEncodeRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    std::string encoded = PercentEncode(all);
    EXPECT_EQ(encoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos);
    EXPECT_EQ(PercentDecode(encoded), all);
    EXPECT_EQ(PercentEncode("Sunny Harbor"), "Sunny%20Harbor");
}

// Fields are split at '&' and '=' before decoding, which is why "a%26b%3Dc" comes out as one
// value, "a&b=c". A name without '=' still counts as present. The empty piece in "&&" must be
// skipped: stored as an empty name, it would be the first value and hide the "x" of "=x".
TEST(WebText, FormFieldsDecodedFirstValueWins) {
    Fields f = ParseForm("csrf=abc&to=Sunny+Harbor&subject=a%26b%3Dc&body=line1%0D%0Aline2&to=second&empty=&flag&&=x");
    EXPECT_EQ(f["csrf"], "abc");
    EXPECT_EQ(f["to"], "Sunny Harbor");
    EXPECT_EQ(f["subject"], "a&b=c");
    EXPECT_EQ(f["body"], "line1\r\nline2");
    EXPECT_EQ(f["empty"], "");
    EXPECT_TRUE(f.count("flag"));
    EXPECT_EQ(f[""], "x");
    EXPECT_TRUE(ParseForm("").empty());
}

// The whole name has to match, so "x_bwl_session" does not pass for "bwl_session". Spaces after
// ';' are optional, one pair of quotes around the value is removed, and a name without '=' is no
// cookie at all.
TEST(WebText, CookieValueFindsTheNamedCookieOnly) {
    struct Case {
        std::string header, name;
        std::optional<std::string> value;
    } cases[] = {
        {"bwl_session=abc", "bwl_session", "abc"},
        {"a=1; bwl_session=abc; b=2", "bwl_session", "abc"},
        {"a=1;bwl_session=abc", "bwl_session", "abc"},
        {"x_bwl_session=evil; bwl_session=good", "bwl_session", "good"},
        {"bwl_session=first; bwl_session=second", "bwl_session", "first"},
        {"bwl_session=\"quoted\"", "bwl_session", "quoted"},
        {"__Secure-bwl_session=s; bwl_session=p", "__Secure-bwl_session", "s"},
        {"other=1", "bwl_session", std::nullopt},
        {"bwl_session", "bwl_session", std::nullopt},
        {"", "bwl_session", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CookieValue(c.header, c.name), c.value) << c.header;
}

// After "kw=" nothing is split off, not even a second "kw=", and '+' stays a plus. "keyword=" is
// an ordinary form field instead: it ends at the next '&' and its '+' means a space.
TEST(WebText, KeywordIsEverythingAfterKwAsSent) {
    struct Case {
        std::string query, keyword;
    } cases[] = {
        {"kw=mail", "mail"},
        {"kw=Tom & Jerry", "Tom & Jerry"},         // the client's own '&' belongs to the keyword
        {"kw=a%20b", "a b"},                       // a browser encoded the space
        {"kw=50%", "50%"},                         // not well-formed: kept
        {"kw=100%25", "100%"},
        {"kw=c++", "c++"},                         // '+' is not a space here
        {"kw=a=b&kw=c", "a=b&kw=c"},
        {"x=1&kw=chat", "chat"},
        {"keyword=Sunny+Harbor&x=1", "Sunny Harbor"},  // the site's own keyword box
        {"kw=", ""},
        {"", ""},
        {"nothing=here", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KeywordFromQuery(c.query), c.keyword) << c.query;
}

// Keywords are not trimmed, so "mail " with its space has no path. An empty path means that no
// page belongs to the keyword, and the site then shows its keyword page instead of redirecting.
TEST(WebText, KeywordPathsIgnoreLetterCaseOnly) {
    struct Case {
        std::string keyword, path;
    } cases[] = {
        {"mail", "/lite/mail"},    {"MAIL", "/lite/mail"},       {"Mail", "/lite/mail"},
        {"people", "/lite/people"}, {"LoBbY", "/lite/people"},   {"CHAT", "/lite/people"},
        {"hometown", "/hometown"}, {"HomeTown", "/hometown"},    {"mail ", ""},
        {" mail", ""},             {"mails", ""},                {"wittycompass", ""},
        {"", ""},                  {"Welcome", ""},
    };
    // The brackets make a leading or trailing space visible in a failure message.
    for (const Case &c : cases)
        EXPECT_EQ(KeywordPath(c.keyword), c.path) << "[" << c.keyword << "]";
}

// A target must begin with exactly one slash, as browsers take "//name" for another host and read
// a backslash as a slash. CR and LF would end the Location header and begin a new one. Spaces,
// tabs and 8-bit characters have to arrive percent-encoded.
TEST(WebText, OnlyLocalPathsAreRedirectTargets) {
    struct Case {
        std::string path;
        bool local;
    } cases[] = {
        {"/", true},
        {"/lite/mail", true},
        {"/lite/mail/12?x=1&y=2", true},
        {"/hometown/Sunny%20Harbor", true},
        {"", false},
        {"lite/mail", false},
        {"//evil.example/", false},
        {"/\\evil.example", false},
        {"/lite\\..\\x", false},
        {"https://evil.example/", false},
        {"/ /evil", false},
        {"/lite/mail\r\nSet-Cookie: x=1", false},
        {"/\tevil", false},
        {"/caf\xe9", false},
        {"javascript:alert(1)", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsLocalPath(c.path), c.local) << c.path;
}

// Digits only: no sign, space or fraction. Leading zeros are accepted, but zero is not an id.
// Eighteen nines fit in a signed 64-bit number, whose largest value is 9223372036854775807;
// nineteen nines do not, and must give nothing rather than a wrapped number.
TEST(WebText, IdsArePositiveDecimalNumbers) {
    EXPECT_EQ(ParseId("1"), 1);
    EXPECT_EQ(ParseId("007"), 7);
    EXPECT_EQ(ParseId("999999999999999999"), 999999999999999999LL);
    for (const char *bad : {"", "0", "-1", "+1", "1x", " 1", "1.0", "0x10", "9999999999999999999"})
        EXPECT_FALSE(ParseId(bad).has_value()) << bad;
}

TEST(WebText, SecretsCompareWhole) {
    EXPECT_TRUE(SameSecret("abc123", "abc123"));
    EXPECT_FALSE(SameSecret("abc123", "abc124"));
    EXPECT_FALSE(SameSecret("abc123", "abc12"));
    EXPECT_FALSE(SameSecret("", ""));  // an empty token never matches
}

// 1714572180 lies 50580 seconds after midnight UTC of its day, which is 14 hours and 3 minutes.
// The result must not depend on the time zone of the machine.
TEST(WebText, TimesAreShownInUtc) {
    EXPECT_EQ(FormatTime(0), "1970-01-01 00:00 UTC");
    EXPECT_EQ(FormatTime(1714572180), "2024-05-01 14:03 UTC");
}

// The query begins at the first '?', so a later one belongs to it, as in "kw=a?b". Names in the
// path are decoded while letter case counts, and an id of 0 in the result means that the target
// has none.
TEST(WebRoutes, TargetsNameTheirPages) {
    struct Case {
        std::string target;
        Page page;
        std::string name;
        long long id;
        std::string query;
    } cases[] = {
        {"/", Page::home, "", 0, ""},
        {"/?x=1", Page::home, "", 0, "x=1"},
        {"/hometown", Page::hometown, "", 0, ""},
        {"/hometown/", Page::hometown, "", 0, ""},
        {"/hometown/Sunny%20Harbor", Page::member, "Sunny Harbor", 0, ""},
        {"/hometown/a/b", Page::not_found, "", 0, ""},
        {"/lite/signin?next=/lite/mail", Page::signin, "", 0, "next=/lite/mail"},
        {"/lite/signout", Page::signout, "", 0, ""},
        {"/lite/signup", Page::signup, "", 0, ""},
        {"/lite/mail", Page::mailbox, "", 0, ""},
        {"/lite/mail/", Page::mailbox, "", 0, ""},
        {"/lite/mail/write", Page::write, "", 0, ""},
        {"/lite/mail/42", Page::mail, "", 42, ""},
        {"/lite/mail/0", Page::not_found, "", 0, ""},
        {"/lite/mail/-3", Page::not_found, "", 0, ""},
        {"/lite/mail/4x", Page::not_found, "", 0, ""},
        {"/lite/people", Page::people, "", 0, ""},
        {"/lite/keyword?kw=Tom & Jerry", Page::keyword, "", 0, "kw=Tom & Jerry"},
        {"/lite/keyword?kw=a?b", Page::keyword, "", 0, "kw=a?b"},
        {"/LITE/MAIL", Page::not_found, "", 0, ""},
        {"/lite", Page::not_found, "", 0, ""},
        {"/favicon.ico", Page::not_found, "", 0, ""},
        {"/logo.bmp", Page::logo, "", 0, ""},
        {"/lite/mailx", Page::not_found, "", 0, ""},
    };
    for (const Case &c : cases) {
        Route r = RouteOf(c.target);
        EXPECT_EQ(r.page, c.page) << c.target;
        EXPECT_EQ(r.name, c.name) << c.target;
        EXPECT_EQ(r.id, c.id) << c.target;
        EXPECT_EQ(r.query, c.query) << c.target;
    }
}

// The accepted pages are the ones WebApp::Post has a case for; a page added there must be added to
// TakesPost as well. MemberPath encodes the space that RouteOf decodes again.
TEST(WebRoutes, FormsArePostedToTheirPagesOnly) {
    for (Page p : {Page::signin, Page::signout, Page::signup, Page::mailbox, Page::mail, Page::write, Page::member})
        EXPECT_TRUE(TakesPost(p));
    for (Page p : {Page::home, Page::hometown, Page::people, Page::keyword, Page::logo, Page::not_found})
        EXPECT_FALSE(TakesPost(p));
    EXPECT_EQ(MemberPath("Sunny Harbor"), "/hometown/Sunny%20Harbor");
}
