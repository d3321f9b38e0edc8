// Which page a request target names.
#pragma once

#include <string>
#include <string_view>

namespace bwl::web {

enum class Page {
    home,        // /
    hometown,    // /hometown
    member,      // /hometown/NAME
    signin,      // /lite/signin
    signout,     // /lite/signout
    signup,      // /lite/signup
    mailbox,     // /lite/mail, /lite/mail?page=N
    mail,        // /lite/mail/ID
    write,       // /lite/mail/write
    people,      // /lite/people
    keyword,     // /lite/keyword?kw=
    logo,        // /logo.bmp
    not_found,   // anything else
};

struct Route {
    Page page = Page::not_found;
    std::string name;   // member: the name, percent-decoded
    long long id = 0;   // mail: its id
    std::string query;  // what followed '?', as sent
};

// `target` is the request target as sent ("/lite/mail/7?x=1"). One slash at
// the end of a path is ignored ("/lite/mail/" is the mailbox).
Route RouteOf(std::string_view target);

// Whether a page takes a form (POST) besides being shown (GET and HEAD).
bool TakesPost(Page page);

// The path of a member's Hometown page.
std::string MemberPath(std::string_view name);

}  // namespace bwl::web
