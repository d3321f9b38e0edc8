// What the web site does with a request, without sockets: sessions, forms and
// their tokens, and the pages over the store and presence. Runs on the
// network thread, which never waits for the database: every read and write
// is a job for the store's threads, awaited. Checking or hashing a password
// is too slow for that thread too, so those requests come back as a
// PasswordJob, which Check runs through the service's queue of password
// checks and answers on the network thread again. A store failure answers
// 503 and is logged once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/hub.h"
#include "base/log_text.h"
#include "core/other_nodes.h"
#include "core/password_checks.h"
#include "core/sign_on_gate.h"
#include "core/sign_on_refusals.h"
#include "core/throttle.h"
#include "store/store_workers.h"
#include "web/web_sessions.h"

namespace bwl::web {

struct Request {
    std::string method;   // "GET", "HEAD", "POST", ...
    std::string target;   // as sent: path and query
    std::string cookie;   // the Cookie header
    std::string body;     // a form, application/x-www-form-urlencoded
    std::string address;  // the client's address, for the throttle and the log
    bool secure = false;  // came over HTTPS
};

struct Response {
    int status = 200;
    std::string location;              // 303
    std::vector<std::string> cookies;  // Set-Cookie values
    std::string allow;                 // 405
    std::string body;                  // HTML unless content_type says otherwise
    std::string content_type = "text/html; charset=windows-1252";
    bool cacheable = false;            // pages are never kept; the logo may be
};

struct PasswordResult {
    bool verified = false;  // verify: the password matched
    std::string hash;       // hash: the new hash
};

struct PasswordJob {
    enum class Kind { verify, hash };
    Kind kind = Kind::verify;
    std::string hash;      // verify: the stored hash; empty: an unknown name, checked against a hash nobody knows
    std::string password;  // erased once used
    // Whose per-address count the check uses: sign-on failures for a sign-in
    // (a wrong password counts), new accounts for a sign-up (each one counts).
    Throttle *throttle = nullptr;
    std::string address;
    std::string request;  // "POST /lite/signin", for the log
    // The check ran: what is left, the store's part included, is awaited.
    std::function<boost::asio::awaitable<Response>(const PasswordResult &)> finish;
    std::function<Response(PasswordChecks::Verdict)> refused;  // it did not: held off, or the queue was full
};

// Off the network thread. Throws what HashPassword throws.
PasswordResult RunPasswordJob(PasswordJob &job);
// Whether the job's outcome counts against its address.
bool CountsAgainst(const PasswordJob &job, const PasswordResult &result);

using Outcome = std::variant<Response, PasswordJob>;

// The session cookie's name: a cookie made over HTTPS has a name of its own,
// so that a page over HTTP can never overwrite it (and browsers refuse to let
// HTTP overwrite a Secure cookie of the same name).
std::string_view SessionCookieName(bool secure);

class WebApp {
public:
    static constexpr std::size_t kSubjectMax = 200;
    static constexpr std::size_t kBodyMax = 8000;
    static constexpr std::size_t kProfileMax = 2000;
    static constexpr std::size_t kHometownPage = 200;
    static constexpr std::size_t kMailboxPage = 50;
    static constexpr std::size_t kMailboxMax = HubOptions{}.mailbox_max;  // mail written on the site to a fuller mailbox is refused

    // Sign-ins and sign-ups pass `gate`; a member's session is made known
    // to the service through `members` (on one node, this app's table is
    // all there is; in a cluster every node sees it).
    WebApp(StoreWorkers &store, Hub &hub, SignOnGate &gate, MemberWebSessions &members, OnlineElsewhere &online,
           Logger log, std::string host, std::size_t mailbox_max = kMailboxMax);

    // Called and resumed on the network thread; `request` must outlive the
    // awaiting (the listener's request does).
    boost::asio::awaitable<Outcome> Handle(const Request &request);
    // Runs a PasswordJob from Handle through `checks` and answers; called and
    // resumed on the network thread.
    boost::asio::awaitable<Response> Check(PasswordChecks &checks, PasswordJob job);
    // A closed service makes no accounts on the site: its sign-up page says so.
    void SetSignupsOpen(bool open) { signups_open_ = open; }
    // Signs a member out of every browser at once (account removed, password changed).
    void EndMember(std::string_view name);
    WebSessions &Sessions() { return sessions_; }

private:
    struct Context;
    boost::asio::awaitable<Outcome> Serve(const Request &request);
    Response StoreFailed(std::string_view request, std::string_view address, const StoreError &e);
    boost::asio::awaitable<Response> Show(Context &c);
    // The people page lists at most so many names.
    static constexpr std::size_t kPeoplePage = 500;
    boost::asio::awaitable<std::size_t> OnlineCount();
    boost::asio::awaitable<std::vector<std::string>> OnlineNames(std::size_t most);
    boost::asio::awaitable<bool> IsOnline(const std::string &name);
    boost::asio::awaitable<Outcome> Post(Context &c);

    Response Page(Context &c, int status, std::string_view heading, std::string_view content);
    Response SignInForm(Context &c, int status, std::string_view next, std::string_view name, std::string_view error);
    Response SignUpForm(Context &c, int status, std::string_view next, std::string_view name, std::string_view error);
    Response Redirect(std::string_view location);
    Response NotFound(Context &c);
    Response Forbidden(Context &c);
    void EnsureSession(Context &c);
    void SetSessionCookie(Context &c, const WebSession &s);
    void Resume(Context &c, const std::string &session_id);
    // The sign-in or sign-up form again, with the refusal's status and message.
    Response Refused(Context &c, WebForm form, Refusal refusal, std::string_view next, std::string_view name);

    // A sign-in or sign-up form, and its end once the password is checked:
    // `again` is the form's request without its body, `old_id` its session.
    boost::asio::awaitable<Outcome> SignIn(Context &c);
    boost::asio::awaitable<Response> SignedIn(std::string name, std::string next, Request again, std::string old_id,
                                              bool verified, std::int64_t generation);
    boost::asio::awaitable<Outcome> SignUp(Context &c);
    boost::asio::awaitable<Response> SignedUp(std::string name, std::string next, Request again, std::string old_id,
                                              std::string hash);
    Response SignUpsClosed(Context &c, int status);
    Response SignOut(Context &c);
    boost::asio::awaitable<Response> Mailbox(Context &c);
    boost::asio::awaitable<Response> ReadMail(Context &c);
    boost::asio::awaitable<Response> Hometown(Context &c);
    boost::asio::awaitable<Response> Member(Context &c);
    boost::asio::awaitable<Response> DeleteMail(Context &c);
    boost::asio::awaitable<Response> DeleteReadMail(Context &c);
    boost::asio::awaitable<Response> WriteMail(Context &c);
    boost::asio::awaitable<Response> EditProfile(Context &c);

    StoreWorkers &store_;
    Hub &hub_;
    SignOnGate &gate_;
    MemberWebSessions &members_;
    OnlineElsewhere &online_;
    bool signups_open_ = true;
    Logger log_;
    std::string host_;
    std::size_t mailbox_max_;
    WebSessions sessions_;
};

}  // namespace bwl::web
