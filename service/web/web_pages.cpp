/*
 * Turns values that are already fetched into the site's HTML, as strings, with no store access and
 * no state kept between calls. A content function builds the fragment for one page's main area,
 * and RenderPage then sets that fragment into the frame of band, buttons, keyword row and foot.
 * Escaping happens where a value enters the markup: names, subjects, bodies and messages arrive as
 * plain text and pass through Esc or EscLines once, while finished fragments are appended as they
 * are. Forms that change something are POSTs carrying the session's token in a hidden csrf field.
 * KeywordPath stands apart: it builds no HTML but looks a typed keyword up in the table that
 * KeywordContent prints.
 */
#include "web/web_pages.h"

#include "base/names.h"
#include "web/web_routes.h"
#include "web/web_text.h"

#include <cctype>

namespace bwl::web {
namespace {

// The client's colours: the band RGB(0, 51, 153), the title RGB(255, 204, 0),
// button faces RGB(212, 208, 200). Colour attributes carry them for browsers
// without style sheets; the style sheet adds fonts, borders and spacing.
constexpr std::string_view kStyle = R"(<style type="text/css">
body { margin: 0; padding: 0; background: #FFFFFF; color: #000000;
       font-family: Verdana, Tahoma, Arial, Helvetica, sans-serif; font-size: 13px; }
a { color: #003399; }
a:visited { color: #663399; }
table.band { background: #003399; border-bottom: 2px solid #001A66; }
a.title { color: #FFCC00; text-decoration: none; font-size: 24px; font-weight: bold; }
.host { color: #FFFFFF; font-size: 12px; }
.who { color: #FFFFFF; font-size: 12px; }
.who a { color: #FFCC00; font-weight: bold; }
td.btn { background: #D4D0C8; border: 2px outset #FFFFFF; padding: 4px 10px; }
td.btn a { color: #000000; text-decoration: none; font-weight: bold; font-size: 12px; white-space: nowrap; }
table.keyrow { background: #D4D0C8; border-bottom: 1px solid #808080; }
.keyrow td { font-size: 12px; }
input, textarea { font-family: Verdana, Tahoma, Arial, Helvetica, sans-serif; font-size: 13px; }
input.button { background: #D4D0C8; border: 2px outset #FFFFFF; font-weight: bold; padding: 2px 10px; }
input.signoff { background: #D4D0C8; border: 2px outset #FFFFFF; font-weight: bold; font-size: 11px; }
div.main { padding: 6px 18px 18px 18px; }
h1 { color: #003399; font-size: 20px; margin: 14px 0 10px 0; }
h2 { color: #003399; font-size: 15px; }
table.list { border-collapse: collapse; }
table.list th { background: #003399; color: #FFCC00; text-align: left; padding: 4px 10px; font-size: 12px; }
table.list td { border-bottom: 1px solid #C0C0C0; padding: 4px 10px; }
tr.unread td { font-weight: bold; background: #FFF6CC; }
span.new { color: #CC0000; font-size: 11px; font-weight: bold; }
span.online { color: #008000; font-weight: bold; }
div.notice { background: #FFFFE1; border: 1px solid #C0A000; padding: 6px 10px; margin: 8px 0; }
div.error { background: #FFE8E8; border: 1px solid #CC0000; color: #990000; padding: 6px 10px; margin: 8px 0; }
div.mailbody, div.profile { border: 1px solid #C0C0C0; background: #FAFAF5; padding: 10px; max-width: 640px; }
table.form td { padding: 3px 6px; }
table.form td.label { font-weight: bold; text-align: right; }
p.hint { color: #555555; font-size: 11px; }
div.foot { color: #666666; font-size: 11px; border-top: 1px solid #C0C0C0; padding: 6px 18px; }
</style>)";

// The result is used both between tags and inside double-quoted attributes, so HtmlEscape has to
// suit both places. Text must pass through here exactly once: a second pass would turn the
// ampersand of an entity into text the reader sees.
std::string Esc(std::string_view text) { return HtmlEscape(text); }

// Escaped text with its line breaks kept.
std::string EscLines(std::string_view text) {
    std::string out;
    // Escaping comes before the breaks are put in; the other way round, the added <br> would
    // itself be escaped and shown as text.
    for (char c : HtmlEscape(text)) {
        // A form sends a line break as CR LF, and dropping the CR leaves one break for each:
        // "a\r\nb" becomes "a<br>\nb". A CR with no LF after it disappears without making a break.
        if (c == '\r')
            continue;
        if (c == '\n')
            out += "<br>\n";
        else
            out += c;
    }
    return out;
}

// Carries a value through a form unseen, so that it comes back with the POST: the session's token,
// the page to go to next, or the mailbox page. It can be changed in the browser like any other
// field.
std::string Hidden(std::string_view name, std::string_view value) {
    return "<input type=\"hidden\" name=\"" + Esc(name) + "\" value=\"" + Esc(value) + "\">";
}

// `text` is plain and gets escaped, but `kind` is a class name from the style sheet and goes in
// raw, so it must be a literal such as "error" or "notice".
std::string Box(std::string_view kind, std::string_view text) {
    // Empty text gives no box at all, which lets callers pass their error or notice without
    // testing it first.
    if (text.empty())
        return {};
    return "<div class=\"" + std::string(kind) + "\">" + Esc(text) + "</div>\n";
}

// The name is used twice in different forms: MemberPath makes the address, which is then escaped
// for the attribute, and the visible text is the name itself, escaped.
std::string MemberLink(std::string_view name) {
    return "<a href=\"" + Esc(MemberPath(name)) + "\">" + Esc(name) + "</a>";
}

// Neither argument is escaped, so both must be fit for HTML already; the callers pass literals. It
// yields two table cells, the button and a 4-pixel gap, and so belongs inside an open row.
std::string Button(std::string_view path, std::string_view label) {
    return "<td class=\"btn\" bgcolor=\"#D4D0C8\"><a href=\"" + std::string(path) + "\"><font color=\"#000000\">" +
           std::string(label) + "</font></a></td><td width=\"4\"></td>";
}

}  // namespace

// `heading` is plain text, escaped here and shown both as the window title and as the h1.
// `content` must be finished HTML with its member text already escaped, because it is appended
// unchanged.
std::string RenderPage(const Chrome &chrome, std::string_view heading, std::string_view content) {
    std::string h;
    // An allowance for the frame and the style sheet around the content, to spare the string
    // repeated growth. It is no limit: a longer page simply reallocates.
    h.reserve(content.size() + 6000);
    // The charset named here matches the default content_type of Response; change both together,
    // or a saved copy of the page would be read differently from the page as served.
    h += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
         "\"http://www.w3.org/TR/html4/loose.dtd\">\n<html>\n<head>\n"
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\n<title>";
    h += Esc(heading);
    h += " - Brightwaveline</title>\n";
    h += kStyle;
    h += "\n</head>\n<body bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#003399\" vlink=\"#663399\">\n";

    // The band: title and host on the left, who is signed in on the right,
    // the shortcut buttons beneath, as on the client's main window.
    h += "<table class=\"band\" width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"6\" bgcolor=\"#003399\">\n"
         "<tr><td width=\"160\" valign=\"middle\"><a href=\"/\"><img src=\"/logo.bmp\" width=\"156\" height=\"50\" "
         "border=\"0\" alt=\"Brightwaveline\"></a></td>\n"
         "<td valign=\"middle\"><a class=\"title\" href=\"/\"><font color=\"#FFCC00\" size=\"5\" "
         "face=\"Verdana,Arial,Helvetica\"><b>Brightwaveline 5.0</b></font></a><br>\n"
         "<span class=\"host\"><font color=\"#FFFFFF\" size=\"2\">";
    h += Esc(chrome.host);
    h += " &middot; on the web</font></span></td>\n<td align=\"right\" valign=\"middle\" class=\"who\">"
         "<font color=\"#FFFFFF\" size=\"2\">";
    // An empty member name means that nobody is signed in. This same test picks the variant in
    // HomeContent and SignOutContent.
    if (chrome.member.empty()) {
        h += "<a href=\"/lite/signin\"><font color=\"#FFCC00\">Sign In</font></a> &nbsp;|&nbsp; "
             "<a href=\"/lite/signup\"><font color=\"#FFCC00\">New Screen Name</font></a>";
    } else {
        // Sign Off is a small form rather than a link, because it changes the session: it has to
        // be a POST with the token, which a followed link cannot send.
        h += "Signed in as <a href=\"" + Esc(MemberPath(chrome.member)) + "\"><font color=\"#FFCC00\">" +
             Esc(chrome.member) + "</font></a>\n"
             "<form method=\"post\" action=\"/lite/signout\" style=\"display: inline; margin: 0\">" +
             Hidden("csrf", chrome.csrf) +
             " <input class=\"signoff\" type=\"submit\" value=\"Sign Off\"></form>";
    }
    h += "</font></td></tr>\n<tr><td colspan=\"3\" style=\"padding-top: 0\">"
         "<table border=\"0\" cellspacing=\"0\" cellpadding=\"4\"><tr>";
    h += Button("/lite/mail", "Read Mail");
    h += Button("/lite/mail/write", "Write Mail");
    h += Button("/lite/people", "People Chat");
    h += Button("/hometown", "Hometown");
    h += Button("/", "BWL Web");
    h += "</tr></table></td></tr>\n</table>\n";

    // The keyword row, as under the client's band.
    h += "<table class=\"keyrow\" width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"5\" bgcolor=\"#D4D0C8\">"
         "<tr><td><form method=\"get\" action=\"/lite/keyword\" style=\"margin: 0\">"
         "<b>Keyword:</b> <input type=\"text\" name=\"keyword\" size=\"40\" maxlength=\"127\"> "
         "<input class=\"button\" type=\"submit\" value=\"Go\"></form></td></tr></table>\n";

    h += "<div class=\"main\">\n<h1><font color=\"#003399\">";
    h += Esc(heading);
    h += "</font></h1>\n";
    // Not escaped: this is the fragment from one of the content functions, and escaping it would
    // show its tags as text.
    h += content;
    h += "</div>\n<div class=\"foot\"><font size=\"1\" color=\"#666666\">Brightwaveline 5.0 &middot; ";
    h += Esc(chrome.host);
    h += " &middot; instant messages on ports 5190/5191</font></div>\n</body>\n</html>\n";
    return h;
}

std::string HomeContent(const Chrome &chrome, std::size_t online) {
    std::string h;
    h += "<p>Brightwaveline is a small online service for instant messages and mail. Sign on with the "
         "Brightwaveline 5.0 desktop program to see your buddies arrive, send instant messages and hear "
         "the mail chime; on these pages you read and write mail, meet the members and keep a Hometown "
         "page of your own.</p>\n";
    // The parentheses around the conditional are needed, since + binds tighter than ?:. One member
    // gives "1 member is online now"; 0 and 2 both take "members are".
    h += "<div class=\"notice\"><b>" + std::to_string(online) + "</b> " + (online == 1 ? "member is" : "members are") +
         " online now. <a href=\"/lite/people\">See who</a>.</div>\n";
    if (chrome.member.empty()) {
        h += "<p><a href=\"/lite/signin\"><b>Sign in</b></a> with your screen name and password, or "
             "<a href=\"/lite/signup\"><b>get a new screen name</b></a>.</p>\n";
    } else {
        h += "<p>Welcome back, " + MemberLink(chrome.member) + ".</p>\n";
    }
    h += "<h2>On this site</h2>\n<table class=\"list\" border=\"0\" cellspacing=\"0\" cellpadding=\"4\">\n"
         "<tr><td><a href=\"/lite/mail\">Read Mail</a></td><td>your mailbox: mail from members and the "
         "instant messages that reached you while you were away</td></tr>\n"
         "<tr><td><a href=\"/lite/mail/write\">Write Mail</a></td><td>mail to any member; a signed-on "
         "member hears the chime at once</td></tr>\n"
         "<tr><td><a href=\"/lite/people\">People Chat</a></td><td>who is online now</td></tr>\n"
         "<tr><td><a href=\"/hometown\">Hometown</a></td><td>the members' pages</td></tr>\n"
         "<tr><td><a href=\"/lite/signin\">Sign In</a></td><td>sign in to the web site</td></tr>\n"
         "<tr><td><a href=\"/lite/signup\">New Screen Name</a></td><td>join the service</td></tr>\n"
         "<tr><td><a href=\"/lite/keyword\">Keywords</a></td><td>the words that lead somewhere</td></tr>\n"
         "</table>\n";
    // The link follows kBotName while the visible name is written out, here and in KeywordContent,
    // so a change of name touches all these places.
    h += "<h2>Signing on</h2>\n<p>In the Sign-On window give your screen name and password; the server is <b>" +
         Esc(chrome.host) + "</b>. Add <a href=\"" + Esc(MemberPath(kBotName)) +
         "\">WittyCompass</a> as a buddy: it is always online and answers instant messages (try "
         "<i>weather Boston</i>, <i>time</i> or <i>help</i>).</p>\n";
    return h;
}

// The start of the sign-in and sign-up forms' table: screen name and password.
static std::string CredentialRows(std::string_view screen_name) {
    // Opens a table that it does not close: the caller adds its own rows and then ends table and
    // form. The screen name is filled in again after a refusal, but there is no parameter for the
    // password, so that is always typed anew. The maxlength values 16 and 60 agree with the limits
    // told in the sign-up hint; they only restrain the browser's input box.
    return "\n<table class=\"form\" border=\"0\">\n"
           "<tr><td class=\"label\"><label for=\"screen_name\">Screen Name</label></td>"
           "<td><input type=\"text\" id=\"screen_name\" name=\"screen_name\" size=\"20\" maxlength=\"16\" value=\"" +
           Esc(screen_name) +
           "\"></td></tr>\n"
           "<tr><td class=\"label\"><label for=\"password\">Password</label></td>"
           "<td><input type=\"password\" id=\"password\" name=\"password\" size=\"20\" maxlength=\"60\"></td></tr>\n";
}

// Serves both the first showing, with `error` empty and so no box, and the form shown again after
// a refusal. `next` rides along as a hidden field, so the destination survives a failed attempt.
std::string SignInContent(std::string_view csrf, std::string_view next, std::string_view screen_name,
                          std::string_view error) {
    std::string h = Box("error", error);
    h += "<p>Sign in with your screen name and password.</p>\n"
         "<form method=\"post\" action=\"/lite/signin\">\n" +
         Hidden("csrf", csrf) + Hidden("next", next) +
         CredentialRows(screen_name) +
         "<tr><td></td><td><input class=\"button\" type=\"submit\" value=\"Sign In\"></td></tr>\n"
         "</table>\n</form>\n"
         "<p>No screen name yet? <a href=\"/lite/signup\">Get one here</a>.</p>\n";
    return h;
}

// Differs from the sign-in form by the `confirm` field and the hint. Nothing is compared here: the
// two passwords go out as separate fields, and whether they match is for the code that receives
// the POST. The rules in the hint are plain text and have to be kept in step with the real checks
// by hand.
std::string SignUpContent(std::string_view csrf, std::string_view next, std::string_view screen_name,
                          std::string_view error) {
    std::string h = Box("error", error);
    h += "<p>Choose a screen name and a password. The same name and password sign you on in the desktop "
         "program.</p>\n<form method=\"post\" action=\"/lite/signup\">\n" +
         Hidden("csrf", csrf) + Hidden("next", next) +
         CredentialRows(screen_name) +
         "<tr><td class=\"label\"><label for=\"confirm\">Password again</label></td>"
         "<td><input type=\"password\" id=\"confirm\" name=\"confirm\" size=\"20\" maxlength=\"60\"></td></tr>\n"
         "<tr><td></td><td><input class=\"button\" type=\"submit\" value=\"Create Screen Name\"></td></tr>\n"
         "</table>\n</form>\n"
         "<p class=\"hint\">A screen name has 3 to 16 characters: letters, digits and single spaces between "
         "them, starting with a letter. Letter case and spaces do not make a name different from another "
         "(\"Sunny Harbor\" and \"sunnyharbor\" are one name). A password has 1 to 60 characters.</p>\n";
    return h;
}

// Offers the same POST to /lite/signout as the band does. Without a member there is no session to
// end, so a sign-in link takes the form's place.
std::string SignOutContent(const Chrome &chrome) {
    if (chrome.member.empty())
        return "<p>You are not signed in. <a href=\"/lite/signin\">Sign in</a>.</p>\n";
    return "<p>You are signed in as " + MemberLink(chrome.member) +
           ".</p>\n<form method=\"post\" action=\"/lite/signout\">" + Hidden("csrf", chrome.csrf) +
           "<input class=\"button\" type=\"submit\" value=\"Sign Off\"></form>\n";
}

// The path of one page of the mailbox.
static std::string MailboxPage(std::size_t page) {
    // Pages count from 1, and the first has the plain address, so 0 and 1 give "/lite/mail" and 3
    // gives "/lite/mail?page=3".
    return page <= 1 ? std::string("/lite/mail") : "/lite/mail?page=" + std::to_string(page);
}

// A button that posts the session's token (and `fields`) to `action`.
static std::string PostButton(std::string_view action, std::string_view csrf, std::string_view label,
                              std::string_view fields = {}) {
    // `action` and `label` are escaped, but `fields` goes in raw: it must be HTML already, such as
    // the result of Hidden. Inline display lets the button sit within a line of text or a table
    // cell.
    return "<form method=\"post\" action=\"" + Esc(action) + "\" style=\"display: inline; margin: 0\">" +
           Hidden("csrf", csrf) + std::string(fields) + "<input class=\"button\" type=\"submit\" value=\"" +
           Esc(label) + "\"></form>";
}

// The counts come from the view rather than from `mails`, which holds only the rows of the page
// being shown: 120 mails at 50 to a page would still read "120 mails" above the 20 rows of page 3.
std::string MailboxContent(const MailboxView &view) {
    std::string h = Box("notice", view.notice);
    h += "<p>" + std::to_string(view.total) + (view.total == 1 ? " mail" : " mails") + ", " +
         std::to_string(view.unread) + " unread. <a href=\"/lite/mail/write\">Write mail</a>.</p>\n";
    // The rows of this page decide, not view.total. With none, the function ends here, without
    // table, page links or the button that deletes read mail.
    if (view.mails.empty()) {
        h += "<p>Your mailbox is empty.</p>\n";
        return h;
    }
    h += "<table class=\"list\" border=\"0\" cellspacing=\"0\" cellpadding=\"4\" width=\"100%\">\n"
         "<tr><th bgcolor=\"#003399\" width=\"50\"><font color=\"#FFCC00\">&nbsp;</font></th>"
         "<th bgcolor=\"#003399\"><font color=\"#FFCC00\">From</font></th>"
         "<th bgcolor=\"#003399\"><font color=\"#FFCC00\">Subject</font></th>"
         "<th bgcolor=\"#003399\"><font color=\"#FFCC00\">Sent</font></th>"
         "<th bgcolor=\"#003399\"><font color=\"#FFCC00\">&nbsp;</font></th></tr>\n";
    // Each Delete button also sends the page it stood on, so the answer can lead back there. On
    // page 1 nothing is sent, in line with MailboxPage, which leaves the first page's number out.
    // It is built once because it is the same for every row.
    std::string back = view.page > 1 ? Hidden("page", std::to_string(view.page)) : std::string();
    for (const Mail &m : view.mails) {
        // One address serves two purposes: the link GETs it to read the mail, and the Delete
        // button POSTs to it. It holds only a fixed path and a number, so it can stand in the href
        // unescaped.
        std::string link = "/lite/mail/" + std::to_string(m.id);
        // Without this text a mail with no subject would have a link with nothing in it to click.
        std::string subject = m.subject.empty() ? std::string("(no subject)") : m.subject;
        h += m.unread ? "<tr class=\"unread\"><td><span class=\"new\"><font color=\"#CC0000\">NEW</font></span></td>"
                      : "<tr><td></td>";
        h += "<td>" + Esc(m.from) + "</td><td>";
        h += m.unread ? "<b><a href=\"" + link + "\">" + Esc(subject) + "</a></b>"
                      : "<a href=\"" + link + "\">" + Esc(subject) + "</a>";
        h += "</td><td>" + Esc(FormatTime(m.sent)) + "</td><td>" + PostButton(link, view.csrf, "Delete", back) +
             "</td></tr>\n";
    }
    h += "</table>\n";
    // Low page numbers hold the newer mail. On page 2 of 3 both links appear, to /lite/mail and
    // /lite/mail?page=3; the first page lacks "Newer" and the last lacks "Older".
    if (view.pages > 1) {
        h += "<p>Page " + std::to_string(view.page) + " of " + std::to_string(view.pages) + ".";
        if (view.page > 1)
            h += " <a href=\"" + Esc(MailboxPage(view.page - 1)) + "\">Newer mail</a>";
        if (view.page < view.pages)
            h += " <a href=\"" + Esc(MailboxPage(view.page + 1)) + "\">Older mail</a>";
        h += "</p>\n";
    }
    // More mails than unread ones means that at least one has been read: with 5 mails and 5 unread
    // there is nothing to delete and no button. The counts cover more than this page, so the
    // button can appear even when every row shown is unread.
    if (view.total > view.unread)
        h += "<p>" + PostButton("/lite/mail", view.csrf, "Delete Read Mail") +
             " <span class=\"hint\">Every mail you have read goes; unread mail stays.</span></p>\n";
    return h;
}

// Takes the whole mail and the token for its Delete button. Sender, subject and time are
// single-line text and go through Esc, while the body goes through EscLines to keep its line
// breaks.
std::string MailContent(const Mail &mail, std::string_view csrf) {
    std::string subject = mail.subject.empty() ? std::string("(no subject)") : mail.subject;
    // rfind with position 0 tests only the start of the subject, so replies do not pile up
    // prefixes: "Lunch" becomes "Re: Lunch", and "Re: Lunch" stays. The test is exact about case,
    // so "RE: Lunch" becomes "Re: RE: Lunch". A mail without a subject is answered as "Re: (no
    // subject)".
    std::string reply_subject = subject.rfind("Re: ", 0) == 0 ? subject : "Re: " + subject;
    std::string h = "<table class=\"form\" border=\"0\">\n<tr><td class=\"label\">From</td><td>" +
                    MemberLink(mail.from) + "</td></tr>\n<tr><td class=\"label\">Subject</td><td>" + Esc(subject) +
                    "</td></tr>\n<tr><td class=\"label\">Sent</td><td>" + Esc(FormatTime(mail.sent)) +
                    "</td></tr>\n</table>\n<div class=\"mailbody\">" + EscLines(mail.body) + "</div>\n";
    // The reply address needs two encodings in this order. PercentEncode keeps an ampersand inside
    // a subject from starting a new query parameter; Esc then makes the ampersand that really
    // separates `to` from `subject` proper inside the attribute. The Delete button sends no page
    // field, unlike those in the mailbox list.
    h += "<p>" + PostButton("/lite/mail/" + std::to_string(mail.id), csrf, "Delete") + " &nbsp; <a href=\"" +
         Esc("/lite/mail/write?to=" + PercentEncode(mail.from) + "&subject=" + PercentEncode(reply_subject)) +
         "\">Reply</a> &nbsp;|&nbsp; <a href=\"/lite/mail\">Back to the mailbox</a></p>\n";
    return h;
}

// One form for a new mail, a reply and a mail that was refused: whatever the caller passes in is
// filled in, so a refusal need not cost the writer the text.
std::string WriteContent(std::string_view csrf, std::string_view to, std::string_view subject,
                         std::string_view body, std::string_view error) {
    std::string h = Box("error", error);
    // The subject's maxlength of 200 equals WebApp::kSubjectMax and has to follow it. The body
    // uses Esc and not EscLines, because a textarea keeps line breaks by itself and would show a
    // <br> as text.
    h += "<form method=\"post\" action=\"/lite/mail/write\">\n" + Hidden("csrf", csrf) +
         "\n<table class=\"form\" border=\"0\">\n"
         "<tr><td class=\"label\"><label for=\"to\">To</label></td>"
         "<td><input type=\"text\" id=\"to\" name=\"to\" size=\"24\" maxlength=\"16\" value=\"" +
         Esc(to) +
         "\"></td></tr>\n"
         "<tr><td class=\"label\"><label for=\"subject\">Subject</label></td>"
         "<td><input type=\"text\" id=\"subject\" name=\"subject\" size=\"50\" maxlength=\"200\" value=\"" +
         Esc(subject) +
         "\"></td></tr>\n"
         "<tr><td class=\"label\" valign=\"top\"><label for=\"body\">Message</label></td>"
         "<td><textarea id=\"body\" name=\"body\" rows=\"10\" cols=\"60\">" +
         Esc(body) +
         "</textarea></td></tr>\n"
         "<tr><td></td><td><input class=\"button\" type=\"submit\" value=\"Send\"></td></tr>\n"
         "</table>\n</form>\n"
         "<p class=\"hint\">A member who is signed on hears the mail chime as soon as you send.</p>\n";
    return h;
}

// `count` is how many are online and `online` the names to list, which may be fewer, as WebApp
// caps the list at kPeoplePage.
std::string PeopleContent(const std::vector<std::string> &online, std::size_t count) {
    std::string h = "<p>" + std::to_string(count) + (count == 1 ? " member is" : " members are") +
                    " online now. Add them as buddies in the desktop program to send instant messages.</p>\n";
    // Shown only when the list was cut: with 620 online and 500 names passed, it reads "The first
    // 500 are listed here."
    if (count > online.size())
        h += "<p>The first " + std::to_string(online.size()) + " are listed here.</p>\n";
    if (online.empty())
        return h;
    h += "<table class=\"list\" border=\"0\" cellspacing=\"0\" cellpadding=\"4\">\n"
         "<tr><th bgcolor=\"#003399\"><font color=\"#FFCC00\">Screen Name</font></th>"
         "<th bgcolor=\"#003399\"><font color=\"#FFCC00\">&nbsp;</font></th></tr>\n";
    for (const std::string &name : online) {
        h += "<tr><td>" + MemberLink(name) + "</td><td>";
        // Both sides go through NormalName, so the match does not hang on how the name is written.
        // The service's own guide gets a description where the others get a link to write mail.
        if (NormalName(name) == NormalName(kBotName))
            h += "the service's own guide: answers instant messages";
        else
            h += "<a href=\"" + Esc("/lite/mail/write?to=" + PercentEncode(name)) + "\">write mail</a>";
        h += "</td></tr>\n";
    }
    h += "</table>\n";
    return h;
}

// `names` holds one page of members, with `page` counted from 1. An empty list returns early, so
// the page links are never reached without names above them.
std::string HometownContent(const std::vector<std::string> &names, std::size_t page, std::size_t pages) {
    std::string h = "<p>Every member has a Hometown page. Sign in and open your own to tell others about "
                    "yourself.</p>\n";
    if (names.empty())
        return h + "<p>No members yet.</p>\n";
    h += "<ul>\n";
    for (const std::string &name : names)
        h += "<li>" + MemberLink(name) + "</li>\n";
    h += "</ul>\n";
    // On page 2 of 3 the links lead to pages 1 and 3. The strict comparisons drop "Previous" on
    // the first page and "Next" on the last, and also keep page - 1 from wrapping below zero when
    // page is 0.
    if (pages > 1) {
        h += "<p>Page " + std::to_string(page) + " of " + std::to_string(pages) + ".";
        if (page > 1)
            h += " <a href=\"/hometown?page=" + std::to_string(page - 1) + "\">Previous</a>";
        if (page < pages)
            h += " <a href=\"/hometown?page=" + std::to_string(page + 1) + "\">Next</a>";
        h += "</p>\n";
    }
    return h;
}

// Builds the same page for a visitor and for the member it describes; view.editable alone adds the
// form, so the caller must have settled who is asking.
std::string MemberContent(const MemberView &view) {
    std::string h = Box("notice", view.notice);
    h += "<p>";
    h += view.online ? "<span class=\"online\"><font color=\"#008000\">Online now</font></span>" : "Not online";
    // A creation time of zero or less counts as not known and leaves the phrase out. At most the
    // first ten characters of the formatted time are kept; substr from 0 does not throw on a
    // shorter text.
    if (view.created > 0)
        h += " &middot; member since " + Esc(FormatTime(view.created).substr(0, 10));
    if (NormalName(view.name) != NormalName(kBotName))
        h += " &middot; <a href=\"" + Esc("/lite/mail/write?to=" + PercentEncode(view.name)) + "\">Write mail</a>";
    h += "</p>\n";
    h += "<h2>About " + Esc(view.name) + "</h2>\n";
    if (view.profile.empty())
        h += "<div class=\"profile\"><i>Nothing here yet.</i></div>\n";
    else
        h += "<div class=\"profile\">" + EscLines(view.profile) + "</div>\n";
    // The form posts to the page's own address. The profile appears twice on such a page: with
    // <br> for reading above, and merely escaped here, so that saving it unchanged does not add
    // tags to it. The 2000 in the hint repeats WebApp::kProfileMax.
    if (view.editable) {
        h += "<h2>Edit your page</h2>\n<form method=\"post\" action=\"" + Esc(MemberPath(view.name)) + "\">" +
             Hidden("csrf", view.csrf) + "<textarea name=\"profile\" rows=\"6\" cols=\"60\">" + Esc(view.profile) +
             "</textarea><br>\n<input class=\"button\" type=\"submit\" value=\"Save\"></form>\n"
             "<p class=\"hint\">Up to 2000 characters of plain text.</p>\n";
    }
    return h;
}

// Meant for a keyword that KeywordPath did not find: any text that is not empty is reported as
// having no page, without a lookup here. An empty keyword gets the invitation to type one.
std::string KeywordContent(std::string_view keyword) {
    std::string h = keyword.empty()
                        ? std::string("<p>Type a keyword in the box above, or in the desktop program's keyword box.</p>\n")
                        : "<p>There is no page for the keyword <b>&quot;" + Esc(keyword) + "&quot;</b>.</p>\n";
    h += "<p>These keywords lead somewhere (letter case does not matter):</p>\n"
         "<table class=\"list\" border=\"0\" cellspacing=\"0\" cellpadding=\"4\">\n";
    // The list comes from the table that KeywordPath searches, so a new entry shows up here by
    // itself. Words and paths are not escaped, so entries must hold no characters special to HTML.
    for (const KeywordTarget &k : kKeywords)
        h += "<tr><td><b>" + std::string(k.word) + "</b></td><td><a href=\"" + std::string(k.path) + "\">" +
             std::string(k.path) + "</a></td></tr>\n";
    // Written by hand because this word has no path on the site, so it cannot be a row of
    // kKeywords.
    h += "<tr><td><b>wittycompass</b></td><td>in the desktop program: talk to WittyCompass</td></tr>\n</table>\n";
    return h;
}

std::string NotFoundContent() {
    return "<p>There is no page at this address. It may have moved, or the link may be mistyped.</p>\n"
           "<p><a href=\"/\">Go to the Brightwaveline home page</a>.</p>\n";
}

// For plain messages only: the text is escaped, so any markup in it would be shown and not
// applied.
std::string MessageContent(std::string_view text) {
    return "<p>" + Esc(text) + "</p>\n<p><a href=\"/\">Go to the Brightwaveline home page</a>.</p>\n";
}

// Finds the path for a whole keyword, ignoring letter case; the first match wins. Spaces are not
// trimmed, so a word with a trailing space matches nothing. The result views the table's own text,
// not the argument, and is empty when there is no match, which callers must test before using it
// as an address.
std::string_view KeywordPath(std::string_view keyword) {
    for (const KeywordTarget &k : kKeywords) {
        // Equal lengths are required first: this rules out mere prefixes and keeps k.word[i] in
        // range in the loop below.
        if (k.word.size() != keyword.size())
            continue;
        bool same = true;
        // Only the typed keyword is lowered, so the words in kKeywords must be in lower case; one
        // with a capital could never match. The casts matter for bytes above 127, which are
        // negative where char is signed: tolower is undefined for such values other than EOF.
        for (std::size_t i = 0; i < keyword.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(keyword[i])) == static_cast<unsigned char>(k.word[i]);
        if (same)
            return k.path;
    }
    return {};
}

}  // namespace bwl::web
