/*
 * Turns a request target into a Route by string matching: the query is split off, the path is
 * trimmed, and exact paths are tried before the two prefixes that carry a name or an id. A target
 * that matches nothing keeps the default, not_found. MemberPath goes the other way and builds,
 * percent-encoded, the kind of path that RouteOf takes apart.
 */
#include "web/web_routes.h"

#include "web/web_text.h"

namespace bwl::web {

Route RouteOf(std::string_view target) {
    Route route;
    std::size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    if (q != std::string_view::npos)
        route.query = std::string(target.substr(q + 1));
    // Only the path is searched, so a '#' after the '?' stays in the query.
    std::size_t hash = path.find('#');
    if (hash != std::string_view::npos)
        path = path.substr(0, hash);
    // The size test keeps "/" from becoming empty.
    if (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);

    struct Fixed {
        std::string_view path;
        Page page;
    };
    static constexpr Fixed fixed[] = {
        {"/", Page::home},
        {"/hometown", Page::hometown},
        {"/lite/signin", Page::signin},
        {"/lite/signout", Page::signout},
        {"/lite/signup", Page::signup},
        {"/lite/mail", Page::mailbox},
        {"/lite/mail/write", Page::write},
        {"/lite/people", Page::people},
        {"/lite/keyword", Page::keyword},
        {"/logo.bmp", Page::logo},
    };
    // Exact paths must come before the prefixes: "/lite/mail/write" would otherwise reach ParseId
    // as a mail id.
    for (const Fixed &f : fixed) {
        if (path == f.path) {
            route.page = f.page;
            return route;
        }
    }

    constexpr std::string_view member_prefix = "/hometown/";
    if (path.substr(0, member_prefix.size()) == member_prefix) {
        std::string_view rest = path.substr(member_prefix.size());
        // Tested before decoding: "/hometown/a/b" is not_found, and so is "/hometown//", whose
        // name is empty.
        if (!rest.empty() && rest.find('/') == std::string_view::npos) {
            route.page = Page::member;
            route.name = PercentDecode(rest);
        }
        return route;
    }
    constexpr std::string_view mail_prefix = "/lite/mail/";
    if (path.substr(0, mail_prefix.size()) == mail_prefix) {
        if (auto id = ParseId(path.substr(mail_prefix.size()))) {
            route.page = Page::mail;
            route.id = *id;
        }
        return route;
    }
    return route;
}

bool TakesPost(Page page) {
    switch (page) {
    case Page::signin:
    case Page::signout:
    case Page::signup:
    case Page::mailbox:  // deletes the read mail
    case Page::mail:     // deletes that mail
    case Page::write:
    case Page::member:
        return true;
    default:
        return false;
    }
}

std::string MemberPath(std::string_view name) {
    return "/hometown/" + PercentEncode(name);
}

}  // namespace bwl::web
