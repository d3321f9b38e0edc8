// The web site's requests end to end without sockets: a real store in a
// temporary file behind the store's threads, the real hub with a signed-on
// peer, and the sign-in work run the way the listener runs it, through a real
// queue of password checks. The test reads and writes the same file through
// a store of its own, while no request is under way.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <exception>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hub.h"
#include "core/password_checks.h"
#include "core/other_nodes.h"
#include "core/passwords.h"
#include "core/sign_on_gate.h"
#include "store/store_sqlite.h"
#include "store/store_workers.h"
#include "core/throttle.h"
#include "web/web_app.h"

using namespace bwl;
using namespace bwl::web;

namespace {

struct RecordingPeer : Peer {
    std::vector<OutFrame> frames;
    bool Deliver(OutFrame frame) override {
        frames.push_back(std::move(frame));
        return true;
    }
    void End(EndReason) override {}
    // Family and subtype are the first two big-endian 16-bit numbers of a channel-2 payload: the
    // bytes 00 18 00 07 are family 0x0018, subtype 0x0007. The size is tested before the bytes are
    // read, so a shorter payload is passed over.
    bool HasSnac(std::uint16_t family, std::uint16_t subtype) const {
        for (const OutFrame &f : frames)
            if (f.channel == 2 && f.payload.size() >= 4 && (f.payload[0] << 8 | f.payload[1]) == family &&
                (f.payload[2] << 8 | f.payload[3]) == subtype)
                return true;
        return false;
    }
};

// A database that cannot be reached at all: every call fails as a lost
// connection does.
class UnreachableStore final : public Store {
public:
    AddResult AddAccount(std::string_view, std::string_view) override { Down(); }
    std::optional<Account> FindAccount(std::string_view) override { Down(); }
    bool SetPasswordHash(std::string_view, std::string_view) override { Down(); }
    bool SetSuspended(std::string_view, bool) override { Down(); }
    bool RemoveAccount(std::string_view) override { Down(); }
    std::vector<Account> Accounts() override { Down(); }
    bool SetProfile(std::string_view, std::string_view) override { Down(); }
    std::vector<std::string> Buddies(std::string_view) override { Down(); }
    BuddyResult AddBuddy(std::string_view, std::string_view) override { Down(); }
    std::optional<std::int64_t> AddMail(std::string_view, std::string_view, std::string_view, std::string_view,
                                        std::size_t) override { Down(); }
    std::vector<Mail> Mailbox(std::string_view, std::size_t, std::size_t) override { Down(); }
    std::optional<Mail> FindMail(std::string_view, std::int64_t) override { Down(); }
    void MarkRead(std::string_view, std::int64_t) override { Down(); }
    int UnreadCount(std::string_view) override { Down(); }
    int MailCount(std::string_view) override { Down(); }
    bool DeleteMail(std::string_view, std::int64_t) override { Down(); }
    int DeleteReadMail(std::string_view) override { Down(); }
    std::optional<std::string> Setting(std::string_view) override { Down(); }
    void SetSetting(std::string_view, std::string_view) override { Down(); }
    std::vector<std::pair<std::string, std::string>> Settings() override { Down(); }
    AddResult PutAccount(const Account &) override { Down(); }
    std::optional<std::int64_t> PutMail(std::string_view, const Mail &) override { Down(); }
    bool ClaimForService() override { Down(); }

private:
    // Marked noreturn because the overrides that promise a value have no return statement; control
    // must not come back to them.
    [[noreturn]] static void Down() { throw StoreUnreachable("connection refused"); }
    void Begin() override { Down(); }
    void Commit() override { Down(); }
    // Does nothing, unlike its neighbours: an exception leaving a noexcept function would end the
    // whole test program.
    void Rollback() noexcept override {}
};

// The value of the first hidden field `name` in a page.
std::string HiddenValue(const std::string &body, const std::string &name) {
    // Relies on the page writing `name` directly before `value` with one space between. The result
    // is the raw attribute text with entities left as they are, and it is empty both for a missing
    // field and for an empty one.
    std::string marker = "name=\"" + name + "\" value=\"";
    std::size_t at = body.find(marker);
    if (at == std::string::npos)
        return {};
    at += marker.size();
    return body.substr(at, body.find('"', at) - at);
}

// "bwl_session=ID" of a Set-Cookie value.
std::string CookiePair(const std::string &set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

std::string Encode(const std::string &s) {
    std::string out;
    const char *hex = "0123456789ABCDEF";
    // Read as unsigned char, so a byte from 0x80 up cannot become a negative index into `hex`. A
    // carriage return, 13, has the halves 0 and 13 and comes out as %0D; a space becomes %20, not
    // a plus sign.
    for (unsigned char c : s) {
        if (isalnum(c))
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Builds a form body in the order given: {"to", "a b"} and {"body", "x"} give to=a%20b&body=x.
// Names and values are both encoded, so an ampersand inside a value cannot split it.
std::string Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
    std::string out;
    for (const auto &[k, v] : fields)
        out += (out.empty() ? "" : "&") + Encode(k) + "=" + Encode(v);
    return out;
}

class WebAppTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared below, not in the order of this list.
    // That is why others_ and gate_, which have their own initialisers, are ready when app_ takes
    // references from them.
    WebAppTest()
        : dir_(MakeDir()), store_(dir_ / "service.db"),
          workers_(io_.get_executor(), StoresOn(dir_ / "service.db"), [this](std::string_view line) { log_.emplace_back(line); }),
          hub_(workers_, [](std::chrono::milliseconds, std::function<void()>) {}, [](std::string_view) {}),
          app_(workers_, hub_, gate_, others_->Get().web_sessions, others_->Get().online,
               [this](std::string_view line) { log_.emplace_back(line); }, "localhost", kMailboxMax),
          checks_(io_.get_executor(), pool_, 2) {
        // Written through the test's own connection before any request. Two members can sign in;
        // WittyCompass gets a bare "!" where the others have a password hash, and serves as a name
        // that is taken and a recipient that mail is refused to.
        store_.AddAccount("Sunny Harbor", HashPassword("harbor pw"));
        store_.AddAccount("Maple Rider", HashPassword("maple pw"));
        store_.AddAccount("WittyCompass", "!");
    }
    // The body runs before the members are destroyed, so the files are unlinked while connections
    // to them are still open, which POSIX permits.
    ~WebAppTest() override { std::filesystem::remove_all(dir_); }

    // Static because it runs inside the constructor's initialiser list, before the object is
    // complete. mkdtemp overwrites the X's in place, so it needs a writable string rather than a
    // literal.
    static std::filesystem::path MakeDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "bwl-web-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp");
        return tmpl;
    }
    // One store means one worker thread here. The vector is filled with push_back because an
    // initialiser list would have to copy the unique_ptr, which can only be moved.
    static std::vector<std::unique_ptr<Store>> StoresOn(const std::filesystem::path &file) {
        std::vector<std::unique_ptr<Store>> stores;
        stores.push_back(std::make_unique<SqliteStore>(file));
        return stores;
    }

    // Until every request under way is answered: the store's threads keep
    // the io_context busy while they have a job of its.
    void Run() {
        // Once run has returned for lack of work the context counts as stopped, and another run
        // would return at once. The restart is what lets a test send one request after another.
        io_.restart();
        io_.run();
    }
    // A request as the listener serves it: handled, then its password
    // checked if it needs one.
    boost::asio::awaitable<Response> Serve(WebApp &app, const Request &request, PasswordChecks &checks) {
        // `request` is a reference that lives on across the suspensions below. That holds because
        // SendAll keeps its vector of requests in place until Run has returned.
        auto handling = app.Handle(request);
        Outcome outcome = co_await std::move(handling);
        // Handle stops short of the expensive hashing and hands back a job instead. The job is
        // moved into Check, so it can be carried out once; any other outcome is already the
        // response.
        if (auto *job = std::get_if<PasswordJob>(&outcome)) {
            auto check = app.Check(checks, std::move(*job));
            co_return co_await std::move(check);
        }
        co_return std::get<Response>(std::move(outcome));
    }
    // Requests through the app as the listener sends them, all at once;
    // password work goes through the queue of checks to the pool.
    std::vector<Response> SendAll(std::vector<Request> requests, PasswordChecks *checks = nullptr,
                                  WebApp *app = nullptr) {
        // A deque, because every handler keeps a reference to its own answer while more are
        // appended. A vector would move the earlier answers when it grows and leave those
        // references dangling.
        std::deque<Response> answers;
        for (Request &r : requests) {
            // Requests that name no address share this one, and with it one count of failures in
            // the throttle. Tests that provoke failures therefore pass addresses of their own.
            if (r.address.empty())
                r.address = "192.0.2.10";
            Response &answer = answers.emplace_back();
            // Spawned from outside the context, the coroutines are just queued here; they start in
            // Run, when the whole batch is in place. This is what makes the requests of a burst
            // overlap.
            boost::asio::co_spawn(io_, Serve(app ? *app : app_, r, checks ? *checks : checks_),
                                  [&answer](std::exception_ptr e, Response response) {
                                      // Rethrown from the handler, the exception leaves io_.run()
                                      // and fails the test, instead of passing for an empty
                                      // response.
                                      if (e)
                                          std::rethrow_exception(e);
                                      answer = std::move(response);
                                  });
        }
        Run();
        // In the order of the requests, whichever finished first, so callers can match answers to
        // requests by index.
        return {answers.begin(), answers.end()};
    }
    // Handle alone: a password job is left to the test.
    Outcome Handled(const Request &request) {
        // Optional, so that a handler that was not called shows: value() below then throws rather
        // than returning a default outcome.
        std::optional<Outcome> outcome;
        boost::asio::co_spawn(io_, app_.Handle(request), [&outcome](std::exception_ptr e, Outcome o) {
            if (e)
                std::rethrow_exception(e);
            outcome = std::move(o);
        });
        Run();
        return std::move(outcome).value();
    }
    // The second half of a sign-in, for a job that Handled returned. Whatever a test does to the
    // store between the two calls happens, as far as the app can tell, while the password is being
    // checked.
    Response Checked(PasswordJob job) {
        std::optional<Response> answer;
        boost::asio::co_spawn(io_, app_.Check(checks_, std::move(job)), [&answer](std::exception_ptr e, Response r) {
            if (e)
                std::rethrow_exception(e);
            answer = std::move(r);
        });
        Run();
        return std::move(answer).value();
    }
    Response Send(Request r) { return SendAll({std::move(r)}).at(0); }
    // The braces fill the request in the order method, target, cookie, body, address, secure. The
    // address stays empty here, so SendAll puts in the shared one.
    Response Get(const std::string &target, const std::string &cookie = "", bool secure = false) {
        return Send(Request{"GET", target, cookie, "", "", secure});
    }
    Response Post(const std::string &target, const std::string &cookie, const std::string &body,
                  const std::string &address = "") {
        return Send(Request{"POST", target, cookie, body, address, false});
    }
    // `n` sign-ins of one visitor at once; the last with `last_password`.
    std::vector<Response> SignInBurst(int n, const std::string &address, const std::string &password,
                                      const std::string &last_password) {
        // The visit is made once, before the burst, and its cookie and token go into every
        // request, so the requests differ in nothing but the last password.
        Visitor v = StartVisit();
        std::vector<Request> burst;
        // With n = 25, the requests 0 to 23 carry `password` and number 24 carries
        // `last_password`; passing the same string twice gives a uniform burst.
        for (int i = 0; i < n; ++i)
            burst.push_back(Request{"POST", "/lite/signin", v.cookie,
                                    Form({{"csrf", v.csrf}, {"screen_name", "Sunny Harbor"},
                                          {"password", i + 1 < n ? password : last_password}}),
                                    address, false});
        return SendAll(std::move(burst));
    }
    // Counts lines, not occurrences, and matches part of a line. A count of 0 for "signed in"
    // therefore rules out a sign-in by any member since the log was last cleared.
    int Logged(const std::string &part) const {
        return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const std::string &line) {
            return line.find(part) != std::string::npos;
        }));
    }

    // A session as a browser holds it. The two belong together: a form posted with this cookie and
    // another session's token is refused.
    struct Visitor {
        std::string cookie;
        std::string csrf;
    };
    // The page must hold a form, since pages without one start no session and give no cookie. The
    // empty check on the cookies keeps a failed expectation from becoming an out-of-range read.
    Visitor StartVisit(const std::string &page = "/lite/signin") {
        Response r = Get(page);
        EXPECT_EQ(r.cookies.size(), 1u);
        return {r.cookies.empty() ? "" : CookiePair(r.cookies[0]), HiddenValue(r.body, "csrf")};
    }
    // Signs in; returns the member's cookie and token.
    Visitor SignIn(const std::string &name, const std::string &password) {
        // Signing in replaces the session, so the visitor's token is of no use afterwards. The
        // redirect carries no form, and the member's token is read from the home page, fetched
        // with the new cookie.
        Visitor v = StartVisit();
        Response r = Post("/lite/signin", v.cookie, Form({{"csrf", v.csrf}, {"screen_name", name}, {"password", password}}));
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.cookies.size(), 1u);
        Visitor m{r.cookies.empty() ? "" : CookiePair(r.cookies[0]), ""};
        m.csrf = HiddenValue(Get("/", m.cookie).body, "csrf");
        return m;
    }

    // Given to app_, which applies it to mail written on the site. The test's own AddMail calls
    // pass no limit, so they can fill a mailbox to this number or beyond it.
    static constexpr std::size_t kMailboxMax = 60;

    // Declared first and so destroyed last, after the workers, the app and the checks that were
    // given its executor.
    boost::asio::io_context io_;
    std::filesystem::path dir_;
    SqliteStore store_;  // the test's own connection
    // Shared by the loggers of the workers and of the app, so a test sees the lines of both in one
    // list. It is declared above them because they write to it through `this`.
    std::vector<std::string> log_;
    StoreWorkers workers_;
    Hub hub_;
    // The same object that gate_ works with, so a test can ask it directly whether an address is
    // held off after a series of requests.
    Throttle throttle_;
    // The node is alone in most tests: nobody is online elsewhere. gate_ and app_ hold on to parts
    // of this set, so it has to stand above both.
    std::unique_ptr<OtherNodesSet> others_ = OnThisNodeOnly();
    SignOnGate gate_{throttle_, others_->Get().tries};
    WebApp app_;
    // Hashing runs on these threads, away from the thread that runs io_. checks_ is declared after
    // the pool and so is gone before it.
    boost::asio::thread_pool pool_{2};
    PasswordChecks checks_;
};

// A visitor gets the form in place of the page, with status 200 and no redirect. The page asked
// for travels in the hidden `next` field, which sign-in later uses to lead on to it.
TEST_F(WebAppTest, VisitorsGetTheSignInFormOnMailPagesWithThePageAskedFor) {
    std::int64_t id = *store_.AddMail("Sunny Harbor", "Maple Rider", "hello", "text");
    for (std::string target : {std::string("/lite/mail"), "/lite/mail/" + std::to_string(id), std::string("/lite/mail/write")}) {
        Response r = Get(target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_NE(r.body.find("action=\"/lite/signin\""), std::string::npos) << target;
        EXPECT_EQ(HiddenValue(r.body, "next"), target);
        EXPECT_EQ(HiddenValue(r.body, "csrf").size(), 64u);
        // The mail exists, and its subject must not show through to someone who is not signed in.
        EXPECT_EQ(r.body.find("hello"), std::string::npos) << target;
        ASSERT_EQ(r.cookies.size(), 1u);
        // rfind with a start of 0 can match at the beginning alone, so this is a test for a
        // prefix.
        EXPECT_EQ(r.cookies[0].rfind("bwl_session=", 0), 0u) << r.cookies[0];
        EXPECT_NE(r.cookies[0].find("; HttpOnly"), std::string::npos);
        EXPECT_NE(r.cookies[0].find("; SameSite=Lax"), std::string::npos);
        EXPECT_NE(r.cookies[0].find("; Max-Age="), std::string::npos);
        EXPECT_EQ(r.cookies[0].find("Secure"), std::string::npos);
    }
    // The same page over a secure connection: the cookie changes its name as well as gaining the
    // attribute, since browsers accept the __Secure- prefix only on cookies marked Secure.
    Response secure = Get("/lite/mail", "", true);
    ASSERT_EQ(secure.cookies.size(), 1u);
    EXPECT_EQ(secure.cookies[0].rfind("__Secure-bwl_session=", 0), 0u);
    EXPECT_NE(secure.cookies[0].find("; Secure"), std::string::npos);
    // Pages without a form make no session.
    EXPECT_TRUE(Get("/").cookies.empty());
    EXPECT_TRUE(Get("/lite/people").cookies.empty());
}

TEST_F(WebAppTest, EveryFormWithoutItsTokenIsRefused) {
    std::int64_t kept = *store_.AddMail("Sunny Harbor", "Maple Rider", "keep me", "b");
    // Marked read on purpose. Posting to /lite/mail deletes read mail, so if a form without its
    // token got through, this mail would be gone and the check at the end would show it.
    store_.MarkRead("Sunny Harbor", kept);
    Visitor member = SignIn("Sunny Harbor", "harbor pw");
    Visitor other = SignIn("Maple Rider", "maple pw");
    // Within this test the name hides the Form function above, so the bodies are written out
    // encoded by hand. The fields are good ones: apart from the token, nothing in them should
    // cause a refusal.
    struct Form {
        std::string target, fields;
    } forms[] = {
        {"/lite/signin", "screen_name=Maple+Rider&password=maple+pw"},
        {"/lite/signup", "screen_name=Fresh+Face&password=x&confirm=x"},
        {"/lite/signout", ""},
        {"/lite/mail", ""},
        {"/lite/mail/" + std::to_string(kept), ""},
        {"/lite/mail/write", "to=Maple+Rider&subject=s&body=b"},
        {"/hometown/Sunny%20Harbor", "profile=changed"},
    };
    // The token text is put after the fields, hence the leading ampersand. The last two are the
    // telling ones: a real token of somebody else's session, and the right token with 63 of its 64
    // characters.
    struct Attempt {
        const char *what;
        std::string cookie, token;
    } attempts[] = {
        {"no session, no token", "", ""},
        {"no session, a token", "", "&csrf=" + member.csrf},
        {"no token", member.cookie, ""},
        {"empty token", member.cookie, "&csrf="},
        {"another session's token", member.cookie, "&csrf=" + other.csrf},
        {"a token cut short", member.cookie, "&csrf=" + member.csrf.substr(0, 63)},
    };
    // Seven forms times six attempts: 42 posts, each expected to be refused with 403 and to lead
    // nowhere.
    for (const Form &f : forms) {
        for (const Attempt &a : attempts) {
            Response r = Post(f.target, a.cookie, f.fields + a.token);
            EXPECT_EQ(r.status, 403) << f.target << ": " << a.what;
            EXPECT_TRUE(r.location.empty());
        }
    }
    // The status alone would not prove that nothing happened, so the store is asked about the
    // mail, the deletion, the profile and the new account that the forms tried for.
    EXPECT_TRUE(store_.Mailbox("Maple Rider").empty());
    EXPECT_TRUE(store_.FindMail("Sunny Harbor", kept));
    EXPECT_EQ(store_.FindAccount("Sunny Harbor")->profile, "");
    EXPECT_FALSE(store_.FindAccount("Fresh Face"));
    // Still signed in: the refused sign-out did nothing.
    EXPECT_EQ(HiddenValue(Get("/", member.cookie).body, "csrf"), member.csrf);
}

TEST_F(WebAppTest, SignInReplacesTheSessionAndLeadsOnToThePageAskedFor) {
    std::int64_t id = *store_.AddMail("Sunny Harbor", "Maple Rider", "see you at five", "body");
    std::string target = "/lite/mail/" + std::to_string(id);
    Response form = Get(target);
    std::string visitor = CookiePair(form.cookies.at(0));
    // The token and the next page are taken from the form as served, the way a browser would send
    // them back. The screen name is typed without its space or capitals and still finds the
    // account.
    Response r = Post("/lite/signin", visitor,
                      Form({{"csrf", HiddenValue(form.body, "csrf")}, {"next", HiddenValue(form.body, "next")},
                            {"screen_name", "sunnyharbor"}, {"password", "harbor pw"}}));
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.location, target);
    ASSERT_EQ(r.cookies.size(), 1u);
    std::string member = CookiePair(r.cookies[0]);
    // The id changes at sign-in, so one that was known before never turns into a member's session.
    EXPECT_NE(member, visitor);
    Response page = Get(target, member);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("see you at five"), std::string::npos);
    // Shown in the registered form, though typed otherwise.
    EXPECT_NE(page.body.find("Signed in as"), std::string::npos);
    EXPECT_NE(page.body.find(">Sunny Harbor<"), std::string::npos);
    // The visitor's id is worth nothing now.
    EXPECT_NE(Get(target, visitor).body.find("action=\"/lite/signin\""), std::string::npos);
}

// The password was checked against the account as it was; a change that
// lands during the check wins, and the form may simply be sent again.
TEST_F(WebAppTest, AnAccountChangedDuringThePasswordCheckRefusesTheSignIn) {
    Visitor v = StartVisit();
    // Runs the request as far as the password job, which was made from the account as it is now.
    // The change of password below comes after that and before the check.
    Outcome outcome = Handled(Request{"POST", "/lite/signin", v.cookie,
                                      Form({{"csrf", v.csrf}, {"screen_name", "Sunny Harbor"}, {"password", "harbor pw"}}),
                                      "192.0.2.10", false});
    auto *job = std::get_if<PasswordJob>(&outcome);
    ASSERT_NE(job, nullptr);
    store_.SetPasswordHash("Sunny Harbor", HashPassword("new pw"));
    Response r = Checked(std::move(*job));
    // The old password was right for the account the job was made from, yet nobody is signed in.
    // The answer is a 503 and not the wrong-password page, and no sign-in is logged.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(Logged("sign-in refused for Sunny Harbor from 192.0.2.10: account changed during sign-on"), 1);
    EXPECT_EQ(Logged("signed in"), 0);
    // SignIn holds expectations of its own, so this line checks that the new password works and
    // that the refusal left nothing behind.
    SignIn("Sunny Harbor", "new pw");
}

TEST_F(WebAppTest, SignInGoesOnlyToLocalPaths) {
    // Ways to leave the site: a path that starts with two slashes names another host, a browser
    // reads a backslash there as a slash, and the others carry a scheme. The sign-in itself
    // succeeds; just the destination falls back to the home page.
    for (const char *next : {"//evil.example/", "https://evil.example/", "/\\evil.example", "javascript:alert(1)"}) {
        // A new visit for each value, because the sign-in of the round before used up its
        // visitor's session.
        Visitor v = StartVisit();
        Response r = Post("/lite/signin", v.cookie,
                          Form({{"csrf", v.csrf}, {"next", next}, {"screen_name", "Sunny Harbor"}, {"password", "harbor pw"}}));
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.location, "/") << next;
    }
    // The value decodes to //evil.example. It is already replaced when the form is built, not
    // merely when the form comes back.
    Response form = Get("/lite/signin?next=%2F%2Fevil.example");
    EXPECT_EQ(HiddenValue(form.body, "next"), "/");
}

TEST_F(WebAppTest, FailedSignInsAreThrottledPerAddressAndNeverLogThePassword) {
    Visitor v = StartVisit();
    // The names alternate between one that exists and one that does not, and both get the same
    // words, so the answer does not tell which names are registered. Both kinds count toward the
    // hold: with five tries, three are for the unknown name and two for the real one.
    for (int i = 0; i < Throttle::kFailures; ++i) {
        Response r = Post("/lite/signin", v.cookie,
                          Form({{"csrf", v.csrf}, {"screen_name", i % 2 ? "Sunny Harbor" : "No Such Name"},
                                {"password", "wrong secret"}}),
                          "198.51.100.7");
        EXPECT_EQ(r.status, 200);
        // A failed try gives no new cookie, and the visitor's session goes on: the same cookie and
        // token serve for the whole test.
        EXPECT_TRUE(r.cookies.empty());
        EXPECT_NE(r.body.find("Wrong screen name or password."), std::string::npos);
    }
    // Held off now, even with the right password.
    Response held = Post("/lite/signin", v.cookie,
                         Form({{"csrf", v.csrf}, {"screen_name", "Sunny Harbor"}, {"password", "harbor pw"}}),
                         "198.51.100.7");
    EXPECT_EQ(held.status, 429);
    EXPECT_TRUE(held.cookies.empty());
    EXPECT_TRUE(throttle_.Refused("198.51.100.7"));
    // Another address signs in as usual.
    Response other = Post("/lite/signin", v.cookie,
                          Form({{"csrf", v.csrf}, {"screen_name", "Sunny Harbor"}, {"password", "harbor pw"}}),
                          "198.51.100.8");
    EXPECT_EQ(other.status, 303);

    bool signed_in_logged = false;
    // Neither the wrong password nor the right one may appear in a log line. The same pass looks
    // for the line about the successful sign-in, so an empty log cannot make the test pass.
    for (const std::string &line : log_) {
        EXPECT_EQ(line.find("wrong secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("harbor pw"), std::string::npos) << line;
        signed_in_logged = signed_in_logged || line.find("Sunny Harbor signed in from 198.51.100.8") != std::string::npos;
    }
    EXPECT_TRUE(signed_in_logged);
}

TEST_F(WebAppTest, AMailIsShownToItsOwnerOnlyAndReadingMarksItRead) {
    std::int64_t id = *store_.AddMail("Sunny Harbor", "Maple Rider", "private", "for Sunny only");
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    Visitor maple = SignIn("Maple Rider", "maple pw");
    std::string target = "/lite/mail/" + std::to_string(id);

    // Another member's mail is answered as if it did not exist, with the same 404 as the unused
    // number below, so the status does not give away that the number is taken.
    Response theirs = Get(target, maple.cookie);
    EXPECT_EQ(theirs.status, 404);
    EXPECT_EQ(theirs.body.find("for Sunny only"), std::string::npos);
    // The refused view must not count as reading. Just the owner's own view further down turns the
    // flag.
    EXPECT_TRUE(store_.FindMail("Sunny Harbor", id)->unread);
    EXPECT_EQ(Get("/lite/mail/999999", sunny.cookie).status, 404);

    Response box = Get("/lite/mail", sunny.cookie);
    EXPECT_NE(box.body.find("NEW"), std::string::npos);
    EXPECT_NE(box.body.find("href=\"" + target + "\""), std::string::npos);
    Response mine = Get(target, sunny.cookie);
    EXPECT_EQ(mine.status, 200);
    EXPECT_NE(mine.body.find("for Sunny only"), std::string::npos);
    EXPECT_FALSE(store_.FindMail("Sunny Harbor", id)->unread);
    // The mark on the list follows the flag in the store: with this mail read, there is no unread
    // one left to mark.
    EXPECT_EQ(Get("/lite/mail", sunny.cookie).body.find("NEW"), std::string::npos);
}

TEST_F(WebAppTest, WrittenMailLandsAndASignedOnRecipientHearsAtOnce) {
    RecordingPeer peer;
    // Begin and then Ready make the member online for the hub. The frames collected so far belong
    // to signing on and are cleared, so that what is found later comes from the mail.
    hub_.Begin(peer, "Maple Rider", {});
    hub_.Ready(peer);
    peer.frames.clear();

    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    Response r = Post("/lite/mail/write", sunny.cookie,
                      Form({{"csrf", sunny.csrf}, {"to", "maple rider"}, {"subject", "Dinner"}, {"body", "At six?\r\nBring snacks."}}));
    ASSERT_EQ(r.status, 303) << r.body;
    // The recipient was typed in lower case; the redirect names the registered spelling, encoded.
    // The page it leads to takes the name in its confirmation from there.
    EXPECT_EQ(r.location, "/lite/mail?sent=Maple%20Rider");
    std::vector<Mail> box = store_.Mailbox("Maple Rider");
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].from, "Sunny Harbor");
    EXPECT_EQ(box[0].subject, "Dinner");
    // A browser sends line ends in a text field as CR LF; what is stored has bare line feeds.
    EXPECT_EQ(box[0].body, "At six?\nBring snacks.");
    EXPECT_TRUE(peer.HasSnac(0x0018, 0x0007));
    EXPECT_NE(Get(r.location, sunny.cookie).body.find("Your mail to Maple Rider is on its way."), std::string::npos);

    // Reading it tells the client nothing.
    peer.frames.clear();
    Visitor maple = SignIn("Maple Rider", "maple pw");
    EXPECT_EQ(Get("/lite/mail/" + std::to_string(box[0].id), maple.cookie).status, 200);
    EXPECT_TRUE(peer.frames.empty());
    // peer is a local and hub_ outlives it, so it has to leave before the test returns, or the hub
    // would keep a reference to a dead object.
    hub_.Leave(peer);
}

TEST_F(WebAppTest, MailThatCannotGoIsShownBackWithItsReason) {
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    // The reason is looked for in the page as it is written out, which is why the third case
    // expects its name with the brackets escaped. The lengths of 201 and 8001 are too long; the
    // last case has neither a subject nor a body.
    struct Case {
        std::string to, subject, body, reason;
    } cases[] = {
        {"", "s", "b", "Whom is the mail for?"},
        {"Nobody Here", "s", "b", "There is no member named Nobody Here."},
        {"<b>x", "s", "b", "There is no member named &lt;b&gt;x."},
        {"WittyCompass", "s", "b", "WittyCompass reads instant messages only"},
        {"Maple Rider", std::string(201, 's'), "b", "The subject is too long"},
        {"Maple Rider", "s", std::string(8001, 'b'), "The message is too long"},
        {"Maple Rider", "", "", "The mail is empty."},
    };
    for (const Case &c : cases) {
        Response r = Post("/lite/mail/write", sunny.cookie,
                          Form({{"csrf", sunny.csrf}, {"to", c.to}, {"subject", c.subject}, {"body", c.body}}));
        // The form comes back with status 200 and the reason in it; it is not an error page and
        // not a redirect.
        EXPECT_EQ(r.status, 200) << c.reason;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.reason;
    }
    EXPECT_TRUE(store_.Mailbox("Maple Rider").empty());
    EXPECT_TRUE(store_.Mailbox("WittyCompass").empty());
}

TEST_F(WebAppTest, HostileTextIsShownEscapedEverywhere) {
    // Holds all five characters that matter in HTML, in text that would be a script, an
    // attribute's end and an image handler. `escaped` is the one accepted spelling, with &#39; for
    // the apostrophe.
    const std::string hostile = "<script>alert('x')</script> \"q\" & <img src=x onerror=y>";
    const std::string escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &quot;q&quot; &amp; &lt;img src=x onerror=y&gt;";
    store_.AddMail("Sunny Harbor", "Maple Rider", hostile, hostile);
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    Response saved = Post("/hometown/Sunny%20Harbor", sunny.cookie, Form({{"csrf", sunny.csrf}, {"profile", hostile}}));
    ASSERT_EQ(saved.status, 303);
    // Stored exactly as typed. Escaping happens when a page is written, so text that reaches the
    // store by another way is covered as well.
    EXPECT_EQ(store_.FindAccount("Sunny Harbor")->profile, hostile);

    std::int64_t id = store_.Mailbox("Sunny Harbor").at(0).id;
    // The places where outside text is shown: a subject in the list, a mail, a profile seen by a
    // visitor and by its owner, a keyword and a prefilled subject. The keyword is sent unencoded
    // with its ampersand and still has to come back whole.
    std::vector<std::string> pages = {
        Get("/lite/mail", sunny.cookie).body,
        Get("/lite/mail/" + std::to_string(id), sunny.cookie).body,
        Get("/hometown/Sunny%20Harbor").body,
        Get("/hometown/Sunny%20Harbor", sunny.cookie).body,  // the edit form holds it too
        Get("/lite/keyword?kw=" + hostile).body,
        Get("/lite/mail/write?to=x&subject=" + Encode(hostile), sunny.cookie).body,
    };
    // The first two checks would also pass on a page that dropped the text, so the third demands
    // the escaped form.
    for (const std::string &body : pages) {
        EXPECT_EQ(body.find("<script>"), std::string::npos);
        EXPECT_EQ(body.find("<img src=x"), std::string::npos);
        EXPECT_NE(body.find(escaped), std::string::npos);
    }
}

TEST_F(WebAppTest, SignUpFollowsTheNameRulesAndSignsTheNewMemberIn) {
    // Three names break the rules, two are taken however they are spelled, and three passwords
    // fail by being empty, by having 61 characters or by differing from the repeat. One visit
    // serves them all, since a refused sign-up leaves the session as it was.
    struct Case {
        std::string name, password, confirm, reason;
    } refused[] = {
        {"ab", "pw", "pw", "does not follow the rules"},
        {"9lives", "pw", "pw", "does not follow the rules"},
        {"two  spaces", "pw", "pw", "does not follow the rules"},
        {"SUNNYHARBOR", "pw", "pw", "The screen name SUNNYHARBOR is taken."},
        {"witty compass", "pw", "pw", "is taken"},
        {"Fresh Face", "", "", "A password has 1 to 60 characters."},
        {"Fresh Face", std::string(61, 'p'), std::string(61, 'p'), "A password has 1 to 60 characters."},
        {"Fresh Face", "one", "two", "The two passwords differ."},
    };
    Visitor v = StartVisit("/lite/signup");
    int n = 0;
    for (const Case &c : refused) {
        // Each refusal counts against the address; use a fresh one per case.
        Response r = Post("/lite/signup", v.cookie,
                          Form({{"csrf", v.csrf}, {"screen_name", c.name}, {"password", c.password}, {"confirm", c.confirm}}),
                          "203.0.113." + std::to_string(++n));
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.name;
    }
    EXPECT_FALSE(store_.FindAccount("Fresh Face"));

    Response made = Post("/lite/signup", v.cookie,
                         Form({{"csrf", v.csrf}, {"screen_name", "Fresh Face"}, {"password", "new pw"}, {"confirm", "new pw"}}));
    ASSERT_EQ(made.status, 303) << made.body;
    EXPECT_EQ(made.location, "/hometown/Fresh%20Face");
    // Found without the space or the capitals, while the account keeps the name as it was typed.
    // What is stored is a hash that the password verifies against.
    std::optional<Account> account = store_.FindAccount("freshface");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->name, "Fresh Face");
    EXPECT_TRUE(VerifyPassword(account->password_hash, "new pw"));
    ASSERT_EQ(made.cookies.size(), 1u);
    // The cookie that came with the redirect already belongs to the new member; there is no
    // separate sign-in.
    EXPECT_NE(Get("/", CookiePair(made.cookies[0])).body.find(">Fresh Face<"), std::string::npos);
}

TEST_F(WebAppTest, AClosedServiceMakesNoAccounts) {
    // The visit is made while sign-ups are still open, so the cookie and the token of the later
    // post are good ones and the refusal is due to the closing.
    Visitor v = StartVisit("/lite/signup");
    app_.SetSignupsOpen(false);
    Response page = Get("/lite/signup", v.cookie);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("makes no new screen names"), std::string::npos);
    EXPECT_EQ(page.body.find("name=\"password\""), std::string::npos) << "no form";
    // A form kept from before the service closed changes nothing either.
    Response r = Post("/lite/signup", v.cookie,
                      Form({{"csrf", v.csrf}, {"screen_name", "Fresh Face"}, {"password", "pw"}, {"confirm", "pw"}}));
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(store_.FindAccount("Fresh Face"));
}

TEST_F(WebAppTest, SignOutEndsTheSession) {
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    Response r = Post("/lite/signout", sunny.cookie, "csrf=" + sunny.csrf);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.location, "/");
    ASSERT_EQ(r.cookies.size(), 1u);
    // An age of zero makes the browser drop its cookie. The request below sends the old one all
    // the same, to show that the session has ended on the server too.
    EXPECT_NE(r.cookies[0].find("Max-Age=0"), std::string::npos);
    Response after = Get("/lite/mail", sunny.cookie);
    EXPECT_NE(after.body.find("action=\"/lite/signin\""), std::string::npos);
    EXPECT_EQ(after.body.find("Signed in as"), std::string::npos);
}

TEST_F(WebAppTest, OnlyTheMemberEditsTheirPage) {
    Visitor maple = SignIn("Maple Rider", "maple pw");
    // The token is a valid one of the sender's own session, so this 403 is about whose page it is,
    // not about the form.
    EXPECT_EQ(Post("/hometown/Sunny%20Harbor", maple.cookie, Form({{"csrf", maple.csrf}, {"profile", "defaced"}})).status, 403);
    EXPECT_EQ(store_.FindAccount("Sunny Harbor")->profile, "");
    // The edit form is left out of other members' pages and shown on one's own.
    EXPECT_EQ(Get("/hometown/Sunny%20Harbor", maple.cookie).body.find("name=\"profile\""), std::string::npos);
    EXPECT_NE(Get("/hometown/Maple%20Rider", maple.cookie).body.find("name=\"profile\""), std::string::npos);
    // A profile of 2001 characters is too long: the answer is a page with status 200 in place of
    // the redirect that follows a saved one, and the stored profile stays empty.
    EXPECT_EQ(Post("/hometown/Maple%20Rider", maple.cookie, Form({{"csrf", maple.csrf}, {"profile", std::string(2001, 'p')}})).status, 200);
    EXPECT_EQ(store_.FindAccount("Maple Rider")->profile, "");
    EXPECT_EQ(Get("/hometown/No%20Such%20One").status, 404);
    EXPECT_EQ(Get("/hometown/%3Cscript%3E").status, 404);
}

TEST_F(WebAppTest, PagesKeywordsAndMethods) {
    RecordingPeer peer;
    hub_.Begin(peer, "Maple Rider", {});
    hub_.Ready(peer);
    Response people = Get("/lite/people");
    EXPECT_EQ(people.status, 200);
    // Of the three accounts, Maple Rider has a peer on the hub and WittyCompass is listed without
    // one. Sunny Harbor is registered but not online, and so is missing here while the member list
    // further down names all three.
    EXPECT_NE(people.body.find("href=\"/hometown/Maple%20Rider\""), std::string::npos);
    EXPECT_NE(people.body.find("href=\"/hometown/WittyCompass\""), std::string::npos);
    EXPECT_EQ(people.body.find("Sunny Harbor"), std::string::npos);
    hub_.Leave(peer);

    Response hometown = Get("/hometown");
    for (const char *name : {"Maple%20Rider", "Sunny%20Harbor", "WittyCompass"})
        EXPECT_NE(hometown.body.find(std::string("href=\"/hometown/") + name + "\""), std::string::npos) << name;

    // Keywords match without regard to case, but the text has to fit exactly: `mail` redirects,
    // while `mail` with a space after it ends on a page of its own with 200.
    struct Case {
        std::string target;
        int status;
        std::string location;
    } cases[] = {
        {"/lite/keyword?kw=mail", 303, "/lite/mail"},
        {"/lite/keyword?kw=PEOPLE", 303, "/lite/people"},
        {"/lite/keyword?kw=Lobby", 303, "/lite/people"},
        {"/lite/keyword?kw=chat", 303, "/lite/people"},
        {"/lite/keyword?kw=HomeTown", 303, "/hometown"},
        {"/lite/keyword?kw=mail ", 200, ""},
        {"/lite/keyword?kw=Welcome", 200, ""},
        {"/", 200, ""},
        {"/hometown/WittyCompass", 200, ""},
        {"/lite/signup", 200, ""},
        {"/lite/signout", 200, ""},
        {"/no/such/page", 404, ""},
    };
    for (const Case &c : cases) {
        Response r = Get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.location, c.location) << c.target;
    }
    Response logo = Get("/logo.bmp");
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.content_type, "image/bmp");
    // The two letters every BMP file starts with; together with the size check this tells an image
    // from an error page.
    EXPECT_EQ(logo.body.substr(0, 2), "BM");
    EXPECT_GT(logo.body.size(), 1000u);
    EXPECT_EQ(Get("/").content_type, "text/html; charset=windows-1252");
    EXPECT_NE(Get("/lite/keyword?kw=Tom & Jerry").body.find("&quot;Tom &amp; Jerry&quot;"), std::string::npos);

    // The order of the checks shows in the codes: a page that exists but does not take the method
    // gives 405, a path that does not exist gives 404 even for a POST, and a target that does not
    // start with a slash gives 400.
    EXPECT_EQ(Send(Request{"PUT", "/", "", "", "", false}).status, 405);
    EXPECT_EQ(Send(Request{"POST", "/", "", "", "", false}).status, 405);
    EXPECT_EQ(Send(Request{"POST", "/nowhere", "", "", "", false}).status, 404);
    EXPECT_EQ(Send(Request{"GET", "relative", "", "", "", false}).status, 400);
}

TEST_F(WebAppTest, GuessesSentAllAtOnceAreCountedAsTheyArrive) {
    // 24 wrong and then the right one, at once from one address: five are
    // checked, the rest (the right one too) held off.
    std::vector<Response> answers = SignInBurst(25, "198.51.100.20", "wrong secret", "harbor pw");
    // With five tries allowed and 25 sent, five are answered as wrong and 20 are told to wait. Had
    // failures been counted when their checks finished, more guesses could have slipped in
    // meanwhile.
    int wrong = 0, held = 0;
    for (const Response &r : answers) {
        wrong += r.status == 200 && r.body.find("Wrong screen name or password.") != std::string::npos;
        held += r.status == 429 && r.body.find("Wait a minute") != std::string::npos;
    }
    EXPECT_EQ(wrong, Throttle::kFailures);
    EXPECT_EQ(held, 25 - Throttle::kFailures);
    // The answers keep the order of the requests, so the last one is for the right password. It
    // came after the allowance was used up and is held off with the rest.
    EXPECT_EQ(answers.back().status, 429);
    EXPECT_TRUE(answers.back().cookies.empty());
    // A request that was held off is not logged as a wrong password, so the number of these lines
    // equals the number of passwords looked at.
    EXPECT_EQ(Logged("sign-in refused for Sunny Harbor from 198.51.100.20: wrong"), Throttle::kFailures);
    EXPECT_EQ(Logged("signed in"), 0);
}

// Twelve is more than the five that may fail. A check under way takes room but gives it back when
// the password was right, so running out of room must not turn into a refusal here.
TEST_F(WebAppTest, RightPasswordsSentAllAtOnceAllSignIn) {
    std::vector<Response> answers = SignInBurst(12, "198.51.100.21", "harbor pw", "harbor pw");
    for (const Response &r : answers)
        EXPECT_EQ(r.status, 303) << r.body.substr(0, 200);
    EXPECT_EQ(Logged("Sunny Harbor signed in from 198.51.100.21"), 12);
    EXPECT_FALSE(throttle_.Refused("198.51.100.21"));
}

TEST_F(WebAppTest, SignUpsSentAllAtOnceMakeNoMoreAccountsThanTheAllowance) {
    Visitor v = StartVisit("/lite/signup");
    std::vector<Request> burst;
    for (int i = 0; i < 10; ++i) {
        // Ten different names, from "Fresh Face a" to "Fresh Face j", so that no sign-up is
        // refused because its name is taken.
        std::string name = "Fresh Face " + std::string(1, static_cast<char>('a' + i));
        burst.push_back(Request{"POST", "/lite/signup", v.cookie,
                                Form({{"csrf", v.csrf}, {"screen_name", name}, {"password", "pw"}, {"confirm", "pw"}}),
                                "198.51.100.22", false});
    }
    std::vector<Response> answers = SendAll(std::move(burst));
    int made = 0, held = 0;
    for (const Response &r : answers) {
        made += r.status == 303;
        held += r.status == 429;
    }
    // Unlike a right password, a successful sign-up uses up the allowance: all ten forms are good,
    // yet five accounts are made and five requests get 429.
    EXPECT_EQ(made, Throttle::kFailures);
    EXPECT_EQ(held, 10 - Throttle::kFailures);
    // The three accounts of the fixture and the five new ones make eight. This catches an account
    // that was stored although its request was refused.
    EXPECT_EQ(store_.Accounts().size(), 3u + Throttle::kFailures);
}

TEST_F(WebAppTest, AFullQueueOfChecksAnswersBusyAtOnce) {
    // Stands in for checks_ in this test. The pool is the same, so the limits given here decide,
    // not a lack of threads.
    PasswordChecks small(io_.get_executor(), pool_, 1, 0);  // one at a time, none waiting
    Visitor v = StartVisit();
    std::vector<Request> requests;
    // Three addresses, so that the throttle has no part in the outcome. The requests arrive
    // together: the first takes the one place and the other two find neither a place nor a queue.
    for (const char *address : {"198.51.100.31", "198.51.100.32", "198.51.100.33"})
        requests.push_back(Request{"POST", "/lite/signin", v.cookie,
                                   Form({{"csrf", v.csrf}, {"screen_name", "Maple Rider"}, {"password", "maple pw"}}),
                                   address, false});
    std::vector<Response> answers = SendAll(std::move(requests), &small);
    EXPECT_EQ(answers[0].status, 303);
    for (int i : {1, 2}) {
        EXPECT_EQ(answers[i].status, 503);
        EXPECT_NE(answers[i].body.find("The service is busy. Try again in a moment."), std::string::npos);
        // A refused visitor can try again from the page itself, without going back for a new form.
        EXPECT_NE(answers[i].body.find("action=\"/lite/signin\""), std::string::npos);  // the form again
    }
    EXPECT_EQ(Logged("too many password checks waiting"), 2);
}

TEST_F(WebAppTest, AFloodOfVisitorsLeavesAnEarlierVisitorsFormWorking) {
    Response form = Send(Request{"GET", "/lite/signin", "", "", "198.51.100.40", false});
    std::string cookie = CookiePair(form.cookies.at(0));
    std::string csrf = HiddenValue(form.body, "csrf");
    // Each request comes without a cookie and so starts another session. Handled is enough, as a
    // form needs no password check.
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(Handled(Request{"GET", "/lite/signin", "", "", "203.0.113.66", false}).index(), 0u);
    // The sessions kept for one address are limited, so the flood pushes out its own and not the
    // one started from the other address.
    EXPECT_EQ(app_.Sessions().Visitors("203.0.113.66"), WebSessions::kVisitorsPerAddress);
    Response r = Post("/lite/signin", cookie,
                      Form({{"csrf", csrf}, {"screen_name", "Sunny Harbor"}, {"password", "harbor pw"}}),
                      "198.51.100.40");
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 300);
}

TEST_F(WebAppTest, TheMailboxShowsFiftyMailsAPageNewestFirst) {
    for (int i = 1; i <= 120; ++i)
        store_.AddMail("Sunny Harbor", "Maple Rider", "mail " + std::to_string(i), "b");
    // Asks the store for one mail from the start of the list, which is the newest, number 120.
    // Marking it read gives the 119 unread of the heading.
    store_.MarkRead("Sunny Harbor", store_.Mailbox("Sunny Harbor", 0, 1).at(0).id);
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    // At 50 a page, 120 mails make three pages: 120 to 71, 70 to 21 and 20 to 1. A page past the
    // end shows the last one, and a page that is not a number shows the first. The link back to
    // page 1 carries no page number.
    struct Case {
        std::string target;
        int newest, oldest;
        std::vector<std::string> links;
        std::vector<std::string> not_links;
    } cases[] = {
        {"/lite/mail", 120, 71, {"/lite/mail?page=2\">Older"}, {"Newer"}},
        {"/lite/mail?page=1", 120, 71, {"/lite/mail?page=2\">Older"}, {"Newer"}},
        {"/lite/mail?page=2", 70, 21, {"/lite/mail\">Newer", "/lite/mail?page=3\">Older"}, {}},
        {"/lite/mail?page=3", 20, 1, {"/lite/mail?page=2\">Newer"}, {"Older"}},
        {"/lite/mail?page=99", 20, 1, {"/lite/mail?page=2\">Newer"}, {"Older"}},
        {"/lite/mail?page=x", 120, 71, {}, {"Newer"}},
    };
    for (const Case &c : cases) {
        Response r = Get(c.target, sunny.cookie);
        ASSERT_EQ(r.status, 200) << c.target;
        EXPECT_NE(r.body.find("120 mails, 119 unread."), std::string::npos) << c.target;
        // The angle brackets around the text keep "mail 1" from being found inside "mail 120".
        // Both ends of the page must be there, and the next mail on either side must not.
        EXPECT_NE(r.body.find(">mail " + std::to_string(c.newest) + "<"), std::string::npos) << c.target;
        EXPECT_NE(r.body.find(">mail " + std::to_string(c.oldest) + "<"), std::string::npos) << c.target;
        EXPECT_EQ(r.body.find(">mail " + std::to_string(c.newest + 1) + "<"), std::string::npos) << c.target;
        EXPECT_EQ(r.body.find(">mail " + std::to_string(c.oldest - 1) + "<"), std::string::npos) << c.target;
        // Both were found above, so comparing their places in the page shows that the newest is
        // listed first.
        EXPECT_LT(r.body.find(">mail " + std::to_string(c.newest) + "<"),
                  r.body.find(">mail " + std::to_string(c.oldest) + "<"));
        for (const std::string &link : c.links)
            EXPECT_NE(r.body.find(link), std::string::npos) << c.target << ": " << link;
        for (const std::string &absent : c.not_links)
            EXPECT_EQ(r.body.find(absent), std::string::npos) << c.target << ": " << absent;
    }
}

TEST_F(WebAppTest, AMemberDeletesOneMailOrAllReadMail) {
    std::int64_t read1 = *store_.AddMail("Sunny Harbor", "Maple Rider", "read one", "b");
    std::int64_t read2 = *store_.AddMail("Sunny Harbor", "Maple Rider", "read two", "b");
    std::int64_t unread = *store_.AddMail("Sunny Harbor", "Maple Rider", "still new", "b");
    std::int64_t theirs = *store_.AddMail("Maple Rider", "Sunny Harbor", "not yours", "b");
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");

    // The mail page has its delete button; reading marks it read.
    Response page = Get("/lite/mail/" + std::to_string(read1), sunny.cookie);
    EXPECT_NE(page.body.find("action=\"/lite/mail/" + std::to_string(read1) + "\""), std::string::npos);
    // Fetched for its effect alone: viewing the mail marks it read, which is what the later
    // deletion goes by.
    Get("/lite/mail/" + std::to_string(read2), sunny.cookie);
    EXPECT_NE(Get("/lite/mail", sunny.cookie).body.find("value=\"Delete Read Mail\""), std::string::npos);

    // A post to a mail's own address deletes that mail, and a post to the list deletes the read
    // ones. The redirect carries the number deleted, and the list page makes its message from it.
    Response one = Post("/lite/mail/" + std::to_string(read1), sunny.cookie, Form({{"csrf", sunny.csrf}}));
    EXPECT_EQ(one.status, 303);
    EXPECT_EQ(one.location, "/lite/mail?deleted=1");
    EXPECT_FALSE(store_.FindMail("Sunny Harbor", read1));
    EXPECT_NE(Get(one.location, sunny.cookie).body.find("1 mail deleted."), std::string::npos);
    // Another member's mail, or one already gone: not found, nothing deleted.
    EXPECT_EQ(Post("/lite/mail/" + std::to_string(theirs), sunny.cookie, Form({{"csrf", sunny.csrf}})).status, 404);
    EXPECT_EQ(Post("/lite/mail/" + std::to_string(read1), sunny.cookie, Form({{"csrf", sunny.csrf}})).status, 404);
    EXPECT_TRUE(store_.FindMail("Maple Rider", theirs));

    // A third read mail, marked through the store and not by a view. With the second one it makes
    // the two that the next post deletes; the unread one has to survive.
    store_.AddMail("Sunny Harbor", "Maple Rider", "read three", "b");
    store_.MarkRead("Sunny Harbor", store_.Mailbox("Sunny Harbor", 0, 1).at(0).id);
    Response all = Post("/lite/mail", sunny.cookie, Form({{"csrf", sunny.csrf}}));
    EXPECT_EQ(all.status, 303);
    EXPECT_EQ(all.location, "/lite/mail?deleted=2");
    std::vector<Mail> left = store_.Mailbox("Sunny Harbor");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, unread);
    Response box = Get(all.location, sunny.cookie);
    EXPECT_NE(box.body.find("2 mails deleted."), std::string::npos);
    EXPECT_EQ(box.body.find("value=\"Delete Read Mail\""), std::string::npos);  // no read mail left
    // Deleting when nothing is read is no error. It redirects like any other deletion, with a
    // count of 0 that has its own wording.
    EXPECT_EQ(Post("/lite/mail", sunny.cookie, Form({{"csrf", sunny.csrf}})).location, "/lite/mail?deleted=0");
    EXPECT_NE(Get("/lite/mail?deleted=0", sunny.cookie).body.find("There was no read mail to delete."),
              std::string::npos);
}

TEST_F(WebAppTest, MailToAFullMailboxIsRefusedAndNothingIsStored) {
    RecordingPeer peer;
    hub_.Begin(peer, "Maple Rider", {});
    hub_.Ready(peer);
    // Getting ready starts a count of the member's mail on the store's thread. It has to finish
    // while the mailbox is still empty; run later, it would find the filler and its notice could
    // be taken for one about the refused mail.
    io_.restart();
    io_.run();  // the count at ready, of an empty mailbox, is in
    // Puts in exactly the 60 mails the app allows, past the app and without a notice to the peer.
    for (std::size_t i = 0; i < kMailboxMax; ++i)
        store_.AddMail("Maple Rider", "Quiet Fox", "filler", "b");
    peer.frames.clear();
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    Response r = Post("/lite/mail/write", sunny.cookie,
                      Form({{"csrf", sunny.csrf}, {"to", "maple rider"}, {"subject", "Hello"}, {"body", "there"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Maple Rider&#39;s mailbox is full."), std::string::npos);
    EXPECT_NE(r.body.find("value=\"Hello\""), std::string::npos);  // the mail is shown back, to keep
    // The number is unchanged, so the refused mail was not stored and no older one was dropped for
    // it.
    EXPECT_EQ(store_.MailCount("Maple Rider"), static_cast<int>(kMailboxMax));
    EXPECT_FALSE(peer.HasSnac(0x0018, 0x0007));
    // One read and deleted makes room.
    std::int64_t oldest = store_.Mailbox("Maple Rider").back().id;
    // With 59 left there is room for one, and the same form that was refused now goes through.
    store_.DeleteMail("Maple Rider", oldest);
    EXPECT_EQ(Post("/lite/mail/write", sunny.cookie,
                   Form({{"csrf", sunny.csrf}, {"to", "maple rider"}, {"subject", "Hello"}, {"body", "there"}}))
                  .status,
              303);
    hub_.Leave(peer);
}

TEST_F(WebAppTest, AStoreFailureAnswers503OnceLoggedAndTheSiteGoesOn) {
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    // A third connection takes the table away underneath the open stores, so the next statement on
    // mail fails inside the app's own store.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "service.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE mail", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    log_.clear();

    // The first target holds a control character and a line feed. They reach the log together with
    // the failed request, and the check below makes sure that the line stays a single one.
    struct Case {
        const char *what;
        Request request;
    } cases[] = {
        {"the mailbox", Request{"GET", "/lite/mail?page=\x01\n", sunny.cookie, "", "", false}},
        {"writing mail", Request{"POST", "/lite/mail/write", sunny.cookie,
                                 Form({{"csrf", sunny.csrf}, {"to", "Maple Rider"}, {"subject", "s"}, {"body", "b"}}),
                                 "", false}},
    };
    for (const Case &c : cases) {
        log_.clear();
        Response r = Send(c.request);
        EXPECT_EQ(r.status, 503) << c.what;
        EXPECT_NE(r.body.find("The service is busy. Try again in a moment."), std::string::npos) << c.what;
        ASSERT_EQ(log_.size(), 1u) << c.what;
        EXPECT_NE(log_[0].find("no such table: mail"), std::string::npos) << log_[0];
        EXPECT_EQ(log_[0].find('\n'), std::string::npos) << log_[0];
    }
    // Pages that do not depend on the missing table still work, with the same session as before.
    EXPECT_EQ(Get("/", sunny.cookie).status, 200);
    EXPECT_EQ(Get("/hometown/Maple%20Rider", sunny.cookie).status, 200);

    // The store fails while a password is checked: the sign-in ends the same way.
    Visitor v = StartVisit();
    // The account is read while its table still exists, and the job is made from it. Check goes to
    // the store again after the password, and that is where the table is missed.
    Outcome outcome = Handled(Request{"POST", "/lite/signin", v.cookie,
                                      Form({{"csrf", v.csrf}, {"screen_name", "Maple Rider"}, {"password", "maple pw"}}),
                                      "198.51.100.60", false});
    ASSERT_TRUE(std::holds_alternative<PasswordJob>(outcome));
    ASSERT_EQ(sqlite3_open((dir_ / "service.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE accounts", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    log_.clear();
    Response answer = Checked(std::move(std::get<PasswordJob>(outcome)));
    EXPECT_EQ(answer.status, 503);
    EXPECT_TRUE(answer.cookies.empty());
    ASSERT_EQ(log_.size(), 1u);
    // The log names the request and its address also when the failure comes in the second half,
    // after Handle has returned.
    EXPECT_NE(log_[0].find("POST /lite/signin from 198.51.100.60 failed"), std::string::npos) << log_[0];
    EXPECT_NE(log_[0].find("no such table: accounts"), std::string::npos) << log_[0];
}

TEST_F(WebAppTest, AStoreHeldByAnotherWriterAnswers503ToWhatNeedsItAndTheSiteGoesOn) {
    // The sessions are made before the lock is taken, because signing in needs the store. Sessions
    // themselves are not kept in it, so the cookies stay good throughout.
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    Visitor visitor = StartVisit();
    Visitor newcomer = StartVisit("/lite/signup");  // a sign-in would take the visitor's session
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "service.db").c_str(), &other), SQLITE_OK);
    // Held until the ROLLBACK below. The first connection's open transaction makes the app's reads
    // fail as well as its writes.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    struct Case {
        const char *what;
        Request request;
        int status;
    } cases[] = {
        {"a member's mailbox", Request{"GET", "/lite/mail", sunny.cookie, "", "", false}, 503},
        {"a member's home page", Request{"GET", "/", sunny.cookie, "", "", false}, 503},
        {"the member list", Request{"GET", "/hometown", "", "", "", false}, 503},
        {"a member's page", Request{"GET", "/hometown/Maple%20Rider", "", "", "", false}, 503},
        {"a sign-in", Request{"POST", "/lite/signin", visitor.cookie,
                              Form({{"csrf", visitor.csrf}, {"screen_name", "Maple Rider"}, {"password", "maple pw"}}),
                              "198.51.100.70", false}, 503},
        {"a sign-up", Request{"POST", "/lite/signup", newcomer.cookie,
                              Form({{"csrf", newcomer.csrf}, {"screen_name", "Fresh Face"}, {"password", "pw"}, {"confirm", "pw"}}),
                              "198.51.100.71", false}, 503},
        // A visitor's pages need no store.
        {"the home page", Request{"GET", "/", "", "", "", false}, 200},
        {"the sign-in form", Request{"GET", "/lite/signin", "", "", "", false}, 200},
        {"people online", Request{"GET", "/lite/people", "", "", "", false}, 200},
    };
    for (const Case &c : cases) {
        log_.clear();
        Response r = Send(c.request);
        EXPECT_EQ(r.status, c.status) << c.what;
        // The pages that need no store must be served without touching it, and the empty log is
        // the sign that they did not try.
        if (c.status != 503) {
            EXPECT_TRUE(log_.empty()) << c.what;
            continue;
        }
        EXPECT_NE(r.body.find("The service is busy. Try again in a moment."), std::string::npos) << c.what;
        // A sign-in or sign-up that the store broke off must not hand out a session.
        EXPECT_TRUE(r.cookies.empty()) << c.what;
        ASSERT_EQ(log_.size(), 1u) << c.what;
        EXPECT_NE(log_[0].find("database is locked"), std::string::npos) << log_[0];
    }
    EXPECT_FALSE(throttle_.Refused("198.51.100.70"));
    EXPECT_FALSE(throttle_.Refused("198.51.100.71"));

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The same requests are sent again once the lock is gone. The forms still have valid tokens,
    // since the failed tries used nothing up: the posts redirect and the pages are shown.
    for (const Case &c : cases)
        EXPECT_EQ(Send(c.request).status, c.request.method == "POST" ? 303 : 200) << c.what;
    EXPECT_TRUE(store_.FindAccount("Fresh Face"));
}

// Members the other nodes register: `count` of them, named "Member N", or
// none at all when the other nodes cannot be reached.
class OtherNodesOnline final : public OnlineElsewhere {
public:
    // A count of 0 with `reachable` true would mean that nobody is online elsewhere; `reachable`
    // false makes each question fail whatever the count is.
    OtherNodesOnline(std::size_t count, bool reachable) : count_(count), reachable_(reachable) {}
    boost::asio::awaitable<std::size_t> Count() override {
        Reach();
        co_return count_;
    }
    // Counts down: with three members it gives Member 3, Member 2, Member 1. The list ends at
    // `most`, so it can be shorter than what Count reports.
    boost::asio::awaitable<std::vector<std::string>> Names(std::size_t most) override {
        Reach();
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count_ && names.size() < most; i++)
            names.push_back("Member " + std::to_string(count_ - i));
        co_return names;
    }
    boost::asio::awaitable<bool> IsOnline(std::string) override {
        Reach();
        co_return false;
    }

private:
    // Called inside the coroutines, so the exception comes out where the app awaits the answer and
    // not where it asks.
    void Reach() const {
        if (!reachable_)
            throw std::runtime_error("redis is unreachable");
    }
    std::size_t count_;
    bool reachable_;
};

// The people page and the count show the other nodes' members too, the page
// at most 500 names; with the other nodes away, this node's.
TEST_F(WebAppTest, WhoIsOnlineIncludesTheOtherNodesMembers) {
    RecordingPeer peer;
    hub_.Begin(peer, "Maple Rider", {});
    hub_.Ready(peer);
    // This node has two members online, as the last row shows. Three elsewhere make 5 and 700 make
    // 702. The count stays exact while the rows stop at 500; with the other nodes away both fall
    // back to 2.
    struct Case {
        const char *what;
        std::size_t elsewhere;
        bool reachable;
        std::string count_text;
        std::size_t rows;
    };
    for (const Case &c : std::vector<Case>{
             {"a few elsewhere", 3, true, "<p>5 members are online now.", 5},
             {"more than a page", 700, true, "<p>702 members are online now.", 500},
             {"the other nodes away", 700, false, "<p>2 members are online now.", 2},
         }) {
        // Declared before the app that refers to it, so it is destroyed after it. Each case builds
        // an app of its own on the shared hub, store threads and sessions.
        OtherNodesOnline elsewhere(c.elsewhere, c.reachable);
        WebApp app(workers_, hub_, gate_, others_->Get().web_sessions, elsewhere,
                   [this](std::string_view line) { log_.emplace_back(line); }, "localhost");
        std::vector<Response> pages = SendAll(
            {Request{"GET", "/lite/people", "", "", "", false}, Request{"GET", "/", "", "", "", false}}, nullptr, &app);
        const std::string &people = pages.at(0).body;
        EXPECT_NE(people.find(c.count_text), std::string::npos) << c.what;
        std::size_t rows = 0;
        // Counts the rows by their links. The slash at the end of the prefix leaves out a link to
        // the member list itself.
        for (std::size_t at = people.find("href=\"/hometown/"); at != std::string::npos;
             at = people.find("href=\"/hometown/", at + 1))
            rows++;
        EXPECT_EQ(rows, c.rows) << c.what;
        // This node's members have to be on the page even when the other nodes alone could fill
        // it.
        EXPECT_NE(people.find("href=\"/hometown/Maple%20Rider\""), std::string::npos) << c.what << ": this node's";
        EXPECT_EQ(people.find("The first ") != std::string::npos, c.rows == 500) << c.what;
        // Cuts the number out of the expected text: in "<p>702 members" the first space is at 6,
        // so three characters from position 3 give 702, and the home page has to show <b>702</b>.
        std::string home_count = "<b>" + c.count_text.substr(3, c.count_text.find(' ') - 3) + "</b>";
        EXPECT_NE(pages.at(1).body.find(home_count), std::string::npos) << c.what << ": the home page's count";
    }
    hub_.Leave(peer);
}

TEST_F(WebAppTest, AnUnreachableStoreAnswers503AndIsLoggedOnceForTheWholeOutage) {
    std::vector<std::unique_ptr<Store>> stores;
    stores.push_back(std::make_unique<UnreachableStore>());
    // Its own set of threads on a store that fails each call, logging to the same log_. The hub
    // and the sessions are those of the fixture, which go on working.
    StoreWorkers down(io_.get_executor(), std::move(stores), [this](std::string_view line) { log_.emplace_back(line); });
    WebApp app(down, hub_, gate_, others_->Get().web_sessions, others_->Get().online,
               [this](std::string_view line) { log_.emplace_back(line); }, "localhost");

    // The sign-in form can be had during the outage, since a visitor's session does not need the
    // store. It supplies the cookie and the token for the post below.
    Response form = SendAll({Request{"GET", "/lite/signin", "", "", "", false}}, nullptr, &app).at(0);
    ASSERT_EQ(form.status, 200);
    Request signin{"POST", "/lite/signin", CookiePair(form.cookies.at(0)),
                   Form({{"csrf", HiddenValue(form.body, "csrf")}, {"screen_name", "Maple Rider"}, {"password", "maple pw"}}),
                   "", false};
    std::vector<Request> requests = {
        Request{"GET", "/hometown", "", "", "", false},
        Request{"GET", "/hometown/Maple%20Rider", "", "", "", false},
        signin,
    };
    // SendAll takes its vector by value, so the list can be sent again. Three rounds of three
    // requests give nine 503 answers.
    for (int round = 0; round < 3; ++round) {
        for (const Response &r : SendAll(requests, nullptr, &app)) {
            EXPECT_EQ(r.status, 503);
            EXPECT_NE(r.body.find("The service is busy. Try again in a moment."), std::string::npos);
        }
    }
    // One line for nine failures. A store that is locked or lacks a table is logged for each
    // request; one that cannot be reached is logged when the outage begins.
    ASSERT_EQ(log_.size(), 1u) << log_.back();
    EXPECT_NE(log_[0].find("the store is unreachable: connection refused"), std::string::npos) << log_[0];
    EXPECT_FALSE(down.Reachable());
}

TEST_F(WebAppTest, AnAccountRemovedOrSuspendedIsNoLongerSignedInOrSignedIn) {
    // Removed while signed in: the browser is a visitor's again.
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    // The session outlives the account here, so the next request has to notice that its member is
    // gone.
    ASSERT_TRUE(store_.RemoveAccount("Sunny Harbor"));
    Response after = Get("/lite/mail", sunny.cookie);
    EXPECT_NE(after.body.find("action=\"/lite/signin\""), std::string::npos);
    EXPECT_EQ(after.body.find("Signed in as"), std::string::npos);

    // Suspended: told so only with the right password.
    ASSERT_TRUE(store_.SetSuspended("Maple Rider", true));
    Visitor v = StartVisit();
    struct Case {
        std::string password;
        int status;
        std::string says;
    } cases[] = {
        {"maple pw", 403, "This screen name is suspended."},
        {"wrong secret", 200, "Wrong screen name or password."},
    };
    // The wrong password gets the usual words, so it does not reveal the suspension. Neither
    // answer gives a cookie, and the one visit serves both.
    for (const Case &c : cases) {
        Response r = Post("/lite/signin", v.cookie,
                          Form({{"csrf", v.csrf}, {"screen_name", "Maple Rider"}, {"password", c.password}}));
        EXPECT_EQ(r.status, c.status) << c.password;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.password;
        EXPECT_TRUE(r.cookies.empty()) << c.password;
    }

    // Removed while its password is checked: the right password signs in no one.
    store_.AddAccount("Fresh Face", HashPassword("fresh pw"));
    Outcome outcome = Handled(Request{"POST", "/lite/signin", v.cookie,
                                      Form({{"csrf", v.csrf}, {"screen_name", "Fresh Face"}, {"password", "fresh pw"}}),
                                      "198.51.100.80", false});
    ASSERT_TRUE(std::holds_alternative<PasswordJob>(outcome));
    ASSERT_TRUE(store_.RemoveAccount("Fresh Face"));
    Response late = Checked(std::move(std::get<PasswordJob>(outcome)));
    // An account that is gone gets the words for a wrong password, where one whose password
    // changed during the check gets a 503.
    EXPECT_EQ(late.status, 200);
    EXPECT_NE(late.body.find("Wrong screen name or password."), std::string::npos);
    EXPECT_TRUE(late.cookies.empty());
}

TEST_F(WebAppTest, EndingAMembersSessionsSignsThemOutEverywhere) {
    // Two sign-ins of one member are two sessions side by side; the second does not end the first.
    Visitor one = SignIn("Sunny Harbor", "harbor pw");
    Visitor two = SignIn("Sunny Harbor", "harbor pw");
    Visitor other = SignIn("Maple Rider", "maple pw");
    // The name is given in another spelling than the registered one and still ends both sessions.
    // Maple Rider's session is not touched.
    app_.EndMember("sunnyharbor");
    for (const Visitor &v : {one, two})
        EXPECT_NE(Get("/lite/mail", v.cookie).body.find("action=\"/lite/signin\""), std::string::npos);
    EXPECT_NE(Get("/lite/mail", other.cookie).body.find("Mailbox of Maple Rider"), std::string::npos);
}

TEST_F(WebAppTest, NamesFromOutsideAreLoggedOnOneLine) {
    Visitor v = StartVisit();
    // The first name tries to start a line that looks like an entry of its own; the second has a
    // carriage return, a terminal escape and a backslash.
    for (const char *name : {"Sunny\nweb: Maple Rider signed in", "x\r\x1b[2J\\"}) {
        Post("/lite/signin", v.cookie, Form({{"csrf", v.csrf}, {"screen_name", name}, {"password", "pw"}}),
             "198.51.100.50");
        Post("/lite/signup", v.cookie,
             Form({{"csrf", v.csrf}, {"screen_name", name}, {"password", "pw"}, {"confirm", "pw"}}), "198.51.100.51");
    }
    ASSERT_FALSE(log_.empty());
    for (const std::string &line : log_)
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    // Each name is logged once by the sign-in and once by the sign-up. A line feed is written as
    // the four characters \x0a and a backslash is doubled, so a name that really contains the text
    // \x0a can be told from an escaped line feed.
    EXPECT_EQ(Logged("Sunny\\x0aweb: Maple Rider signed in"), 2);
    EXPECT_EQ(Logged("x\\x0d\\x1b[2J\\\\"), 2);
}

}  // namespace
