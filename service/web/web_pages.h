// The web site's pages as plain functions returning HTML. Every text that
// came from a member or a visitor is escaped here; callers pass raw text.
// The markup is HTML 4 with tables, colour attributes and a little CSS, so a
// browser of 1999 shows the same band and title as one of today; no script.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace bwl::web {

// What every page shows around its content.
struct Chrome {
    std::string member;  // signed-in member; empty for a visitor
    std::string csrf;    // the session's token, for the sign-out form
    std::string host;    // the service's host name
};

// A whole page: band with the title, the shortcut buttons and the keyword
// box, the sign-in links or the member's name with a sign-out button, then
// `heading` and `content` (HTML made by the functions below).
std::string RenderPage(const Chrome &chrome, std::string_view heading, std::string_view content);

// Contents. `error` and `notice` are plain text, shown when not empty.
std::string HomeContent(const Chrome &chrome, std::size_t online);
std::string SignInContent(std::string_view csrf, std::string_view next, std::string_view screen_name,
                          std::string_view error);
std::string SignUpContent(std::string_view csrf, std::string_view next, std::string_view screen_name,
                          std::string_view error);
std::string SignOutContent(const Chrome &chrome);
// One page of a mailbox, newest first.
struct MailboxView {
    std::vector<Mail> mails;  // this page's
    int total = 0;            // in the whole mailbox
    int unread = 0;
    std::size_t page = 1;     // from 1
    std::size_t pages = 1;
    std::string csrf;         // for the delete buttons
    std::string notice;
};
std::string MailboxContent(const MailboxView &view);
std::string MailContent(const Mail &mail, std::string_view csrf);
std::string WriteContent(std::string_view csrf, std::string_view to, std::string_view subject,
                         std::string_view body, std::string_view error);
// `online`: the names listed, of `count` members online in all.
std::string PeopleContent(const std::vector<std::string> &online, std::size_t count);
std::string HometownContent(const std::vector<std::string> &names, std::size_t page, std::size_t pages);
struct MemberView {
    std::string name;
    std::string profile;
    long long created = 0;  // Unix seconds; 0 when not known
    bool online = false;
    bool editable = false;  // the member is looking at their own page
    std::string csrf;       // for the edit form
    std::string notice;
};
std::string MemberContent(const MemberView &view);
std::string KeywordContent(std::string_view keyword);
std::string NotFoundContent();
std::string MessageContent(std::string_view text);  // one escaped paragraph

// The client's logo as a Windows bitmap (/logo.bmp), from res/logo.bmp.
std::string_view LogoBitmap();

// The keywords that lead somewhere, with the page each leads to.
struct KeywordTarget {
    std::string_view word;
    std::string_view path;
};
inline constexpr KeywordTarget kKeywords[] = {
    {"mail", "/lite/mail"},
    {"people", "/lite/people"},
    {"lobby", "/lite/people"},
    {"chat", "/lite/people"},
    {"hometown", "/hometown"},
};
// The page for a keyword (compared without regard to letter case), or empty.
std::string_view KeywordPath(std::string_view keyword);

}  // namespace bwl::web
