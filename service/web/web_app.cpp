/*
 * Turns one HTTP request into its answer. Handle lets Serve settle whose session the cookie names
 * and then pass the request to Show for GET and HEAD or to Post for a form. Most pages come back
 * as a finished Response; sign-in and sign-up come back as a PasswordJob, because hashing is slow,
 * and Check runs that job and builds the response through its finish or refused callback. Sessions
 * live in sessions_ on this node and members' sessions also in members_, so code that makes or
 * ends a member's session must tell both. Store work is done in lambdas handed to store_.Call,
 * which capture copies and return plain values.
 */
#include "web/web_app.h"

#include <sodium.h>

#include <algorithm>
#include <exception>
#include <set>
#include <strings.h>

#include "base/log_text.h"
#include "base/names.h"
#include "core/passwords.h"
#include "core/sign_on_refusals.h"
#include "web/web_pages.h"
#include "web/web_routes.h"
#include "web/web_text.h"

namespace bwl::web {

namespace asio = boost::asio;

namespace {

// A field that was not sent reads the same as one sent empty, so callers test for an empty string
// and need no second check.
std::string Field(const Fields &fields, std::string_view name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

// Browsers send a textarea's lines with CR LF; mail and profiles keep LF.
std::string Lines(std::string_view text) {
    // Each CR is dropped, wherever it stands: "a", CR, LF, "b" becomes "a", LF, "b". The result is
    // at most as long as the input, so the one reservation is enough. Callers measure their length
    // limits on this result, where a line end counts once.
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r')
            out += c;
    return out;
}

constexpr std::string_view kBusy = kWebBusy;

void Erase(std::string &secret) {
    // The bytes are overwritten before the clear, because clear only sets the length to zero and
    // leaves the characters in the buffer. sodium_memzero is used since a plain memset on a string
    // about to be dropped may be optimized away.
    sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

// The value comes from a query or a form and ends up in a Location header, so what IsLocalPath
// does not accept is replaced by the home page.
std::string NextOrHome(std::string_view next) {
    return IsLocalPath(next) ? std::string(next) : std::string("/");
}

// Both sides are brought to normal form, so another spelling with the same normal form counts as
// the bot too.
bool IsBot(std::string_view name) { return NormalName(name) == NormalName(kBotName); }

}  // namespace

// The slow half of a sign-in or sign-up. It touches nothing but the job it is given, neither
// sessions nor store, so Check can have it run away from the network thread.
PasswordResult RunPasswordJob(PasswordJob &job) {
    // The destructor wipes the password on each way out, also when hashing or verifying throws.
    // The reference means that it is the job's own string that is emptied, so the job cannot be
    // run a second time.
    struct Eraser {
        std::string &password;
        ~Eraser() { Erase(password); }
    } eraser{job.password};
    PasswordResult result;
    if (job.kind == PasswordJob::Kind::verify)
        result.verified = VerifyPassword(job.hash.empty() ? UnusableHash() : job.hash, job.password);
    else
        result.hash = HashPassword(job.password);
    return result;
}

// A hash job counts whatever comes of it, since it stands for a new account. A verify job counts
// when the password was wrong; a right one costs the address nothing.
bool CountsAgainst(const PasswordJob &job, const PasswordResult &result) {
    return job.kind == PasswordJob::Kind::hash || !result.verified;
}

// Browsers take a cookie whose name starts with __Secure- only if it also has the Secure
// attribute, so the places that write this cookie add "; Secure" on the same flag. The two names
// also keep the sessions of plain and encrypted connections apart.
std::string_view SessionCookieName(bool secure) {
    return secure ? "__Secure-bwl_session" : "bwl_session";
}

// What is known about one request while it is answered. It refers to the request without owning
// it, so the request must outlive it; the password callbacks, which run later, therefore build a
// second Context around a Request of their own.
struct WebApp::Context {
    const Request &request;
    Route route;
    Fields form;
    std::string session_id;  // empty: no session
    std::string member;      // empty: a visitor
    std::string csrf;
    // Set-Cookie values waiting for a response. Page moves them into the one it builds; after
    // Redirect the caller has to move them itself.
    std::vector<std::string> cookies;

    Chrome ChromeFor(const std::string &host) const { return Chrome{member, csrf, host}; }
};

WebApp::WebApp(StoreWorkers &store, Hub &hub, SignOnGate &gate, MemberWebSessions &members,
               OnlineElsewhere &online, Logger log, std::string host, std::size_t mailbox_max)
    : store_(store), hub_(hub), gate_(gate), members_(members), online_(online), log_(std::move(log)),
      host_(std::move(host)), mailbox_max_(mailbox_max) {}

// Who is online: this node's members and the bot, and what the other nodes
// register. Other nodes out of reach: this node's alone.
asio::awaitable<std::size_t> WebApp::OnlineCount() {
    // The local number is taken first and the others are added only when the await succeeds, so a
    // throw leaves a count that is still usable.
    std::size_t count = hub_.OnlineNames().size();
    try {
        count += co_await online_.Count();
    } catch (const std::exception &) {
    }
    co_return count;
}

asio::awaitable<std::vector<std::string>> WebApp::OnlineNames(std::size_t most) {
    std::vector<std::string> names = hub_.OnlineNames();
    try {
        // Seeded with the names of this node, so that a member registered both here and elsewhere
        // is listed once, in this node's spelling. The insert below also drops repeats among the
        // names from the other nodes.
        std::set<std::string> here;
        for (const std::string &name : names)
            here.insert(NormalName(name));
        for (std::string &name : co_await online_.Names(most))
            if (here.insert(NormalName(name)).second)
                names.push_back(std::move(name));
    } catch (const std::exception &) {
    }
    std::sort(names.begin(), names.end(),
              [](const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    // Cut after sorting, so what falls off is the end of the alphabet and not simply the names
    // that were added last.
    if (names.size() > most)
        names.resize(most);
    co_return names;
}

asio::awaitable<bool> WebApp::IsOnline(const std::string &name) {
    // Asked here first, which spares the question to the other nodes. If they cannot be asked, the
    // member is shown as offline and the page still appears.
    if (hub_.IsOnline(name))
        co_return true;
    try {
        co_return co_await online_.IsOnline(NormalName(name));
    } catch (const std::exception &) {
        co_return false;
    }
}

asio::awaitable<Outcome> WebApp::Handle(const Request &request) {
    // Only store failures become a page here; any other exception goes on to the caller. Failures
    // after a password job has started do not pass this way, and Check catches those.
    try {
        co_return co_await Serve(request);
    } catch (const StoreError &e) {
        co_return StoreFailed(request.method + " " + request.target, request.address, e);
    }
}

// The one answer to a store failure; the connection goes on. An unreachable
// store is in the log once for the whole outage (the store's threads say
// so), not once for each request it fails; any other failure is logged here.
Response WebApp::StoreFailed(std::string_view request, std::string_view address, const StoreError &e) {
    // The cast works on the exception's real type, so the error has to be caught and handed on by
    // reference. The request's text is cut to 200 characters so that a long target cannot fill the
    // log.
    if (!dynamic_cast<const StoreUnreachable *>(&e))
        log_("web: " + LogText(request.substr(0, 200)) + " from " + std::string(address) + " failed: " +
             LogText(e.what()));
    // No Context reaches this point, so the page is drawn as for a visitor, with empty member and
    // token, even if the request came from a member.
    Response r;
    r.status = 503;
    r.body = RenderPage(Chrome{{}, {}, host_}, "Service Unavailable", MessageContent(kBusy));
    return r;
}

// Runs a job's password work, then returns to the network thread to finish it. The job is taken by
// value and so lives in this coroutine's frame, which keeps the references in the work lambda
// valid across the await.
asio::awaitable<Response> WebApp::Check(PasswordChecks &checks, PasswordJob job) {
    PasswordResult result;
    // Named locals, not temporaries inside the co_await: GCC 12 destroys such
    // temporaries' captures wrongly.
    std::function<bool()> work = [&job, &result] {
        result = RunPasswordJob(job);
        return CountsAgainst(job, result);
    };
    auto turn = checks.Run(*job.throttle, job.address, work);
    // The exception is kept and thrown again further down, so that the password is wiped first
    // whether the run succeeded, was refused or threw.
    std::exception_ptr failed;
    PasswordChecks::Verdict verdict = PasswordChecks::Verdict::busy;
    try {
        verdict = co_await std::move(turn);
    } catch (...) {
        failed = std::current_exception();
    }
    Erase(job.password);  // when it never ran
    if (failed)
        std::rethrow_exception(failed);
    // Back on the network thread: the sessions are ours again.
    try {
        // For any verdict other than done the result was not filled in, so it must not reach
        // finish; refused makes the answer from the verdict alone.
        if (verdict != PasswordChecks::Verdict::done)
            co_return job.refused(verdict);
        auto finishing = job.finish(result);
        co_return co_await std::move(finishing);
    } catch (const StoreError &e) {
        // The finish callbacks read and write the store, and by now Handle has long returned, so a
        // store failure has to be turned into its page here.
        co_return StoreFailed(job.request, job.address, e);
    }
}

// Ends the member's sessions on this node and in the service-wide record. With only the first,
// members_ could still vouch for a session when its cookie comes back.
void WebApp::EndMember(std::string_view name) {
    sessions_.EndMember(name);
    members_.EndMember(name);
}

asio::awaitable<Outcome> WebApp::Serve(const Request &request) {
    Context c{request, RouteOf(request.target), {}, {}, {}, {}, {}};
    // A target such as "*" is not a path of this site. It is answered before the cookie is looked
    // at, so the page is a visitor's.
    if (request.target.empty() || request.target[0] != '/') {
        Response r = Page(c, 400, "Bad Request", MessageContent("The browser asked for something this site does not understand."));
        co_return r;
    }

    if (auto id = CookieValue(request.cookie, SessionCookieName(request.secure))) {
        Resume(c, *id);
        // A member's session is the service's: in a cluster made on any node,
        // ended on any node. A visitor's stays with the node that made it.
        if (c.session_id.empty() || !c.member.empty()) {
            // Two cases come here. An id unknown to this node leaves this empty, and the session
            // may still exist elsewhere; for a member's session known here it carries the local
            // name and token along with the question. A visitor's session known here skips the
            // question altogether.
            std::optional<MemberWebSessions::Member> here;
            if (!c.member.empty())
                here = MemberWebSessions::Member{c.member, c.csrf};
            std::optional<MemberWebSessions::Member> shared;
            bool reachable = true;
            try {
                auto found = members_.Find(std::string(*id), request.secure, std::move(here));
                shared = co_await std::move(found);
            } catch (const std::exception &) {
                reachable = false;
            }
            // Whether the session still stands cannot be told now, so the request is treated
            // neither as signed in nor as signed out. Nothing is ended, and the same cookie works
            // again once the others can be reached.
            if (!reachable) {
                Response r = Page(c, 503, "Service Unavailable", MessageContent(kBusy));
                co_return r;
            }
            // The shared answer replaces the local one, and the id is taken from the cookie,
            // because a session made on another node left the context empty so far.
            if (shared) {
                c.session_id = std::string(*id);
                c.member = shared->member;
                c.csrf = shared->csrf;
            } else if (!c.member.empty()) {
                // The session was ended elsewhere, so the local copy goes as well and the request
                // carries on as a visitor's. The three fields are cleared together: an id left
                // without its member would pass for a visitor's session.
                sessions_.End(*id);
                c.session_id.clear();
                c.member.clear();
                c.csrf.clear();
            }
        }
    }
    // A member whose account has gone since is a visitor again.
    if (!c.member.empty()) {
        // Asked on each request that carries a member, so a removed account loses its pages at the
        // next click and not when the cookie runs out.
        auto lookup = store_.Call(NormalName(c.member),
                             [member = c.member](Store &s) { return s.FindAccount(member).has_value(); });
        if (!co_await std::move(lookup)) {
            // EndMember needs the name, so it comes before the clearing. With the session id empty
            // as well, a form sent with this request is refused further down.
            EndMember(c.member);
            c.session_id.clear();
            c.member.clear();
            c.csrf.clear();
        }
    }

    const std::string &method = request.method;
    if (method == "GET" || method == "HEAD")
        co_return co_await Show(c);
    if (method == "POST") {
        // Tested before the method, so an unknown address is 404 for a form as well and does not
        // claim to exist by answering 405.
        if (c.route.page == Page::not_found)
            co_return NotFound(c);
        if (!TakesPost(c.route.page)) {
            Response r = Page(c, 405, "Method Not Allowed", MessageContent("This page takes no form."));
            r.allow = "GET, HEAD";
            co_return r;
        }
        c.form = ParseForm(request.body);
        // The session is tested first because without one c.csrf is empty, and so is the field of
        // a form that sent no token: two empty strings would be compared. This stands before Post,
        // so the handlers behind it need not look at the token again.
        if (c.session_id.empty() || !SameSecret(Field(c.form, "csrf"), c.csrf))
            co_return Forbidden(c);
        co_return co_await Post(c);
    }
    Response r = Page(c, 405, "Method Not Allowed", MessageContent("This site answers GET, HEAD and POST only."));
    r.allow = TakesPost(c.route.page) ? "GET, HEAD, POST" : "GET, HEAD";
    co_return r;
}

// The session of `session_id`, if it still exists, becomes the request's.
void WebApp::Resume(Context &c, const std::string &session_id) {
    // The values are copied out of the session and the pointer is not kept, since the session may
    // end while the request waits for the store. If nothing is found, the context stays a
    // visitor's. Only this node's sessions are searched here.
    if (const WebSession *s = sessions_.Find(session_id, c.request.secure)) {
        c.session_id = s->id;
        c.member = s->member;
        c.csrf = s->csrf;
    }
}

Response WebApp::Page(Context &c, int status, std::string_view heading, std::string_view content) {
    Response r;
    r.status = status;
    // The cookies go out with the first page built from this context. The clear after the move
    // leaves a known empty list, so a second page would not send them again.
    r.cookies = std::move(c.cookies);
    c.cookies.clear();
    r.body = RenderPage(c.ChromeFor(host_), heading, content);
    return r;
}

Response WebApp::Redirect(std::string_view location) {
    Response r;
    // 303 makes the browser fetch the new address with GET, so reloading the page after a form
    // does not send the form again.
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
    // HttpOnly keeps the id from scripts, and SameSite=Lax keeps browsers from sending it along
    // with a form posted from another site. SignOut writes the same name and path, so a change to
    // either must be made there too.
    std::string cookie = std::string(SessionCookieName(c.request.secure)) + "=" + s.id +
                         "; Path=/; Max-Age=" + std::to_string(WebSessions::CookieMaxAge()) +
                         "; HttpOnly; SameSite=Lax";
    if (c.request.secure)
        cookie += "; Secure";
    c.cookies.push_back(std::move(cookie));
    // The context takes over the new session at once, so that a form drawn in this same response
    // carries the token that belongs to the cookie sent with it.
    c.session_id = s.id;
    c.member = s.member;
    c.csrf = s.csrf;
}

// Without room for a visitor's session the form is shown all the same; sent,
// it is refused for want of a token.
void WebApp::EnsureSession(Context &c) {
    // An existing session is kept, as forms already open in other tabs hold its token and would be
    // refused with a new one.
    if (!c.session_id.empty())
        return;
    if (const WebSession *s = sessions_.Begin(c.request.secure, c.request.address))
        SetSessionCookie(c, *s);
}

Response WebApp::SignInForm(Context &c, int status, std::string_view next, std::string_view name,
                            std::string_view error) {
    // Has to run before the content is made: it may begin the session whose token SignInContent
    // puts into the form. SignUpForm keeps the same order.
    EnsureSession(c);
    return Page(c, status, "Sign In", SignInContent(c.csrf, next, name, error));
}

Response WebApp::Refused(Context &c, WebForm form, Refusal refusal, std::string_view next, std::string_view name) {
    // Status and wording depend on both the refusal and the form. The form is then shown again
    // with the target and the name in it, so the visitor need not type the name anew.
    WebRefusalText text = DescribeForWeb(refusal, form);
    return form == WebForm::sign_in ? SignInForm(c, text.status, next, name, text.message)
                                    : SignUpForm(c, text.status, next, name, text.message);
}

Response WebApp::SignUpForm(Context &c, int status, std::string_view next, std::string_view name,
                            std::string_view error) {
    EnsureSession(c);
    return Page(c, status, "New Screen Name", SignUpContent(c.csrf, next, name, error));
}

asio::awaitable<Response> WebApp::Show(Context &c) {
    const Route &route = c.route;
    // The mail pages ask a visitor to sign in, then lead on to the page asked for.
    bool members_only = route.page == Page::mailbox || route.page == Page::mail || route.page == Page::write;
    // The target is kept with its query, so a visitor who asked for "/lite/mail?page=2" lands on
    // that page after signing in.
    if (members_only && c.member.empty())
        co_return SignInForm(c, 200, NextOrHome(c.request.target), "", "");

    switch (route.page) {
    case Page::home:
        co_return Page(c, 200, "Welcome to Brightwaveline", HomeContent(c.ChromeFor(host_), co_await OnlineCount()));
    case Page::signin: {
        std::string next = NextOrHome(Field(ParseForm(route.query), "next"));
        // A member already signed in gets the sign-off page in place of the form, and the same
        // goes for the sign-up page below.
        if (!c.member.empty())
            co_return Page(c, 200, "Sign In", SignOutContent(c.ChromeFor(host_)));
        co_return SignInForm(c, 200, next, "", "");
    }
    case Page::signup: {
        std::string next = NextOrHome(Field(ParseForm(route.query), "next"));
        if (!c.member.empty())
            co_return Page(c, 200, "New Screen Name", SignOutContent(c.ChromeFor(host_)));
        if (!signups_open_)
            co_return SignUpsClosed(c, 200);
        co_return SignUpForm(c, 200, next, "", "");
    }
    case Page::signout:
        co_return Page(c, 200, "Sign Off", SignOutContent(c.ChromeFor(host_)));
    case Page::mailbox:
        co_return co_await Mailbox(c);
    case Page::mail:
        co_return co_await ReadMail(c);
    case Page::write: {
        Fields q = ParseForm(route.query);
        co_return Page(c, 200, "Write Mail", WriteContent(c.csrf, Field(q, "to"), Field(q, "subject"), "", ""));
    }
    case Page::people: {
        std::vector<std::string> names = co_await OnlineNames(kPeoplePage);
        // The names and the count are asked for one after the other, and someone may leave in
        // between. With 12 names listed and a count of 11, the page says 12; with more online than
        // kPeoplePage, the count is the larger number.
        std::size_t count = std::max(names.size(), co_await OnlineCount());
        co_return Page(c, 200, "People Online", PeopleContent(names, count));
    }
    case Page::hometown:
        co_return co_await Hometown(c);
    case Page::member:
        co_return co_await Member(c);
    case Page::keyword: {
        std::string keyword = KeywordFromQuery(route.query);
        std::string_view path = KeywordPath(keyword);
        if (!path.empty())
            co_return Redirect(path);
        co_return Page(c, 200, "Keyword", KeywordContent(keyword));
    }
    case Page::logo: {
        Response r;
        r.content_type = "image/bmp";
        // The picture is the same for everybody. The pages carry a member's name and token and so
        // are not marked like this.
        r.cacheable = true;
        r.body = std::string(LogoBitmap());
        co_return r;
    }
    case Page::not_found:
        break;
    }
    co_return NotFound(c);
}

asio::awaitable<Response> WebApp::ReadMail(Context &c) {
    // Found and marked read in one job. The client hears of new mail only;
    // reading it is not announced.
    auto read = store_.Call(NormalName(c.member), [member = c.member, id = c.route.id](Store &s) {
        std::optional<Mail> mail = s.FindMail(member, id);
        if (mail && mail->unread) {
            s.MarkRead(member, mail->id);
            // The copy going back to the page is changed along with the store, so the mail is
            // drawn as read.
            mail->unread = false;
        }
        return mail;
    });
    std::optional<Mail> mail = co_await std::move(read);
    if (!mail)
        co_return NotFound(c);
    co_return Page(c, 200, mail->subject.empty() ? std::string("(no subject)") : mail->subject,
                   MailContent(*mail, c.csrf));
}

asio::awaitable<Response> WebApp::Hometown(Context &c) {
    // Names only: the accounts' hashes stay on the store's thread.
    auto list = store_.Call({}, [](Store &s) {
        std::vector<std::string> names;
        for (Account &a : s.Accounts())
            names.push_back(std::move(a.name));
        return names;
    });
    std::vector<std::string> names = co_await std::move(list);
    if (std::none_of(names.begin(), names.end(), IsBot)) {
        std::string bot(kBotName);
        // The binary search needs the accounts in the order of their normal names, which is the
        // order expected of Accounts(). The bot is put in at its place so that it does not turn up
        // out of order on some page.
        auto at = std::lower_bound(names.begin(), names.end(), bot, [](const std::string &a, const std::string &b) {
            return NormalName(a) < NormalName(b);
        });
        names.insert(at, bot);
    }
    // Rounds up: with 100 names to a page, 201 names give (201 + 99) / 100 = 3 pages. A page
    // number past the end is brought back to the last page below.
    std::size_t pages = std::max<std::size_t>(1, (names.size() + kHometownPage - 1) / kHometownPage);
    std::size_t page = 1;
    if (auto p = ParseId(Field(ParseForm(c.route.query), "page")))
        page = static_cast<std::size_t>(std::min<long long>(*p, static_cast<long long>(pages)));
    // The page must be at least 1 here, because the numbers are unsigned and 0 - 1 would wrap.
    // With 100 to a page, page 3 of 201 names starts at 200 and its end, 300, is cut to 201, which
    // leaves one name.
    std::size_t from = (page - 1) * kHometownPage;
    std::vector<std::string> shown(names.begin() + static_cast<std::ptrdiff_t>(std::min(from, names.size())),
                                   names.begin() + static_cast<std::ptrdiff_t>(std::min(from + kHometownPage, names.size())));
    co_return Page(c, 200, "BWL Hometown", HometownContent(shown, page, pages));
}

asio::awaitable<Response> WebApp::Member(Context &c) {
    const Route &route = c.route;
    if (!IsValidScreenName(route.name))
        co_return NotFound(c);
    auto lookup = store_.Call(NormalName(route.name), [name = route.name](Store &s) { return s.FindAccount(name); });
    std::optional<Account> account = co_await std::move(lookup);
    MemberView view;
    if (account) {
        // The name is shown as it was registered, not as it was typed in the address.
        view.name = account->name;
        view.profile = account->profile;
        view.created = account->created;
    } else if (IsBot(route.name)) {
        // The bot has a page even without an account; its created field then keeps its default
        // value.
        view.name = std::string(kBotName);
    } else {
        co_return NotFound(c);
    }
    if (IsBot(view.name) && view.profile.empty())
        view.profile = "I am the service's own guide, always online. Add me as a buddy and send me an "
                       "instant message: \"weather\" and a city gives a (simulated) forecast, \"time\" the "
                       "service's time, \"help\" all I understand.";
    view.online = co_await IsOnline(view.name);
    // Compared in normal form, so members can edit their page under any spelling of their name in
    // the address. A visitor is ruled out first.
    view.editable = !c.member.empty() && NormalName(c.member) == NormalName(view.name);
    view.csrf = c.csrf;
    // EditProfile redirects here with saved=1. Others who open such a link do not see the notice.
    if (view.editable && Field(ParseForm(route.query), "saved") == "1")
        view.notice = "Your page is saved.";
    co_return Page(c, 200, view.name + "'s Hometown", MemberContent(view));
}

// Serve has already matched the form's token, but visitors have tokens too, so handlers that need
// a member test for one themselves. The cases must agree with TakesPost: a page it does not list
// is answered with 405 before it gets here.
asio::awaitable<Outcome> WebApp::Post(Context &c) {
    switch (c.route.page) {
    case Page::signin:
        co_return co_await SignIn(c);
    case Page::signup:
        co_return co_await SignUp(c);
    case Page::signout:
        co_return SignOut(c);
    case Page::mailbox:
        co_return co_await DeleteReadMail(c);
    case Page::mail:
        co_return co_await DeleteMail(c);
    case Page::write:
        co_return co_await WriteMail(c);
    case Page::member:
        co_return co_await EditProfile(c);
    default:
        co_return NotFound(c);
    }
}

asio::awaitable<Outcome> WebApp::SignIn(Context &c) {
    std::string next = NextOrHome(Field(c.form, "next"));
    std::string name = Field(c.form, "screen_name");
    std::string password = Field(c.form, "password");
    const std::string &address = c.request.address;
    // A name that breaks the rules is not written back into the form.
    std::string shown = IsValidScreenName(name) ? name : std::string();
    // Across a cluster's nodes the address has its tries once: one is taken
    // now and given back when the password is right.
    auto begun = gate_.Begin(SignOnGate::Kind::sign_on, address);
    // From here on a try is taken from the address. Finish(true) leaves it used and Finish(false)
    // gives it back, so each later outcome has to choose one.
    SignOnGate::Taken taken = co_await std::move(begun);
    if (taken.verdict == SignOnGate::Verdict::held_off)
        log_("web: sign-in from " + address + " held off");
    if (taken.verdict != SignOnGate::Verdict::allowed)
        co_return Refused(c, WebForm::sign_in, RefusalOf(taken.verdict), next, shown);
    // Refused without the cost of a hash, but counted like a wrong password on this node and
    // across the cluster. The visitor gets the wrong password answer, so the page does not say
    // which of the two fields was at fault.
    if (!IsValidScreenName(name) || !IsValidPassword(password)) {
        gate_.Local(SignOnGate::Kind::sign_on).Failed(address);
        taken.ticket.Finish(true);
        log_("web: sign-in refused for " + LogText(name) + " from " + address + ": " +
             Describe(Refusal::wrong_password).log);
        co_return Refused(c, WebForm::sign_in, Refusal::wrong_password, next, shown);
    }

    PasswordJob job;
    job.kind = PasswordJob::Kind::verify;
    // An unknown name costs a check too, so that timing does not tell names apart.
    auto lookup = store_.Call(NormalName(name), [name](Store &s) { return s.FindAccount(name); });
    std::optional<Account> account = co_await std::move(lookup);
    job.hash = account ? account->password_hash : UnusableHash();
    job.password = std::move(password);
    job.throttle = &gate_.Local(SignOnGate::Kind::sign_on);  // a wrong password counts as a sign-on failure
    job.address = address;
    job.request = "POST /lite/signin";
    // The form goes on from the request's session, if it is still there.
    Request again{"POST", "/lite/signin", {}, {}, address, c.request.secure};
    std::string old_id = c.session_id;
    // Noted before the slow check and compared in SignedIn, which is how a change to the account
    // in the meantime is noticed. Without an account it is 0.
    std::int64_t generation = account ? account->generation : 0;
    // Shared by the job's two ends, one of which finishes it.
    auto ticket = std::make_shared<SignOnGate::Ticket>(std::move(taken.ticket));
    // Everything is captured by copy, as the callback runs from Check, when this coroutine and its
    // Context may be gone. The WebApp itself is captured by pointer and must outlive the job.
    job.finish = [this, name, next, again, old_id, ticket, generation](const PasswordResult &result) {
        // Settled on the password alone, before SignedIn looks at the account again. A right
        // password therefore gives the try back even if the account turns out to be suspended.
        ticket->Finish(!result.verified);
        return SignedIn(name, next, again, old_id, result.verified, generation);
    };
    job.refused = [this, name, next, again, old_id, ticket](PasswordChecks::Verdict verdict) {
        // The password was not tested, so the try goes back whether the address was held off or
        // too many checks were waiting.
        ticket->Finish(false);
        // A fresh context around the copied request. Resume fills in the session, if it still
        // exists, so that the form shown again has a valid token.
        Context c2{again, Route{}, {}, {}, {}, {}, {}};
        Resume(c2, old_id);
        if (verdict == PasswordChecks::Verdict::held_off) {
            log_("web: sign-in from " + again.address + " held off");
            return Refused(c2, WebForm::sign_in, Refusal::held_off, next, name);
        }
        log_("web: sign-in from " + again.address + " turned away: " + Describe(Refusal::checks_waiting).log);
        return Refused(c2, WebForm::sign_in, Refusal::checks_waiting, next, name);
    };
    co_return job;
}

asio::awaitable<Response> WebApp::SignedIn(std::string name, std::string next, Request again, std::string old_id,
                                           bool verified, std::int64_t generation) {
    // Read again: the account may have gone, or been suspended, during the check.
    std::optional<Account> account;
    // After a wrong password the store is not read and the account stays empty. A wrong password,
    // an unknown name and an account removed during the check thus share one answer below.
    if (verified) {
        auto lookup = store_.Call(NormalName(name), [name](Store &s) { return s.FindAccount(name); });
        account = co_await std::move(lookup);
    }
    Context c2{again, Route{}, {}, {}, {}, {}, {}};
    Resume(c2, old_id);
    if (!account) {
        log_("web: sign-in refused for " + LogText(name) + " from " + again.address + ": " +
             Describe(Refusal::wrong_password).log);
        co_return Refused(c2, WebForm::sign_in, Refusal::wrong_password, next, name);
    }
    // The password was right for the account as it was before the check: a
    // password changed, a suspension or a removal meanwhile wins.
    if (!SignOnGate::StillTheAccount(generation, account)) {
        log_("web: sign-in refused for " + account->name + " from " + again.address + ": " +
             Describe(Refusal::account_changed).log);
        co_return Refused(c2, WebForm::sign_in, Refusal::account_changed, next, name);
    }
    // Told only to whoever knows the password, as on the sign-on port.
    if (account->suspended) {
        log_("web: sign-in refused for " + account->name + " from " + again.address + ": " +
             Describe(Refusal::suspended).log);
        co_return Refused(c2, WebForm::sign_in, Refusal::suspended, next, name);
    }
    // Null means that no session could be had, and the form is shown again with 503. There is no
    // await between this line and the last use of the pointer, so the session cannot be ended by
    // other work in between.
    const WebSession *s = sessions_.SignIn(old_id, account->name, again.secure);
    if (!s)
        co_return SignInForm(c2, 503, next, name, kBusy);
    SetSessionCookie(c2, *s);
    // Makes the session known beyond this node, so that the lookup in Serve can find it when the
    // member's next request arrives at another one.
    members_.Made(s->id, s->member, s->csrf, again.secure);
    log_("web: " + account->name + " signed in from " + again.address);
    Response r = Redirect(next);
    // Redirect knows nothing of the context. Without this line the session would exist but the
    // browser would not receive its id.
    r.cookies = std::move(c2.cookies);
    co_return r;
}

Response WebApp::SignUpsClosed(Context &c, int status) {
    return Page(c, status, "New Screen Name",
                MessageContent("This service makes no new screen names on its web site. Ask the people who run it "
                               "for an account."));
}

asio::awaitable<Outcome> WebApp::SignUp(Context &c) {
    // Show hides the form when sign-ups are closed, but a form loaded earlier can still be sent,
    // so the setting is tested here too.
    if (!signups_open_)
        co_return SignUpsClosed(c, 403);
    std::string next = NextOrHome(Field(c.form, "next"));
    std::string name = Field(c.form, "screen_name");
    std::string password = Field(c.form, "password");
    std::string confirm = Field(c.form, "confirm");
    const std::string &address = c.request.address;
    std::string shown = IsValidScreenName(name) ? name : std::string();
    // This only asks and takes nothing from the allowance. It stands before the store lookup, so
    // an address held off does not cause one.
    if (gate_.HeldOff(SignOnGate::Kind::sign_up, address)) {
        log_("web: sign-up from " + address + " held off");
        co_return Refused(c, WebForm::sign_up, Refusal::held_off, next, shown);
    }
    bool taken = IsBot(name);
    if (IsValidScreenName(name) && !taken) {
        // An early look, so that a taken name is reported before any hashing. It does not reserve
        // the name; AddAccount in SignedUp has the last word.
        auto lookup = store_.Call(NormalName(name), [name](Store &s) { return s.FindAccount(name).has_value(); });
        taken = co_await std::move(lookup);
    }
    // The first rule broken is the one reported. The name comes before the rest, and for a name
    // that breaks the rules the store was not asked, so taken says nothing about it.
    std::string error;
    if (!IsValidScreenName(name))
        error = "That screen name does not follow the rules below.";
    else if (taken)
        error = "The screen name " + name + " is taken. Please choose another.";
    else if (!IsValidPassword(password))
        error = "A password has 1 to 60 characters.";
    else if (password != confirm)
        error = "The two passwords differ. Type the same password twice.";
    Erase(confirm);
    if (!error.empty()) {
        gate_.Failed(address);  // counted on every node, like a wrong password
        log_("web: sign-up refused for " + LogText(name) + " from " + address);
        co_return SignUpForm(c, 200, next, shown, error);
    }
    // New accounts per address, across a cluster's nodes.
    auto begun = gate_.Begin(SignOnGate::Kind::sign_up, address);
    // Taken only after the form has passed its checks, so a mistyped password does not use up an
    // allowed account, though it was counted as a failure above.
    SignOnGate::Taken allowed = co_await std::move(begun);
    if (allowed.verdict == SignOnGate::Verdict::held_off)
        log_("web: sign-up from " + address + " held off");
    if (allowed.verdict != SignOnGate::Verdict::allowed)
        co_return Refused(c, WebForm::sign_up, RefusalOf(allowed.verdict), next, shown);
    // Settled at once, unlike in SignIn, where the ticket waits for the check. The allowance stays
    // used even if the job is turned away or the name is lost to someone else during the hashing.
    allowed.ticket.Finish(true);  // each new account uses one of the allowance

    PasswordJob job;
    job.kind = PasswordJob::Kind::hash;
    job.password = std::move(password);
    // Each new account uses one of the address's allowance, from its start.
    job.throttle = &gate_.Local(SignOnGate::Kind::sign_up);
    job.address = address;
    job.request = "POST /lite/signup";
    Request again{"POST", "/lite/signup", {}, {}, address, c.request.secure};
    std::string old_id = c.session_id;
    // The hash travels on to SignedUp; the verified flag has no meaning for this kind of job.
    // Neither callback handles a ticket, as it is already finished.
    job.finish = [this, name, next, again, old_id](const PasswordResult &result) {
        return SignedUp(name, next, again, old_id, result.hash);
    };
    job.refused = [this, name, next, again, old_id](PasswordChecks::Verdict verdict) {
        Context c2{again, Route{}, {}, {}, {}, {}, {}};
        Resume(c2, old_id);
        if (verdict == PasswordChecks::Verdict::held_off) {
            log_("web: sign-up from " + again.address + " held off");
            return Refused(c2, WebForm::sign_up, Refusal::held_off, next, name);
        }
        log_("web: sign-up from " + again.address + " turned away: " + Describe(Refusal::checks_waiting).log);
        return Refused(c2, WebForm::sign_up, Refusal::checks_waiting, next, name);
    };
    co_return job;
}

asio::awaitable<Response> WebApp::SignedUp(std::string name, std::string next, Request again, std::string old_id,
                                           std::string hash) {
    // Testing for the name and adding it happen in one step of the store. Of two sign-ups for one
    // name that both passed the early look, the second gets false here.
    auto add = store_.Call(NormalName(name), [name, hash](Store &s) {
        return s.AddAccount(name, hash) == Store::AddResult::added;
    });
    bool added = co_await std::move(add);
    Context c2{again, Route{}, {}, {}, {}, {}, {}};
    Resume(c2, old_id);
    if (!added) {
        // The name was taken while the password was hashed: a failure on
        // this node only.
        gate_.Local(SignOnGate::Kind::sign_on).Failed(again.address);
        log_("web: sign-up refused for " + LogText(name) + " from " + again.address);
        co_return SignUpForm(c2, 200, next, name, "The screen name " + name + " is taken. Please choose another.");
    }
    log_("web: account " + LogText(name) + " made from " + again.address);
    // The account already exists at this point. If no session can be had, the answer says so and
    // does not show the form again, which would only report the name as taken.
    const WebSession *s = sessions_.SignIn(old_id, name, again.secure);
    if (!s)
        co_return Page(c2, 503, "New Screen Name",
                       MessageContent("Your screen name " + name + " is made, but the site is busy. Sign in in a moment."));
    SetSessionCookie(c2, *s);
    members_.Made(s->id, s->member, s->csrf, again.secure);
    // Someone who came for no page in particular is led to the new member's own page: "/" becomes
    // MemberPath(name), while "/lite/mail" stays as it is.
    Response r = Redirect(next == "/" ? MemberPath(name) : next);
    r.cookies = std::move(c2.cookies);
    co_return r;
}

Response WebApp::SignOut(Context &c) {
    if (!c.member.empty())
        log_("web: " + c.member + " signed out");
    // Serve lets no form through without a session, so the id is not empty. A session made on
    // another node may be missing from sessions_, and the second call ends it for the whole
    // service.
    sessions_.End(c.session_id);
    members_.Ended(c.session_id);
    Response r = Redirect("/");
    // An empty value with Max-Age=0 makes the browser drop the cookie. It matches by name and
    // path, so both must be those used in SetSessionCookie.
    std::string cookie = std::string(SessionCookieName(c.request.secure)) +
                         "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
    if (c.request.secure)
        cookie += "; Secure";
    r.cookies.push_back(std::move(cookie));
    return r;
}

asio::awaitable<Response> WebApp::Mailbox(Context &c) {
    Fields query = ParseForm(c.route.query);
    std::optional<long long> asked = ParseId(Field(query, "page"));
    // Counted and read in one job, so that the page is one the counts agree with.
    auto read = store_.Call(NormalName(c.member), [member = c.member, asked](Store &s) {
        MailboxView view;
        view.total = s.MailCount(member);
        view.unread = s.UnreadCount(member);
        // Rounds up, and an empty mailbox still has one page. With 20 mails to a page, 41 mails
        // give (41 + 19) / 20 = 3, and 0 mails give 0, raised to 1.
        view.pages = std::max<std::size_t>(1, (static_cast<std::size_t>(view.total) + kMailboxPage - 1) / kMailboxPage);
        // A page past the end becomes the last one. This happens in normal use: deleting the one
        // mail on page 3 leads back to page 3, which is gone by then.
        if (asked)
            view.page = static_cast<std::size_t>(std::min<long long>(*asked, static_cast<long long>(view.pages)));
        view.mails = s.Mailbox(member, (view.page - 1) * kMailboxPage, kMailboxPage);
        return view;
    });
    MailboxView view = co_await std::move(read);
    view.csrf = c.csrf;
    // Both values come from the redirects after sending and deleting. They are part of the address
    // and can hold anything, so a name is repeated only if it is a valid screen name and a number
    // only after ParseId has read it.
    std::string sent = Field(query, "sent");
    std::string deleted = Field(query, "deleted");
    if (IsValidScreenName(sent))
        view.notice = "Your mail to " + sent + " is on its way.";
    else if (deleted == "0")
        view.notice = "There was no read mail to delete.";
    else if (auto n = ParseId(deleted))
        view.notice = *n == 1 ? std::string("1 mail deleted.") : std::to_string(*n) + " mails deleted.";
    co_return Page(c, 200, "Mailbox of " + c.member, MailboxContent(view));
}

asio::awaitable<Response> WebApp::DeleteMail(Context &c) {
    // The token test in Serve is passed by a visitor's session as well, and the sign-in step in
    // Show covers only GET and HEAD. The form leads on to the mailbox, as a deletion cannot be
    // repeated by following a link.
    if (c.member.empty())
        co_return SignInForm(c, 200, "/lite/mail", "", "Please sign in to read your mail.");
    auto remove = store_.Call(NormalName(c.member),
                         [member = c.member, id = c.route.id](Store &s) { return s.DeleteMail(member, id); });
    if (!co_await std::move(remove))
        co_return NotFound(c);
    // Told after the store has confirmed the removal; a mail that was not there ends in the 404
    // above and the hub hears nothing.
    hub_.MailRemoved(c.member);
    // Page 3 gives "/lite/mail?page=3&deleted=1", page 1 or none gives "/lite/mail?deleted=1".
    // Something follows the question mark in both cases.
    std::string target = "/lite/mail?";
    if (auto page = ParseId(Field(c.form, "page")); page && *page > 1)
        target += "page=" + std::to_string(*page) + "&";
    co_return Redirect(target + "deleted=1");
}

asio::awaitable<Response> WebApp::DeleteReadMail(Context &c) {
    if (c.member.empty())
        co_return SignInForm(c, 200, "/lite/mail", "", "Please sign in to read your mail.");
    auto remove = store_.Call(NormalName(c.member), [member = c.member](Store &s) { return s.DeleteReadMail(member); });
    int gone = co_await std::move(remove);
    // With nothing deleted the hub is left alone, and the redirect carries deleted=0, for which
    // Mailbox has its own sentence.
    if (gone > 0)
        hub_.MailRemoved(c.member);
    co_return Redirect("/lite/mail?deleted=" + std::to_string(gone));
}

asio::awaitable<Response> WebApp::WriteMail(Context &c) {
    if (c.member.empty())
        co_return SignInForm(c, 200, "/lite/mail/write", "", "Please sign in to write mail.");
    std::string to = Field(c.form, "to");
    std::string subject = Field(c.form, "subject");
    std::string body = Lines(Field(c.form, "body"));
    // Worked out before the store is asked, so that an unfit mail is not kept, but reported only
    // after any trouble with the recipient.
    std::string unfit;  // what is wrong with the mail itself, whoever it is for
    if (subject.size() > kSubjectMax)
        unfit = "The subject is too long: at most " + std::to_string(kSubjectMax) + " characters.";
    else if (body.size() > kBodyMax)
        unfit = "The message is too long: at most " + std::to_string(kBodyMax) + " characters.";
    else if (subject.empty() && body.empty())
        unfit = "The mail is empty. Write a subject or a message.";

    // The recipient looked up and the mail kept in one job, in the order of
    // the recipient's mailbox.
    struct Delivery {
        std::string recipient;  // as registered; empty: no such member
        bool kept = false;      // false with a recipient: their mailbox is full, or the mail was not for them
    } delivery;
    // A name that breaks the rules cannot be a member's, so the store is spared. The delivery
    // stays empty and is answered below like an unknown name.
    if (IsValidScreenName(to)) {
        auto send = store_.Call(NormalName(to), [to, from = c.member, subject, body, fit = unfit.empty(),
                                            cap = mailbox_max_](Store &s) {
            Delivery d;
            std::optional<Account> account = s.FindAccount(to);
            if (!account)
                return d;
            // Set even when the mail is then not kept, so that the code after the job can tell an
            // unknown name from a mail that was turned down.
            d.recipient = account->name;
            if (fit && !IsBot(d.recipient))
                d.kept = s.AddMail(d.recipient, from, subject, body, cap).has_value();
            return d;
        });
        delivery = co_await std::move(send);
    }
    const std::string &recipient = delivery.recipient;
    // The order matters: kept is false for an unknown name, for the bot and for an unfit mail as
    // well, so a full mailbox may be blamed only once these are ruled out. On any error the form
    // returns with the text already typed.
    std::string error;
    if (recipient.empty())
        error = to.empty() ? "Whom is the mail for? Give a screen name." : "There is no member named " + to + ".";
    else if (IsBot(recipient))
        error = "WittyCompass reads instant messages only: send it one from the desktop program.";
    else if (!unfit.empty())
        error = unfit;
    else if (!delivery.kept) {
        log_("web: mail from " + c.member + " to " + recipient + " refused: the mailbox is full");
        error = recipient + "'s mailbox is full. Your mail was not sent; try again when some of it is read.";
    }
    if (!error.empty())
        co_return Page(c, 200, "Write Mail", WriteContent(c.csrf, to, subject, body, error));

    // Announced after the mail is in the store, and under the name as registered, not as the
    // sender typed it.
    hub_.MailArrived(recipient);
    log_("web: mail from " + c.member + " to " + recipient);
    co_return Redirect("/lite/mail?sent=" + PercentEncode(recipient));
}

asio::awaitable<Response> WebApp::EditProfile(Context &c) {
    if (!IsValidScreenName(c.route.name))
        co_return NotFound(c);
    std::string profile = Lines(Field(c.form, "profile"));
    // Found and saved in one job; saved only when it is the member's own
    // page, and fits.
    bool own = !c.member.empty() && NormalName(c.member) == NormalName(c.route.name);
    // Measured after the CRs are gone, on the text that would be saved.
    bool fits = profile.size() <= kProfileMax;
    // The job runs even when nothing may be saved, because the account decides between the
    // answers: none gives 404, someone else's page 403, and a text that is too long brings back
    // the editor.
    auto save = store_.Call(NormalName(c.route.name), [name = c.route.name, profile, save = own && fits](Store &s) {
        std::optional<Account> account = s.FindAccount(name);
        if (account && save)
            s.SetProfile(account->name, profile);
        return account;
    });
    std::optional<Account> account = co_await std::move(save);
    if (!account)
        co_return NotFound(c);
    if (!own)
        co_return Forbidden(c);
    if (!fits) {
        // Filled with the text just sent, not the stored profile, so the member can shorten it
        // without typing it again. The stored profile is unchanged.
        MemberView view{account->name, profile, account->created, co_await IsOnline(account->name), true, c.csrf,
                        ""};
        co_return Page(c, 200, account->name + "'s Hometown",
                       "<div class=\"error\">Your page is too long: at most " + std::to_string(kProfileMax) +
                           " characters.</div>\n" + MemberContent(view));
    }
    // The redirect leads to Member, where saved=1 brings up the notice for the page's owner.
    co_return Redirect(MemberPath(account->name) + "?saved=1");
}

}  // namespace bwl::web
