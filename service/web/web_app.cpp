#include "web/web_app.h"

#include <sodium.h>

#include <algorithm>

#include "names.h"
#include "passwords.h"
#include "web/web_pages.h"
#include "web/web_routes.h"
#include "web/web_text.h"

namespace bwl::web {
namespace {

std::string Field(const Fields &fields, std::string_view name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

// Browsers send a textarea's lines with CR LF; mail and profiles keep LF.
std::string Lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r')
            out += c;
    return out;
}

// A name for the log: only a valid screen name is written as it was typed,
// so a visitor cannot put lines of their own into the log.
std::string LogName(std::string_view name) {
    return IsValidScreenName(name) ? std::string(name) : std::string("(an invalid name)");
}

std::string NextOrHome(std::string_view next) {
    return IsLocalPath(next) ? std::string(next) : std::string("/");
}

bool IsBot(std::string_view name) { return NormalName(name) == NormalName(kBotName); }

}  // namespace

PasswordResult RunPasswordJob(PasswordJob &job) {
    PasswordResult result;
    if (job.kind == PasswordJob::Kind::verify)
        result.verified = VerifyPassword(job.hash.empty() ? UnusableHash() : job.hash, job.password);
    else
        result.hash = HashPassword(job.password);
    sodium_memzero(job.password.data(), job.password.size());
    job.password.clear();
    return result;
}

std::string_view SessionCookieName(bool secure) {
    return secure ? "__Secure-bwl_session" : "bwl_session";
}

struct WebApp::Context {
    const Request &request;
    Route route;
    Fields form;
    std::string session_id;  // empty: no session
    std::string member;      // empty: a visitor
    std::string csrf;
    std::vector<std::string> cookies;

    Chrome ChromeFor(const std::string &host) const { return Chrome{member, csrf, host}; }
};

WebApp::WebApp(Store &store, Hub &hub, Throttle &throttle, Logger log, std::string host)
    : store_(store), hub_(hub), throttle_(throttle), log_(std::move(log)), host_(std::move(host)) {}

Outcome WebApp::Handle(const Request &request) {
    Context c{request, RouteOf(request.target), {}, {}, {}, {}, {}};
    if (request.target.empty() || request.target[0] != '/') {
        Response r = Page(c, 400, "Bad Request", MessageContent("The browser asked for something this site does not understand."));
        return r;
    }

    if (auto id = CookieValue(request.cookie, SessionCookieName(request.secure))) {
        if (const WebSession *s = sessions_.Find(*id, request.secure)) {
            c.session_id = s->id;
            c.member = s->member;
            c.csrf = s->csrf;
        }
    }
    // A member whose account has gone since is a visitor again.
    if (!c.member.empty() && !store_.FindAccount(c.member)) {
        sessions_.EndMember(c.member);
        c.session_id.clear();
        c.member.clear();
        c.csrf.clear();
    }

    const std::string &method = request.method;
    if (method == "GET" || method == "HEAD")
        return Show(c);
    if (method == "POST") {
        if (c.route.page == Page::not_found)
            return NotFound(c);
        if (!TakesPost(c.route.page)) {
            Response r = Page(c, 405, "Method Not Allowed", MessageContent("This page takes no form."));
            r.allow = "GET, HEAD";
            return r;
        }
        c.form = ParseForm(request.body);
        if (c.session_id.empty() || !SameSecret(Field(c.form, "csrf"), c.csrf))
            return Forbidden(c);
        return Post(c);
    }
    Response r = Page(c, 405, "Method Not Allowed", MessageContent("This site answers GET, HEAD and POST only."));
    r.allow = TakesPost(c.route.page) ? "GET, HEAD, POST" : "GET, HEAD";
    return r;
}

Response WebApp::Page(Context &c, int status, std::string_view heading, std::string_view content) {
    Response r;
    r.status = status;
    r.cookies = std::move(c.cookies);
    c.cookies.clear();
    r.body = RenderPage(c.ChromeFor(host_), heading, content);
    return r;
}

Response WebApp::Redirect(std::string_view location) {
    Response r;
    r.status = 303;
    r.location = std::string(location);
    return r;
}

Response WebApp::NotFound(Context &c) {
    return Page(c, 404, "Page Not Found", NotFoundContent());
}

Response WebApp::Forbidden(Context &c) {
    return Page(c, 403, "Form Refused",
                MessageContent("This form did not come from a page of this site, or it has expired. Go back, "
                               "reload the page and send the form again. Your browser must accept cookies "
                               "from this site."));
}

void WebApp::SetSessionCookie(Context &c, const WebSession &s) {
    std::string cookie = std::string(SessionCookieName(c.request.secure)) + "=" + s.id +
                         "; Path=/; Max-Age=" + std::to_string(WebSessions::CookieMaxAge()) +
                         "; HttpOnly; SameSite=Lax";
    if (c.request.secure)
        cookie += "; Secure";
    c.cookies.push_back(std::move(cookie));
    c.session_id = s.id;
    c.member = s.member;
    c.csrf = s.csrf;
}

// Without room for a visitor's session the form is shown all the same; sent,
// it is refused for want of a token.
void WebApp::EnsureSession(Context &c) {
    if (!c.session_id.empty())
        return;
    if (const WebSession *s = sessions_.Begin(c.request.secure, c.request.address))
        SetSessionCookie(c, *s);
}

Response WebApp::SignInForm(Context &c, int status, std::string_view next, std::string_view name,
                            std::string_view error) {
    EnsureSession(c);
    return Page(c, status, "Sign In", SignInContent(c.csrf, next, name, error));
}

Response WebApp::SignUpForm(Context &c, int status, std::string_view next, std::string_view name,
                            std::string_view error) {
    EnsureSession(c);
    return Page(c, status, "New Screen Name", SignUpContent(c.csrf, next, name, error));
}

Response WebApp::Show(Context &c) {
    const Route &route = c.route;
    // The mail pages ask a visitor to sign in, then lead on to the page asked for.
    bool members_only = route.page == Page::mailbox || route.page == Page::mail || route.page == Page::write;
    if (members_only && c.member.empty())
        return SignInForm(c, 200, NextOrHome(c.request.target), "", "");

    switch (route.page) {
    case Page::home:
        return Page(c, 200, "Welcome to Brightwaveline", HomeContent(c.ChromeFor(host_), hub_.OnlineNames().size()));
    case Page::signin: {
        std::string next = NextOrHome(Field(ParseForm(route.query), "next"));
        if (!c.member.empty())
            return Page(c, 200, "Sign In", SignOutContent(c.ChromeFor(host_)));
        return SignInForm(c, 200, next, "", "");
    }
    case Page::signup: {
        std::string next = NextOrHome(Field(ParseForm(route.query), "next"));
        if (!c.member.empty())
            return Page(c, 200, "New Screen Name", SignOutContent(c.ChromeFor(host_)));
        return SignUpForm(c, 200, next, "", "");
    }
    case Page::signout:
        return Page(c, 200, "Sign Off", SignOutContent(c.ChromeFor(host_)));
    case Page::mailbox: {
        std::vector<Mail> mails = store_.Mailbox(c.member);
        if (mails.size() > kMailboxShown)
            mails.resize(kMailboxShown);
        std::string sent = Field(ParseForm(route.query), "sent");
        std::string notice = IsValidScreenName(sent) ? "Your mail to " + sent + " is on its way." : std::string();
        return Page(c, 200, "Mailbox of " + c.member, MailboxContent(mails, notice));
    }
    case Page::mail: {
        std::optional<Mail> mail = store_.FindMail(c.member, route.id);
        if (!mail)
            return NotFound(c);
        if (mail->unread) {
            // The client hears of new mail only; reading it is not announced.
            store_.MarkRead(c.member, mail->id);
            mail->unread = false;
        }
        return Page(c, 200, mail->subject.empty() ? std::string("(no subject)") : mail->subject, MailContent(*mail));
    }
    case Page::write: {
        Fields q = ParseForm(route.query);
        return Page(c, 200, "Write Mail", WriteContent(c.csrf, Field(q, "to"), Field(q, "subject"), "", ""));
    }
    case Page::people:
        return Page(c, 200, "People Online", PeopleContent(hub_.OnlineNames()));
    case Page::hometown: {
        std::vector<std::string> names;
        bool bot_listed = false;
        for (const Account &a : store_.Accounts()) {
            bot_listed = bot_listed || IsBot(a.name);
            names.push_back(a.name);
        }
        if (!bot_listed) {
            std::string bot(kBotName);
            auto at = std::lower_bound(names.begin(), names.end(), bot, [](const std::string &a, const std::string &b) {
                return NormalName(a) < NormalName(b);
            });
            names.insert(at, bot);
        }
        std::size_t pages = std::max<std::size_t>(1, (names.size() + kHometownPage - 1) / kHometownPage);
        std::size_t page = 1;
        if (auto p = ParseId(Field(ParseForm(route.query), "page")))
            page = static_cast<std::size_t>(std::min<long long>(*p, static_cast<long long>(pages)));
        std::size_t from = (page - 1) * kHometownPage;
        std::vector<std::string> shown(names.begin() + static_cast<std::ptrdiff_t>(std::min(from, names.size())),
                                       names.begin() + static_cast<std::ptrdiff_t>(std::min(from + kHometownPage, names.size())));
        return Page(c, 200, "BWL Hometown", HometownContent(shown, page, pages));
    }
    case Page::member: {
        if (!IsValidScreenName(route.name))
            return NotFound(c);
        MemberView view;
        if (std::optional<Account> account = store_.FindAccount(route.name)) {
            view.name = account->name;
            view.profile = account->profile;
            view.created = account->created;
        } else if (IsBot(route.name)) {
            view.name = std::string(kBotName);
        } else {
            return NotFound(c);
        }
        if (IsBot(view.name) && view.profile.empty())
            view.profile = "I am the service's own guide, always online. Add me as a buddy and send me an "
                           "instant message: \"weather\" and a city gives a (simulated) forecast, \"time\" the "
                           "service's time, \"help\" all I understand.";
        view.online = hub_.IsOnline(view.name);
        view.editable = !c.member.empty() && NormalName(c.member) == NormalName(view.name);
        view.csrf = c.csrf;
        if (view.editable && Field(ParseForm(route.query), "saved") == "1")
            view.notice = "Your page is saved.";
        return Page(c, 200, view.name + "'s Hometown", MemberContent(view));
    }
    case Page::keyword: {
        std::string keyword = KeywordFromQuery(route.query);
        std::string_view path = KeywordPath(keyword);
        if (!path.empty())
            return Redirect(path);
        return Page(c, 200, "Keyword", KeywordContent(keyword));
    }
    case Page::logo: {
        Response r;
        r.content_type = "image/bmp";
        r.cacheable = true;
        r.body = std::string(LogoBitmap());
        return r;
    }
    case Page::not_found:
        break;
    }
    return NotFound(c);
}

Outcome WebApp::Post(Context &c) {
    switch (c.route.page) {
    case Page::signin:
        return SignIn(c);
    case Page::signup:
        return SignUp(c);
    case Page::signout:
        return SignOut(c);
    case Page::write:
        return WriteMail(c);
    case Page::member:
        return EditProfile(c);
    default:
        return NotFound(c);
    }
}

Outcome WebApp::SignIn(Context &c) {
    std::string next = NextOrHome(Field(c.form, "next"));
    std::string name = Field(c.form, "screen_name");
    std::string password = Field(c.form, "password");
    const std::string &address = c.request.address;
    if (throttle_.Refused(address)) {
        log_("web: sign-in from " + address + " held off");
        return SignInForm(c, 429, next, IsValidScreenName(name) ? name : "",
                          "Too many failed sign-ins from your address. Wait a minute and try again.");
    }
    if (!IsValidScreenName(name) || !IsValidPassword(password)) {
        throttle_.Failed(address);
        log_("web: sign-in refused for " + LogName(name) + " from " + address);
        return SignInForm(c, 200, next, IsValidScreenName(name) ? name : "", "Wrong screen name or password.");
    }

    PasswordJob job;
    job.kind = PasswordJob::Kind::verify;
    // An unknown name costs a check too, so that timing does not tell names apart.
    std::optional<Account> account = store_.FindAccount(name);
    job.hash = account ? account->password_hash : UnusableHash();
    job.password = std::move(password);
    bool secure = c.request.secure;
    std::string old_id = c.session_id;
    job.finish = [this, name, next, address, secure, old_id](const PasswordResult &result) {
        Request again;
        again.address = address;
        again.secure = secure;
        Context c2{again, Route{}, {}, {}, {}, {}, {}};
        if (const WebSession *s = sessions_.Find(old_id, secure)) {
            c2.session_id = s->id;
            c2.member = s->member;
            c2.csrf = s->csrf;
        }
        std::optional<Account> account = result.verified ? store_.FindAccount(name) : std::nullopt;
        if (!account) {
            throttle_.Failed(address);
            log_("web: sign-in refused for " + LogName(name) + " from " + address);
            return SignInForm(c2, 200, next, name, "Wrong screen name or password.");
        }
        const WebSession *s = sessions_.SignIn(old_id, account->name, secure);
        if (!s)
            return SignInForm(c2, 503, next, name, "The service is busy. Try again in a moment.");
        SetSessionCookie(c2, *s);
        log_("web: " + account->name + " signed in from " + address);
        Response r = Redirect(next);
        r.cookies = std::move(c2.cookies);
        return r;
    };
    return job;
}

Outcome WebApp::SignUp(Context &c) {
    std::string next = NextOrHome(Field(c.form, "next"));
    std::string name = Field(c.form, "screen_name");
    std::string password = Field(c.form, "password");
    std::string confirm = Field(c.form, "confirm");
    const std::string &address = c.request.address;
    std::string shown = IsValidScreenName(name) ? name : std::string();
    if (throttle_.Refused(address) || signups_.Refused(address)) {
        log_("web: sign-up from " + address + " held off");
        return SignUpForm(c, 429, next, shown, "Too many attempts from your address. Wait a minute and try again.");
    }
    std::string error;
    if (!IsValidScreenName(name))
        error = "That screen name does not follow the rules below.";
    else if (IsBot(name) || store_.FindAccount(name))
        error = "The screen name " + name + " is taken. Please choose another.";
    else if (!IsValidPassword(password))
        error = "A password has 1 to 60 characters.";
    else if (password != confirm)
        error = "The two passwords differ. Type the same password twice.";
    if (!error.empty()) {
        throttle_.Failed(address);
        log_("web: sign-up refused for " + LogName(name) + " from " + address);
        return SignUpForm(c, 200, next, shown, error);
    }

    PasswordJob job;
    job.kind = PasswordJob::Kind::hash;
    job.password = std::move(password);
    sodium_memzero(confirm.data(), confirm.size());
    bool secure = c.request.secure;
    std::string old_id = c.session_id;
    job.finish = [this, name, next, address, secure, old_id](const PasswordResult &result) {
        Request again;
        again.address = address;
        again.secure = secure;
        Context c2{again, Route{}, {}, {}, {}, {}, {}};
        if (const WebSession *s = sessions_.Find(old_id, secure)) {
            c2.session_id = s->id;
            c2.member = s->member;
            c2.csrf = s->csrf;
        }
        if (store_.AddAccount(name, result.hash) != Store::AddResult::added) {
            throttle_.Failed(address);
            log_("web: sign-up refused for " + name + " from " + address);
            return SignUpForm(c2, 200, next, name, "The screen name " + name + " is taken. Please choose another.");
        }
        signups_.Failed(address);
        const WebSession *s = sessions_.SignIn(old_id, name, secure);
        if (!s)
            return SignUpForm(c2, 503, next, name, "The service is busy. Try again in a moment.");
        SetSessionCookie(c2, *s);
        log_("web: account " + name + " made from " + address);
        Response r = Redirect(next == "/" ? MemberPath(name) : next);
        r.cookies = std::move(c2.cookies);
        return r;
    };
    return job;
}

Response WebApp::SignOut(Context &c) {
    if (!c.member.empty())
        log_("web: " + c.member + " signed out");
    sessions_.End(c.session_id);
    Response r = Redirect("/");
    std::string cookie = std::string(SessionCookieName(c.request.secure)) +
                         "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
    if (c.request.secure)
        cookie += "; Secure";
    r.cookies.push_back(std::move(cookie));
    return r;
}

Response WebApp::WriteMail(Context &c) {
    if (c.member.empty())
        return SignInForm(c, 200, "/lite/mail/write", "", "Please sign in to write mail.");
    std::string to = Field(c.form, "to");
    std::string subject = Field(c.form, "subject");
    std::string body = Lines(Field(c.form, "body"));
    std::string error;
    std::optional<Account> recipient;
    if (!IsValidScreenName(to) || !(recipient = store_.FindAccount(to)))
        error = to.empty() ? "Whom is the mail for? Give a screen name." : "There is no member named " + to + ".";
    else if (IsBot(recipient->name))
        error = "WittyCompass reads instant messages only: send it one from the desktop program.";
    else if (subject.size() > kSubjectMax)
        error = "The subject is too long: at most " + std::to_string(kSubjectMax) + " characters.";
    else if (body.size() > kBodyMax)
        error = "The message is too long: at most " + std::to_string(kBodyMax) + " characters.";
    else if (subject.empty() && body.empty())
        error = "The mail is empty. Write a subject or a message.";
    if (!error.empty())
        return Page(c, 200, "Write Mail", WriteContent(c.csrf, to, subject, body, error));

    store_.AddMail(recipient->name, c.member, subject, body);
    hub_.MailArrived(recipient->name);
    log_("web: mail from " + c.member + " to " + recipient->name);
    return Redirect("/lite/mail?sent=" + PercentEncode(recipient->name));
}

Response WebApp::EditProfile(Context &c) {
    std::optional<Account> account = IsValidScreenName(c.route.name) ? store_.FindAccount(c.route.name) : std::nullopt;
    if (!account)
        return NotFound(c);
    if (c.member.empty() || NormalName(c.member) != NormalName(account->name))
        return Forbidden(c);
    std::string profile = Lines(Field(c.form, "profile"));
    if (profile.size() > kProfileMax) {
        MemberView view{account->name, profile, account->created, hub_.IsOnline(account->name), true, c.csrf,
                        ""};
        return Page(c, 200, account->name + "'s Hometown",
                    "<div class=\"error\">Your page is too long: at most " + std::to_string(kProfileMax) +
                        " characters.</div>\n" + MemberContent(view));
    }
    store_.SetProfile(account->name, profile);
    return Redirect(MemberPath(account->name) + "?saved=1");
}

}  // namespace bwl::web
