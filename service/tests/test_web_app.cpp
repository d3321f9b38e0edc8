// The web site's requests end to end without sockets: a real store in a
// temporary file, the real hub with a signed-on peer, and the sign-in work
// run the way the listener runs it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hub.h"
#include "passwords.h"
#include "store_sqlite.h"
#include "throttle.h"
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
    bool HasSnac(std::uint16_t family, std::uint16_t subtype) const {
        for (const OutFrame &f : frames)
            if (f.channel == 2 && f.payload.size() >= 4 && (f.payload[0] << 8 | f.payload[1]) == family &&
                (f.payload[2] << 8 | f.payload[3]) == subtype)
                return true;
        return false;
    }
};

// The value of the first hidden field `name` in a page.
std::string HiddenValue(const std::string &body, const std::string &name) {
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

std::string Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
    std::string out;
    for (const auto &[k, v] : fields)
        out += (out.empty() ? "" : "&") + Encode(k) + "=" + Encode(v);
    return out;
}

class WebAppTest : public ::testing::Test {
protected:
    WebAppTest()
        : dir_(MakeDir()), store_(dir_ / "service.db"),
          hub_(store_, [](std::chrono::milliseconds, std::function<void()>) {}, [](std::string_view) {}),
          app_(store_, hub_, throttle_, [this](std::string_view line) { log_.emplace_back(line); }, "localhost") {
        store_.AddAccount("Sunny Harbor", HashPassword("harbor pw"));
        store_.AddAccount("Maple Rider", HashPassword("maple pw"));
        store_.AddAccount("WittyCompass", "!");
    }
    ~WebAppTest() override { std::filesystem::remove_all(dir_); }

    static std::filesystem::path MakeDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "bwl-web-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp");
        return tmpl;
    }

    // One request through the app; password work runs here, as the listener
    // runs it on a worker.
    Response Send(Request r) {
        if (r.address.empty())
            r.address = "192.0.2.10";
        Outcome outcome = app_.Handle(r);
        if (auto *job = std::get_if<PasswordJob>(&outcome)) {
            PasswordResult result = RunPasswordJob(*job);
            return job->finish(result);
        }
        return std::get<Response>(outcome);
    }
    Response Get(const std::string &target, const std::string &cookie = "", bool secure = false) {
        return Send(Request{"GET", target, cookie, "", "", secure});
    }
    Response Post(const std::string &target, const std::string &cookie, const std::string &body,
                  const std::string &address = "") {
        return Send(Request{"POST", target, cookie, body, address, false});
    }

    struct Visitor {
        std::string cookie;
        std::string csrf;
    };
    Visitor StartVisit(const std::string &page = "/lite/signin") {
        Response r = Get(page);
        EXPECT_EQ(r.cookies.size(), 1u);
        return {r.cookies.empty() ? "" : CookiePair(r.cookies[0]), HiddenValue(r.body, "csrf")};
    }
    // Signs in; returns the member's cookie and token.
    Visitor SignIn(const std::string &name, const std::string &password) {
        Visitor v = StartVisit();
        Response r = Post("/lite/signin", v.cookie, Form({{"csrf", v.csrf}, {"screen_name", name}, {"password", password}}));
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.cookies.size(), 1u);
        Visitor m{r.cookies.empty() ? "" : CookiePair(r.cookies[0]), ""};
        m.csrf = HiddenValue(Get("/", m.cookie).body, "csrf");
        return m;
    }

    std::filesystem::path dir_;
    SqliteStore store_;
    Hub hub_;
    Throttle throttle_;
    std::vector<std::string> log_;
    WebApp app_;
};

TEST_F(WebAppTest, VisitorsGetTheSignInFormOnMailPagesWithThePageAskedFor) {
    std::int64_t id = store_.AddMail("Sunny Harbor", "Maple Rider", "hello", "text").value();
    for (std::string target : {std::string("/lite/mail"), "/lite/mail/" + std::to_string(id), std::string("/lite/mail/write")}) {
        Response r = Get(target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_NE(r.body.find("action=\"/lite/signin\""), std::string::npos) << target;
        EXPECT_EQ(HiddenValue(r.body, "next"), target);
        EXPECT_EQ(HiddenValue(r.body, "csrf").size(), 64u);
        EXPECT_EQ(r.body.find("hello"), std::string::npos) << target;
        ASSERT_EQ(r.cookies.size(), 1u);
        EXPECT_EQ(r.cookies[0].rfind("bwl_session=", 0), 0u) << r.cookies[0];
        EXPECT_NE(r.cookies[0].find("; HttpOnly"), std::string::npos);
        EXPECT_NE(r.cookies[0].find("; SameSite=Lax"), std::string::npos);
        EXPECT_NE(r.cookies[0].find("; Max-Age="), std::string::npos);
        EXPECT_EQ(r.cookies[0].find("Secure"), std::string::npos);
    }
    Response secure = Get("/lite/mail", "", true);
    ASSERT_EQ(secure.cookies.size(), 1u);
    EXPECT_EQ(secure.cookies[0].rfind("__Secure-bwl_session=", 0), 0u);
    EXPECT_NE(secure.cookies[0].find("; Secure"), std::string::npos);
    // Pages without a form make no session.
    EXPECT_TRUE(Get("/").cookies.empty());
    EXPECT_TRUE(Get("/lite/people").cookies.empty());
}

TEST_F(WebAppTest, EveryFormWithoutItsTokenIsRefused) {
    Visitor member = SignIn("Sunny Harbor", "harbor pw");
    Visitor other = SignIn("Maple Rider", "maple pw");
    struct Form {
        std::string target, fields;
    } forms[] = {
        {"/lite/signin", "screen_name=Maple+Rider&password=maple+pw"},
        {"/lite/signup", "screen_name=Fresh+Face&password=x&confirm=x"},
        {"/lite/signout", ""},
        {"/lite/mail/write", "to=Maple+Rider&subject=s&body=b"},
        {"/hometown/Sunny%20Harbor", "profile=changed"},
    };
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
    for (const Form &f : forms) {
        for (const Attempt &a : attempts) {
            Response r = Post(f.target, a.cookie, f.fields + a.token);
            EXPECT_EQ(r.status, 403) << f.target << ": " << a.what;
            EXPECT_TRUE(r.location.empty());
        }
    }
    EXPECT_TRUE(store_.Mailbox("Maple Rider").empty());
    EXPECT_EQ(store_.FindAccount("Sunny Harbor")->profile, "");
    EXPECT_FALSE(store_.FindAccount("Fresh Face"));
    // Still signed in: the refused sign-out did nothing.
    EXPECT_EQ(HiddenValue(Get("/", member.cookie).body, "csrf"), member.csrf);
}

TEST_F(WebAppTest, SignInReplacesTheSessionAndLeadsOnToThePageAskedFor) {
    std::int64_t id = store_.AddMail("Sunny Harbor", "Maple Rider", "see you at five", "body").value();
    std::string target = "/lite/mail/" + std::to_string(id);
    Response form = Get(target);
    std::string visitor = CookiePair(form.cookies.at(0));
    Response r = Post("/lite/signin", visitor,
                      Form({{"csrf", HiddenValue(form.body, "csrf")}, {"next", HiddenValue(form.body, "next")},
                            {"screen_name", "sunnyharbor"}, {"password", "harbor pw"}}));
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.location, target);
    ASSERT_EQ(r.cookies.size(), 1u);
    std::string member = CookiePair(r.cookies[0]);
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

TEST_F(WebAppTest, SignInGoesOnlyToLocalPaths) {
    for (const char *next : {"//evil.example/", "https://evil.example/", "/\\evil.example", "javascript:alert(1)"}) {
        Visitor v = StartVisit();
        Response r = Post("/lite/signin", v.cookie,
                          Form({{"csrf", v.csrf}, {"next", next}, {"screen_name", "Sunny Harbor"}, {"password", "harbor pw"}}));
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.location, "/") << next;
    }
    Response form = Get("/lite/signin?next=%2F%2Fevil.example");
    EXPECT_EQ(HiddenValue(form.body, "next"), "/");
}

TEST_F(WebAppTest, FailedSignInsAreThrottledPerAddressAndNeverLogThePassword) {
    Visitor v = StartVisit();
    for (int i = 0; i < Throttle::kFailures; ++i) {
        Response r = Post("/lite/signin", v.cookie,
                          Form({{"csrf", v.csrf}, {"screen_name", i % 2 ? "Sunny Harbor" : "No Such Name"},
                                {"password", "wrong secret"}}),
                          "198.51.100.7");
        EXPECT_EQ(r.status, 200);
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
    for (const std::string &line : log_) {
        EXPECT_EQ(line.find("wrong secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("harbor pw"), std::string::npos) << line;
        signed_in_logged = signed_in_logged || line.find("Sunny Harbor signed in from 198.51.100.8") != std::string::npos;
    }
    EXPECT_TRUE(signed_in_logged);
}

TEST_F(WebAppTest, AMailIsShownToItsOwnerOnlyAndReadingMarksItRead) {
    std::int64_t id = store_.AddMail("Sunny Harbor", "Maple Rider", "private", "for Sunny only").value();
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    Visitor maple = SignIn("Maple Rider", "maple pw");
    std::string target = "/lite/mail/" + std::to_string(id);

    Response theirs = Get(target, maple.cookie);
    EXPECT_EQ(theirs.status, 404);
    EXPECT_EQ(theirs.body.find("for Sunny only"), std::string::npos);
    EXPECT_TRUE(store_.FindMail("Sunny Harbor", id)->unread);
    EXPECT_EQ(Get("/lite/mail/999999", sunny.cookie).status, 404);

    Response box = Get("/lite/mail", sunny.cookie);
    EXPECT_NE(box.body.find("NEW"), std::string::npos);
    EXPECT_NE(box.body.find("href=\"" + target + "\""), std::string::npos);
    Response mine = Get(target, sunny.cookie);
    EXPECT_EQ(mine.status, 200);
    EXPECT_NE(mine.body.find("for Sunny only"), std::string::npos);
    EXPECT_FALSE(store_.FindMail("Sunny Harbor", id)->unread);
    EXPECT_EQ(Get("/lite/mail", sunny.cookie).body.find("NEW"), std::string::npos);
}

TEST_F(WebAppTest, WrittenMailLandsAndASignedOnRecipientHearsAtOnce) {
    RecordingPeer peer;
    hub_.Begin(peer, "Maple Rider");
    hub_.Ready(peer);
    peer.frames.clear();

    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    Response r = Post("/lite/mail/write", sunny.cookie,
                      Form({{"csrf", sunny.csrf}, {"to", "maple rider"}, {"subject", "Dinner"}, {"body", "At six?\r\nBring snacks."}}));
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.location, "/lite/mail?sent=Maple%20Rider");
    std::vector<Mail> box = store_.Mailbox("Maple Rider");
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].from, "Sunny Harbor");
    EXPECT_EQ(box[0].subject, "Dinner");
    EXPECT_EQ(box[0].body, "At six?\nBring snacks.");
    EXPECT_TRUE(peer.HasSnac(0x0018, 0x0007));
    EXPECT_NE(Get(r.location, sunny.cookie).body.find("Your mail to Maple Rider is on its way."), std::string::npos);

    // Reading it tells the client nothing.
    peer.frames.clear();
    Visitor maple = SignIn("Maple Rider", "maple pw");
    EXPECT_EQ(Get("/lite/mail/" + std::to_string(box[0].id), maple.cookie).status, 200);
    EXPECT_TRUE(peer.frames.empty());
    hub_.Leave(peer);
}

TEST_F(WebAppTest, MailThatCannotGoIsShownBackWithItsReason) {
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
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
        EXPECT_EQ(r.status, 200) << c.reason;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.reason;
    }
    EXPECT_TRUE(store_.Mailbox("Maple Rider").empty());
    EXPECT_TRUE(store_.Mailbox("WittyCompass").empty());
}

TEST_F(WebAppTest, HostileTextIsShownEscapedEverywhere) {
    const std::string hostile = "<script>alert('x')</script> \"q\" & <img src=x onerror=y>";
    const std::string escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &quot;q&quot; &amp; &lt;img src=x onerror=y&gt;";
    store_.AddMail("Sunny Harbor", "Maple Rider", hostile, hostile);
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    Response saved = Post("/hometown/Sunny%20Harbor", sunny.cookie, Form({{"csrf", sunny.csrf}, {"profile", hostile}}));
    ASSERT_EQ(saved.status, 303);
    EXPECT_EQ(store_.FindAccount("Sunny Harbor")->profile, hostile);

    std::int64_t id = store_.Mailbox("Sunny Harbor").at(0).id;
    std::vector<std::string> pages = {
        Get("/lite/mail", sunny.cookie).body,
        Get("/lite/mail/" + std::to_string(id), sunny.cookie).body,
        Get("/hometown/Sunny%20Harbor").body,
        Get("/hometown/Sunny%20Harbor", sunny.cookie).body,  // the edit form holds it too
        Get("/lite/keyword?kw=" + hostile).body,
        Get("/lite/mail/write?to=x&subject=" + Encode(hostile), sunny.cookie).body,
    };
    for (const std::string &body : pages) {
        EXPECT_EQ(body.find("<script>"), std::string::npos);
        EXPECT_EQ(body.find("<img src=x"), std::string::npos);
        EXPECT_NE(body.find(escaped), std::string::npos);
    }
}

TEST_F(WebAppTest, SignUpFollowsTheNameRulesAndSignsTheNewMemberIn) {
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
    std::optional<Account> account = store_.FindAccount("freshface");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->name, "Fresh Face");
    EXPECT_TRUE(VerifyPassword(account->password_hash, "new pw"));
    ASSERT_EQ(made.cookies.size(), 1u);
    EXPECT_NE(Get("/", CookiePair(made.cookies[0])).body.find(">Fresh Face<"), std::string::npos);
}

TEST_F(WebAppTest, SignOutEndsTheSession) {
    Visitor sunny = SignIn("Sunny Harbor", "harbor pw");
    Response r = Post("/lite/signout", sunny.cookie, "csrf=" + sunny.csrf);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.location, "/");
    ASSERT_EQ(r.cookies.size(), 1u);
    EXPECT_NE(r.cookies[0].find("Max-Age=0"), std::string::npos);
    Response after = Get("/lite/mail", sunny.cookie);
    EXPECT_NE(after.body.find("action=\"/lite/signin\""), std::string::npos);
    EXPECT_EQ(after.body.find("Signed in as"), std::string::npos);
}

TEST_F(WebAppTest, OnlyTheMemberEditsTheirPage) {
    Visitor maple = SignIn("Maple Rider", "maple pw");
    EXPECT_EQ(Post("/hometown/Sunny%20Harbor", maple.cookie, Form({{"csrf", maple.csrf}, {"profile", "defaced"}})).status, 403);
    EXPECT_EQ(store_.FindAccount("Sunny Harbor")->profile, "");
    EXPECT_EQ(Get("/hometown/Sunny%20Harbor", maple.cookie).body.find("name=\"profile\""), std::string::npos);
    EXPECT_NE(Get("/hometown/Maple%20Rider", maple.cookie).body.find("name=\"profile\""), std::string::npos);
    EXPECT_EQ(Post("/hometown/Maple%20Rider", maple.cookie, Form({{"csrf", maple.csrf}, {"profile", std::string(2001, 'p')}})).status, 200);
    EXPECT_EQ(store_.FindAccount("Maple Rider")->profile, "");
    EXPECT_EQ(Get("/hometown/No%20Such%20One").status, 404);
    EXPECT_EQ(Get("/hometown/%3Cscript%3E").status, 404);
}

TEST_F(WebAppTest, PagesKeywordsAndMethods) {
    RecordingPeer peer;
    hub_.Begin(peer, "Maple Rider");
    hub_.Ready(peer);
    Response people = Get("/lite/people");
    EXPECT_EQ(people.status, 200);
    EXPECT_NE(people.body.find("href=\"/hometown/Maple%20Rider\""), std::string::npos);
    EXPECT_NE(people.body.find("href=\"/hometown/WittyCompass\""), std::string::npos);
    EXPECT_EQ(people.body.find("Sunny Harbor"), std::string::npos);
    hub_.Leave(peer);

    Response hometown = Get("/hometown");
    for (const char *name : {"Maple%20Rider", "Sunny%20Harbor", "WittyCompass"})
        EXPECT_NE(hometown.body.find(std::string("href=\"/hometown/") + name + "\""), std::string::npos) << name;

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
    EXPECT_EQ(logo.body.substr(0, 2), "BM");
    EXPECT_GT(logo.body.size(), 1000u);
    EXPECT_EQ(Get("/").content_type, "text/html; charset=windows-1252");
    EXPECT_NE(Get("/lite/keyword?kw=Tom & Jerry").body.find("&quot;Tom &amp; Jerry&quot;"), std::string::npos);

    EXPECT_EQ(Send(Request{"PUT", "/", "", "", "", false}).status, 405);
    EXPECT_EQ(Send(Request{"POST", "/", "", "", "", false}).status, 405);
    EXPECT_EQ(Send(Request{"POST", "/nowhere", "", "", "", false}).status, 404);
    EXPECT_EQ(Send(Request{"GET", "relative", "", "", "", false}).status, 400);
}

}  // namespace
