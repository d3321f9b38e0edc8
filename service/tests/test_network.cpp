// The service's network code in-process, under the sanitizers: a node as
// `serve` builds it, its sign-on and BOS servers on port 0, on its own
// thread, and blocking clients built with the client's own wire code. What it
// shows: a store that fails mid-session leaves no session behind, a client
// that stops reading is dropped and its messages are kept once, and an accept
// loop out of descriptors waits instead of spinning.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/node.h"
#include "core/passwords.h"
#include "store/store_sqlite.h"
#include "store/store_workers.h"
#include "test_support.h"

namespace bwl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Seen;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A blocking FLAP client on loopback.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            throw std::runtime_error("cannot connect");
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Client() { Close(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void Close() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    void SmallReceiveBuffer() {
        int size = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    void Send(unsigned channel, const std::uint8_t *payload, int len) {
        std::vector<std::uint8_t> out;
        oscar::AppendFrame(out, static_cast<std::uint8_t>(channel), sequence_++, payload, static_cast<std::size_t>(len));
        if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            throw std::runtime_error("send failed");
    }
    void SendSnac(unsigned family, unsigned subtype, std::uint32_t id, const std::uint8_t *data, int len) {
        std::uint8_t snac[SNAC_MAX_SIZE];
        int n = BuildSnac(family, subtype, id, data, len, snac);
        Send(CHANNEL_SNAC, snac, n);
    }

    // The next frame; channel 0 when the connection ended.
    std::pair<unsigned, std::vector<std::uint8_t>> Recv() {
        std::uint8_t header[6];
        if (!Fill(header, 6))
            return {0, {}};
        std::uint8_t channel = 0;
        int len = FlapParseHeader(header, &channel);
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(len < 0 ? 0 : len));
        if (len < 0 || !Fill(payload.data(), payload.size()))
            return {0, {}};
        return {channel, std::move(payload)};
    }
    // Channel-2 events until `done` is true of one (or the connection ends).
    std::vector<Seen> Until(const std::function<bool(const Seen &)> &done) {
        std::vector<Seen> seen;
        for (;;) {
            auto [channel, payload] = Recv();
            if (channel == 0)
                return seen;
            if (channel != CHANNEL_SNAC)
                continue;
            seen.push_back(testing::Read(payload));
            if (done(seen.back()))
                return seen;
        }
    }
    // Asks for an unknown SNAC's error: everything sent before it was handled.
    std::vector<Seen> Sync() {
        SendSnac(0x0077, 0x0001, 0xBEEF, nullptr, 0);
        std::vector<Seen> seen = Until([](const Seen &s) { return s.family == 0x0077 && s.subtype == 0x0001; });
        if (!seen.empty())
            seen.pop_back();
        return seen;
    }

private:
    bool Fill(std::uint8_t *p, std::size_t n) {
        while (n > 0) {
            ssize_t got = recv(fd_, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
    std::uint16_t sequence_ = 1;
};

// What the service runs with, on a data directory of its own and ports of
// the kernel's choosing, without the web site.
ServeOptions TestOptions(const std::filesystem::path &dir, HubOptions hub_options) {
    ServeOptions options;
    options.data.dir = dir;
    options.data.store = "sqlite:" + (dir / "service.db").string();
    options.oscar.auth_port = 0;
    options.oscar.bos_port = 0;
    options.oscar.flap.queue_frames = 200;
    options.web.http_port = 0;
    options.web.https_port = 0;
    options.max_connections = 1000;
    options.hub = hub_options;
    return options;
}

// bwl-service's node, as `serve` builds it, on its own thread.
class Service {
public:
    explicit Service(HubOptions hub_options = {})
        : store_(dir_.path() / "service.db"),
          node_(io_, TestOptions(dir_.path(), hub_options), std::make_unique<SqliteStore>(dir_.path() / "service.db"),
                [this](std::string_view line) { Log(line); }) {
        for (const char *name : {"Alice Smith", "Bob", "Carol"})
            store_.AddAccount(name, HashPassword("pw"));
        thread_ = std::thread([this] { node_.Run(); });
    }
    ~Service() {
        asio::post(io_, [this] { node_.Stop("the test is over"); });
        thread_.join();
    }

    std::uint16_t AuthPort() const { return node_.AuthPort(); }
    std::filesystem::path Database() const { return dir_.path() / "service.db"; }
    std::string LogText() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // The sign-on server's reply: a cookie and BOS port, or an error code.
    struct AuthReply {
        std::vector<std::uint8_t> cookie;
        int bos_port = 0;
        int error = 0;  // TLV 0x0008
    };
    AuthReply Authorize(const char *name, const char *password = "pw") {
        Client auth(AuthPort());
        auth.Recv();
        std::uint8_t login[512];
        auth.Send(CHANNEL_SIGNON, login, BuildLoginPayload(name, password, login));
        auto [channel, reply] = auth.Recv();
        AuthReply out;
        int cookie_len = 0, bos_len = 0, error_len = 0;
        const std::uint8_t *cookie = TlvFind(reply.data(), static_cast<int>(reply.size()), 0x0006, &cookie_len);
        const std::uint8_t *bos = TlvFind(reply.data(), static_cast<int>(reply.size()), 0x0005, &bos_len);
        const std::uint8_t *error = TlvFind(reply.data(), static_cast<int>(reply.size()), 0x0008, &error_len);
        if (channel != CHANNEL_CLOSE)
            throw std::runtime_error("no sign-on reply");
        if (error != nullptr && error_len == 2)
            out.error = (error[0] << 8) | error[1];
        if (cookie != nullptr && bos != nullptr) {
            out.cookie.assign(cookie, cookie + cookie_len);
            char host[128];
            ParseBosAddress(bos, bos_len, host, &out.bos_port);
        }
        return out;
    }
    // Presents the cookie to BOS and says the client is ready.
    std::unique_ptr<Client> Redeem(const AuthReply &reply) {
        auto client = std::make_unique<Client>(static_cast<std::uint16_t>(reply.bos_port));
        client->Recv();
        std::uint8_t payload[512];
        client->Send(CHANNEL_SIGNON, payload,
                     BuildCookiePayload(reply.cookie.data(), static_cast<int>(reply.cookie.size()), payload));
        client->SendSnac(0x0001, 0x0002, 1, nullptr, 0);
        return client;
    }
    // Signs on as the desktop client does: sign-on server, then BOS.
    std::unique_ptr<Client> SignOn(const char *name, const char *password = "pw") {
        AuthReply reply = Authorize(name, password);
        if (reply.cookie.empty())
            throw std::runtime_error("sign-on refused");
        return Redeem(reply);
    }
    // Keeps both password-check threads busy until the promise is kept: a
    // sign-on then waits, checked, for what the test does meanwhile.
    std::promise<void> HoldPasswordChecks() {
        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        for (int i = 0; i < 2; i++)
            asio::post(node_.Workers(), [held] { held.wait(); });
        return release;
    }
    // The test's own connection to the service's database, as an account
    // command in another process has.
    SqliteStore &Store() { return store_; }

private:
    void Log(std::string_view line) {
        std::lock_guard lock(mutex_);
        log_ += std::string(line) + "\n";
    }

    std::mutex mutex_;
    std::string log_;  // the node logs from its start
    testing::TempDir dir_;
    asio::io_context io_{1};
    SqliteStore store_;  // the test's own connection
    Node node_;
    std::thread thread_;
};

std::vector<std::uint8_t> ImData(const char *to, const std::string &text) {
    std::vector<std::uint8_t> data(SNAC_MAX_SIZE);
    int n = BuildImSnacData(to, text.c_str(), data.data());
    if (n < 0)
        throw std::runtime_error("a message the client could not send");
    data.resize(static_cast<std::size_t>(n));
    return data;
}

std::vector<std::uint8_t> BuddyData(const char *name) {
    std::vector<std::uint8_t> data(64);
    data.resize(static_cast<std::size_t>(BuildAddBuddySnacData(name, data.data())));
    return data;
}

TEST(Network, AStoreThatFailsMidSessionLeavesNoSessionBehind) {
    Service service;
    auto bob = service.SignOn("Bob");
    auto buddy = BuddyData("Alice Smith");
    bob->SendSnac(0x0003, 0x0004, 2, buddy.data(), static_cast<int>(buddy.size()));
    bob->Sync();
    auto alice = service.SignOn("Alice Smith");
    bob->Until([](const Seen &s) { return s == testing::Online("Alice Smith"); });

    // Another writer holds the database.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(service.Database().c_str(), &other), SQLITE_OK);
    // A store job of the sign-ons (the mail counts) may still be under way.
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto carol = BuddyData("Carol");
    alice->SendSnac(0x0003, 0x0004, 7, carol.data(), static_cast<int>(carol.size()));
    auto im = ImData("Carol", "for the mailbox");
    alice->SendSnac(0x0004, 0x0006, 8, im.data(), static_cast<int>(im.size()));
    EXPECT_EQ(alice->Sync(), (std::vector<Seen>{testing::Error(0x0003, 7, oscar::kErrorUnavailable),
                                                testing::Error(0x0004, 8, oscar::kErrorUnavailable)}));
    // Alice leaves while the store is still down: Bob sees her go, and the
    // hub holds nothing of her (the sanitizer would see a freed peer used).
    alice->Close();
    bob->Until([](const Seen &s) { return s == testing::Offline("Alice Smith"); });
    auto to_alice = ImData("Alice Smith", "she is gone");
    bob->SendSnac(0x0004, 0x0006, 9, to_alice.data(), static_cast<int>(to_alice.size()));
    EXPECT_EQ(bob->Sync(), (std::vector<Seen>{testing::Error(0x0004, 9, oscar::kErrorUnavailable)}));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // The service goes on.
    bob->SendSnac(0x0004, 0x0006, 10, to_alice.data(), static_cast<int>(to_alice.size()));
    EXPECT_EQ(bob->Sync(), std::vector<Seen>{});
    alice = service.SignOn("Alice Smith");
    auto seen = alice->Sync();
    EXPECT_NE(std::find(seen.begin(), seen.end(), testing::MailNotice(1)), seen.end());
}

// An account change that a sign-on outruns: the password is checked against
// the account as it was, and the change lands before the cookie is issued.
TEST(Network, AnAccountChangedDuringThePasswordCheckRefusesTheSignOn) {
    struct Case {
        const char *what;
        std::function<void(SqliteStore &)> change;
    };
    const Case cases[] = {
        {"password changed", [](SqliteStore &s) { s.SetPasswordHash("Bob", HashPassword("new pw")); }},
        {"suspended", [](SqliteStore &s) { s.SetSuspended("Bob", true); }},
        {"removed and registered again", [](SqliteStore &s) {
             s.RemoveAccount("Bob");
             s.AddAccount("Bob", HashPassword("pw"));
         }},
    };
    for (const Case &c : cases) {
        Service service;
        std::promise<void> release = service.HoldPasswordChecks();
        auto reply = std::async(std::launch::async, [&] { return service.Authorize("Bob"); });
        std::this_thread::sleep_for(300ms);  // read, and waiting for its check
        c.change(service.Store());
        release.set_value();
        Service::AuthReply r = reply.get();
        EXPECT_EQ(r.error, oscar::kAuthUnavailable) << c.what;
        EXPECT_TRUE(r.cookie.empty()) << c.what;
        EXPECT_NE(service.LogText().find("refused Bob from 127.0.0.1: account changed during sign-on"),
                  std::string::npos)
            << c.what;
    }
}

// The change lands after the cookie was issued and nothing told the sign-on
// server (the control channel's word may come late): BOS checks the account.
TEST(Network, ACookieOfAnAccountChangedSinceIsRefusedAtBos) {
    Service service;
    Service::AuthReply reply = service.Authorize("Bob");
    ASSERT_FALSE(reply.cookie.empty());
    service.Store().SetPasswordHash("Bob", HashPassword("new pw"));
    auto bob = service.Redeem(reply);
    EXPECT_EQ(bob->Recv().first, static_cast<unsigned>(CHANNEL_CLOSE));
    EXPECT_EQ(bob->Recv().first, 0u) << "and closed";
    // The session's last line follows its close.
    for (int i = 0; i < 100 && service.LogText().find("sign-off Bob") == std::string::npos; i++)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(service.LogText().find("refused Bob from 127.0.0.1: account changed during sign-on"), std::string::npos)
        << service.LogText();
    EXPECT_NE(service.LogText().find("sign-off Bob from 127.0.0.1: account changed"), std::string::npos)
        << service.LogText();
    // With the new password he signs on as ever.
    auto again = service.SignOn("Bob", "new pw");
    EXPECT_EQ(again->Sync(), std::vector<Seen>{});
}

TEST(Network, AClientThatStopsReadingIsDroppedAndItsMessagesKeptOnce) {
    HubOptions options;
    options.message_rate = 0;
    options.mailbox_max = 0;
    Service service(options);
    auto alice = service.SignOn("Alice Smith");
    auto bob = service.SignOn("Bob");
    bob->Sync();
    bob->SmallReceiveBuffer();
    int sent = 0;
    for (; sent < 3000 && service.LogText().find("not reading") == std::string::npos; sent++) {
        char number[8];
        std::snprintf(number, sizeof number, "%05d ", sent);
        auto im = ImData("Bob", number + std::string(900, 'x'));
        alice->SendSnac(0x0004, 0x0006, 100, im.data(), static_cast<int>(im.size()));
        if (sent % 50 == 49)
            alice->Sync();
    }
    alice->Sync();
    ASSERT_NE(service.LogText().find("not reading"), std::string::npos);
    // What Bob's TCP took he can still read; the rest is mail, and nothing is both.
    int received = 0;
    for (const Seen &s : bob->Until([](const Seen &) { return false; }))
        if (s.kind == EVT_IM_RECEIVED) {
            EXPECT_EQ(s.text.substr(0, 5), (std::to_string(100000 + received)).substr(1));
            received++;
        }
    bob = service.SignOn("Bob");
    auto seen = bob->Sync();
    int kept = 0;
    for (const Seen &s : seen)
        if (s.kind == EVT_MAIL_NOTICE)
            kept = s.value;
    EXPECT_GT(kept, 0);
    EXPECT_EQ(received + kept, sent);
}

TEST(Network, AnAcceptLoopOutOfDescriptorsWaitsInsteadOfSpinning) {
    Service service;
    // Connections the kernel completes into the backlog, then no descriptor
    // left for accept to take them with.
    std::vector<int> waiting;
    for (int i = 0; i < 8; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(service.AuthPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        waiting.push_back(fd);
    }
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    int highest = 0;
    for (int fd = 0; fd < 4096; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            highest = fd;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    double before = CpuSeconds();
    std::this_thread::sleep_for(1500ms);
    double spent = CpuSeconds() - before;
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(spent, 0.3) << "the accept loop spun while out of descriptors";
    // With descriptors again, the waiting connections are taken and greeted.
    pollfd p{waiting[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 3000), 1);
    for (int fd : waiting)
        close(fd);
}

}  // namespace
}  // namespace bwl
