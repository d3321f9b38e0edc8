// The slot-routing layer against real servers the test starts itself: a
// cluster of three primaries with a replica each, and one plain server, each
// shape started once for its cases. Slots are moved, half-moved and a primary
// killed under a running RedisCluster; what it did is checked on the nodes
// directly. The pure parts (seeds, redirects, the map) are tables.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <hiredis/hiredis.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster/key_slot.h"
#include "cluster/redis_cluster.h"
#include "cluster/redis_link.h"
#include "test_io.h"
#include "test_support.h"

namespace bwl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Type = RedisReply::Type;

// ---- the pure parts

TEST(RedisSeeds, OneAddressParsesAsItAlwaysHasAndSeveralShareThePassword) {
    struct Case {
        const char *url;
        std::vector<std::pair<std::string, std::uint16_t>> seeds;  // empty: refused
        std::string password;
    } cases[] = {
        {"redis://127.0.0.1", {{"127.0.0.1", 6379}}, ""},
        {"redis://127.0.0.1:7000/", {{"127.0.0.1", 7000}}, ""},
        {"redis://:s3cret@redis.example:7000", {{"redis.example", 7000}}, "s3cret"},
        {"redis://user:pw@host", {{"host", 6379}}, "pw"},
        {"redis://:a@b@host:1", {{"host", 1}}, "a@b"},
        {"redis://:pw@10.0.0.1:7000,10.0.0.2:7001,node-c", {{"10.0.0.1", 7000}, {"10.0.0.2", 7001}, {"node-c", 6379}}, "pw"},
        {"redis://a:1,b:2/", {{"a", 1}, {"b", 2}}, ""},
        {"redis://:p,w@a:1,b:2", {{"a", 1}, {"b", 2}}, "p,w"},
        {"redis://a:1,,b:2", {}, ""},
        {"redis://a:1,", {}, ""},
        {"redis://,a:1", {}, ""},
        {"redis://a:1,b:0", {}, ""},
        {"redis://a:1,b:65536", {}, ""},
        {"redis://a:1,b:x", {}, ""},
        {"redis://a:1/,b:2", {}, ""},
        {"redis://a:", {{"a", 6379}}, ""},  // as RedisAddress has always read it
        {"redis://", {}, ""},
        {"rediss://a:1", {}, ""},
        {"a:1,b:2", {}, ""},
    };
    for (const Case &c : cases) {
        auto seeds = RedisSeeds::Parse(c.url);
        auto single = RedisAddress::Parse(c.url);
        if (c.seeds.empty()) {
            EXPECT_FALSE(seeds) << c.url;
            continue;
        }
        ASSERT_TRUE(seeds) << c.url;
        std::vector<std::pair<std::string, std::uint16_t>> got;
        for (const RedisAddress &a : seeds->seeds) {
            got.emplace_back(a.host, a.port);
            EXPECT_EQ(a.password, c.password) << c.url;
        }
        EXPECT_EQ(got, c.seeds) << c.url;
        EXPECT_EQ(seeds->Password(), c.password) << c.url;
        EXPECT_EQ(seeds->Shown().find(c.password.empty() ? "\n" : c.password), std::string::npos)
            << "never the password: " << seeds->Shown();
        if (c.seeds.size() == 1) {
            ASSERT_TRUE(single) << c.url;
            EXPECT_EQ(single->host, seeds->seeds[0].host);
            EXPECT_EQ(single->port, seeds->seeds[0].port);
            EXPECT_EQ(single->password, seeds->seeds[0].password);
        }
    }
    // Where one address was refused before, it still is.
    for (const char *url : {"redis://", "redis://:pw@", "redis://a/b", "redis://a:0", "http://a"})
        EXPECT_EQ(RedisSeeds::Parse(url).has_value(), RedisAddress::Parse(url).has_value()) << url;
    EXPECT_EQ(RedisSeeds::Parse("redis://:pw@a:1,b:2")->Shown(), "redis://a:1,b:2");
}

TEST(RedisCluster, RedirectsAreRead) {
    struct Case {
        const char *error;
        std::optional<Redirect> redirect;
    } cases[] = {
        {"MOVED 3999 127.0.0.1:6381", Redirect{false, 3999, "127.0.0.1", 6381}},
        {"ASK 3999 127.0.0.1:6381", Redirect{true, 3999, "127.0.0.1", 6381}},
        {"MOVED 0 redis-a.example:7000", Redirect{false, 0, "redis-a.example", 7000}},
        {"MOVED 16383 :7001", Redirect{false, 16383, "", 7001}},  // the answering node's host
        {"MOVED 16384 127.0.0.1:6381", std::nullopt},
        {"MOVED -1 127.0.0.1:6381", std::nullopt},
        {"MOVED 12 127.0.0.1", std::nullopt},
        {"MOVED 12 127.0.0.1:0", std::nullopt},
        {"MOVED 12 127.0.0.1:99999", std::nullopt},
        {"MOVED 12", std::nullopt},
        {"MOVED x 127.0.0.1:6381", std::nullopt},
        {"MOVED  127.0.0.1:6381", std::nullopt},
        {"moved 12 127.0.0.1:6381", std::nullopt},
        {"ASKING 12 127.0.0.1:6381", std::nullopt},
        {"CLUSTERDOWN The cluster is down", std::nullopt},
        {"TRYAGAIN Multiple keys request during rehashing of slot", std::nullopt},
        {"ERR wrong number of arguments", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        auto got = ParseRedirect(c.error);
        ASSERT_EQ(got.has_value(), c.redirect.has_value()) << c.error;
        if (!got)
            continue;
        EXPECT_EQ(got->ask, c.redirect->ask) << c.error;
        EXPECT_EQ(got->slot, c.redirect->slot) << c.error;
        EXPECT_EQ(got->host, c.redirect->host) << c.error;
        EXPECT_EQ(got->port, c.redirect->port) << c.error;
    }
}

RedisReply Int(long long n) { return RedisReply{Type::integer, "", n, {}}; }
RedisReply Str(std::string s) { return RedisReply{Type::string, std::move(s), 0, {}}; }
RedisReply Arr(std::vector<RedisReply> e) { return RedisReply{Type::array, "", 0, std::move(e)}; }
RedisReply Node(std::string host, long long port) { return Arr({Str(std::move(host)), Int(port), Str("0123abcd"), Arr({})}); }

TEST(RedisCluster, TheSlotMapIsReadFromClusterSlots) {
    struct Case {
        const char *what;
        RedisReply reply;
        std::optional<std::vector<SlotRange>> ranges;
    } cases[] = {
        {"three primaries with replicas",
         Arr({Arr({Int(0), Int(5460), Node("127.0.0.1", 7000), Node("127.0.0.1", 7003)}),
              Arr({Int(5461), Int(10922), Node("127.0.0.1", 7001), Node("127.0.0.1", 7004)}),
              Arr({Int(10923), Int(16383), Node("127.0.0.1", 7002)})}),
         std::vector<SlotRange>{{0, 5460, "127.0.0.1", 7000}, {5461, 10922, "127.0.0.1", 7001},
                                {10923, 16383, "127.0.0.1", 7002}}},
        {"a node without its id, a host unknown to itself",
         Arr({Arr({Int(7), Int(7), Arr({Str(""), Int(7005)})})}), std::vector<SlotRange>{{7, 7, "", 7005}}},
        {"no slots yet", Arr({}), std::vector<SlotRange>{}},
        {"not an array", Str("OK"), std::nullopt},
        {"last slot too far", Arr({Arr({Int(0), Int(16384), Node("h", 1)})}), std::nullopt},
        {"first after last", Arr({Arr({Int(9), Int(8), Node("h", 1)})}), std::nullopt},
        {"negative", Arr({Arr({Int(-1), Int(8), Node("h", 1)})}), std::nullopt},
        {"no primary", Arr({Arr({Int(0), Int(8)})}), std::nullopt},
        {"a port out of range", Arr({Arr({Int(0), Int(8), Node("h", 0)})}), std::nullopt},
        {"a port as text", Arr({Arr({Int(0), Int(8), Arr({Str("h"), Str("7000")})})}), std::nullopt},
        {"slots as text", Arr({Arr({Str("0"), Int(8), Node("h", 1)})}), std::nullopt},
    };
    for (const Case &c : cases) {
        auto got = ParseClusterSlots(c.reply);
        ASSERT_EQ(got.has_value(), c.ranges.has_value()) << c.what;
        if (!got)
            continue;
        ASSERT_EQ(got->size(), c.ranges->size()) << c.what;
        for (std::size_t i = 0; i < got->size(); i++) {
            EXPECT_EQ((*got)[i].first, (*c.ranges)[i].first) << c.what;
            EXPECT_EQ((*got)[i].last, (*c.ranges)[i].last) << c.what;
            EXPECT_EQ((*got)[i].host, (*c.ranges)[i].host) << c.what;
            EXPECT_EQ((*got)[i].port, (*c.ranges)[i].port) << c.what;
        }
    }
}

// ---- servers

// A child process killed with the test, however the test ends.
class Process {
public:
    explicit Process(std::vector<std::string> args, const std::string &output = "/dev/null") {
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("cannot fork");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Process() { Kill(); }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    void Kill() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The exit status, for a process that ends by itself.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

bool Bindable(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    a.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

// A cluster node also listens on its port + 10000 (the bus): both free, and
// below the kernel's ephemeral range so that the bus is not taken by chance.
std::uint16_t FreeNodePort() {
    static std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (;;) {
        auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(12000, 21999)(random));
        if (Bindable(port) && Bindable(static_cast<std::uint16_t>(port + 10000)))
            return port;
    }
}

RedisReply Convert(const redisReply &r) {
    RedisReply out;
    switch (r.type) {
    case REDIS_REPLY_STRING: out.type = Type::string; out.str.assign(r.str, r.len); break;
    case REDIS_REPLY_STATUS: out.type = Type::status; out.str.assign(r.str, r.len); break;
    case REDIS_REPLY_ERROR: out.type = Type::error; out.str.assign(r.str, r.len); break;
    case REDIS_REPLY_INTEGER: out.type = Type::integer; out.integer = r.integer; break;
    case REDIS_REPLY_ARRAY:
        out.type = Type::array;
        for (std::size_t i = 0; i < r.elements; i++)
            out.elements.push_back(Convert(*r.element[i]));
        break;
    default: break;
    }
    return out;
}

// One command on a connection of its own, not following any redirect: what
// that node itself says. Nothing when it cannot be reached.
std::optional<RedisReply> Direct(std::uint16_t port, const std::vector<std::string> &args,
                                 const std::string &password = "") {
    timeval timeout{2, 0};
    std::unique_ptr<redisContext, void (*)(redisContext *)> c(redisConnectWithTimeout("127.0.0.1", port, timeout),
                                                              [](redisContext *x) { if (x) redisFree(x); });
    if (!c || c->err)
        return std::nullopt;
    redisSetTimeout(c.get(), timeout);
    auto run = [&](const std::vector<std::string> &a) -> std::optional<RedisReply> {
        std::vector<const char *> argv;
        std::vector<std::size_t> lengths;
        for (const std::string &s : a) {
            argv.push_back(s.data());
            lengths.push_back(s.size());
        }
        auto *r = static_cast<redisReply *>(redisCommandArgv(c.get(), static_cast<int>(a.size()), argv.data(), lengths.data()));
        if (!r)
            return std::nullopt;
        RedisReply out = Convert(*r);
        freeReplyObject(r);
        return out;
    };
    if (!password.empty() && !run({"AUTH", password}))
        return std::nullopt;
    return run(args);
}

std::string Text(const std::optional<RedisReply> &r) { return r ? r->str : "(unreachable)"; }

bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::vector<std::string> RedisServerArgs(std::uint16_t port, const std::filesystem::path &dir) {
    return {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no", "--dir", dir.string(), "--logfile", ""};
}

// Six nodes: three primaries, a replica each, every slot covered.
class SixNodes {
public:
    SixNodes() {
        for (int i = 0; i < 6; i++) {
            std::uint16_t port = FreeNodePort();
            while (std::find(ports_.begin(), ports_.end(), port) != ports_.end())
                port = FreeNodePort();
            ports_.push_back(port);
            auto args = RedisServerArgs(port, dir_.path());
            args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-config-file",
                                     (dir_.path() / ("nodes-" + std::to_string(port) + ".conf")).string(),
                                     "--cluster-node-timeout", "2000"});
            servers_[port] = std::make_unique<Process>(args);
        }
        for (std::uint16_t port : ports_)
            if (!WaitFor([&] { return Direct(port, {"PING"}).has_value(); }, 5s))
                throw std::runtime_error("a cluster node did not start");
        std::vector<std::string> create{"redis-cli", "--cluster", "create"};
        for (std::uint16_t port : ports_)
            create.push_back("127.0.0.1:" + std::to_string(port));
        for (std::string a : {"--cluster-replicas", "1", "--cluster-yes"})
            create.push_back(a);
        std::string output = (dir_.path() / "create.log").string();
        if (Process(create, output).Wait() != 0)
            throw std::runtime_error("redis-cli --cluster create failed; see " + output);
        bool ok = WaitFor([&] {
            for (std::uint16_t port : ports_) {
                auto info = Direct(port, {"CLUSTER", "INFO"});
                if (!info || info->str.find("cluster_state:ok") == std::string::npos)
                    return false;
                // A replica that has not synchronised yet is not promoted.
                auto replication = Direct(port, {"INFO", "replication"});
                if (!replication || (replication->str.find("role:slave") != std::string::npos &&
                                     replication->str.find("master_link_status:up") == std::string::npos))
                    return false;
            }
            return true;
        }, 30s);
        if (!ok)
            throw std::runtime_error("the cluster did not become ok");
    }

    const std::vector<std::uint16_t> &Ports() const { return ports_; }
    std::string Seeds() const {
        std::string url = "redis://";
        for (std::size_t i = 0; i < 3; i++) {
            if (i)
                url += ',';
            url += "127.0.0.1:" + std::to_string(ports_[i]);
        }
        return url;
    }
    void Kill(std::uint16_t port) {
        servers_.at(port)->Kill();
        dead_.push_back(port);
    }
    std::uint16_t Alive() const {
        for (std::uint16_t p : ports_)
            if (std::find(dead_.begin(), dead_.end(), p) == dead_.end())
                return p;
        return 0;
    }
    // The slot's primary as the nodes see it now.
    std::uint16_t Owner(std::uint16_t slot) const {
        auto map = Direct(Alive(), {"CLUSTER", "SLOTS"});
        auto ranges = map ? ParseClusterSlots(*map) : std::nullopt;
        for (const SlotRange &r : ranges.value_or(std::vector<SlotRange>{}))
            if (r.first <= slot && slot <= r.last)
                return r.port;
        return 0;
    }
    std::vector<std::uint16_t> Primaries() const {
        std::vector<std::uint16_t> out;
        for (std::uint16_t p : ports_) {
            if (std::find(dead_.begin(), dead_.end(), p) != dead_.end())
                continue;
            auto role = Direct(p, {"ROLE"});
            if (role && !role->elements.empty() && role->elements[0].str == "master")
                out.push_back(p);
        }
        return out;
    }
    static std::string Id(std::uint16_t port) { return Text(Direct(port, {"CLUSTER", "MYID"})); }

    // The slot's keys migrated and its ownership given to `to`, on every
    // primary (the new owner first, as the nodes expect).
    void Move(std::uint16_t slot, std::uint16_t to) {
        std::uint16_t from = Owner(slot);
        std::string s = std::to_string(slot);
        Check(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", Id(from)});
        Check(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", Id(to)});
        MigrateKeys(slot, from, to);
        Check(to, {"CLUSTER", "SETSLOT", s, "NODE", Id(to)});
        Check(from, {"CLUSTER", "SETSLOT", s, "NODE", Id(to)});
        for (std::uint16_t p : Primaries())
            if (p != to && p != from)
                Check(p, {"CLUSTER", "SETSLOT", s, "NODE", Id(to)});
    }
    void MigrateKeys(std::uint16_t slot, std::uint16_t from, std::uint16_t to) {
        auto keys = Direct(from, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "1000"});
        if (!keys || keys->elements.empty())
            return;
        std::vector<std::string> migrate{"MIGRATE", "127.0.0.1", std::to_string(to), "", "0", "5000", "KEYS"};
        for (const RedisReply &k : keys->elements)
            migrate.push_back(k.str);
        Check(from, migrate);
    }
    static void Check(std::uint16_t port, const std::vector<std::string> &args) {
        auto r = Direct(port, args);
        if (!r || r->IsError())
            throw std::runtime_error(args[0] + " " + args[1] + " on " + std::to_string(port) + ": " + Text(r));
    }

private:
    testing::TempDir dir_;  // the nodes' configuration files, removed after them
    std::vector<std::uint16_t> ports_;
    std::vector<std::uint16_t> dead_;
    std::map<std::uint16_t, std::unique_ptr<Process>> servers_;
};

using testing::RunUntil;

// A RedisCluster on the test's own network thread, and what it said.
struct Client {
    explicit Client(const std::string &url) {
        auto seeds = RedisSeeds::Parse(url);
        if (!seeds)
            throw std::runtime_error("bad seeds " + url);
        cluster = std::make_shared<RedisCluster>(io.get_executor(), *seeds,
                                                 [this](std::string_view line) { log.emplace_back(line); });
        cluster->Start([this] { ups++; }, [this] { downs++; },
                       [this](const std::string &channel, const std::string &payload) {
                           messages.emplace_back(channel, payload);
                       },
                       [this](const std::string &channel) { subscribed[channel]++; });
    }
    ~Client() { cluster->Stop(); }

    // The reply, or nothing when out of reach; the test fails when none comes.
    std::optional<RedisReply> Do(const std::string &key, std::vector<std::string> args) {
        auto answer = std::make_shared<std::optional<std::optional<RedisReply>>>();
        cluster->Command(key, std::move(args), [answer](std::optional<RedisReply> r) { *answer = std::move(r); });
        EXPECT_TRUE(RunUntil(io, [&] { return answer->has_value(); }, 10s));
        return answer->value_or(std::nullopt);
    }
    bool Run(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s) {
        return RunUntil(io, done, limit);
    }
    void Settle(std::chrono::milliseconds time = 200ms) { RunUntil(io, [] { return false; }, time); }

    asio::io_context io;
    std::shared_ptr<RedisCluster> cluster;
    std::vector<std::string> log;
    int ups = 0, downs = 0;
    std::vector<std::pair<std::string, std::string>> messages;
    std::map<std::string, int> subscribed;
};

// A key of `slot`'s primary other than those given, found by trying names.
std::string KeyOwnedBy(const SixNodes &nodes, std::uint16_t port, const std::string &prefix, int from = 0) {
    for (int i = from;; i++) {
        std::string key = prefix + std::to_string(i);
        if (nodes.Owner(KeySlot(key)) == port)
            return key;
    }
}

std::optional<long long> ErrorCount(std::uint16_t port, const std::string &kind) {
    auto info = Direct(port, {"INFO", "errorstats"});
    if (!info)
        return std::nullopt;
    std::string marker = "errorstat_" + kind + ":count=";
    auto at = info->str.find(marker);
    return at == std::string::npos ? 0 : std::stoll(info->str.substr(at + marker.size()));
}

class RedisClusterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nodes_ = new SixNodes(); }
    static void TearDownTestSuite() {
        delete nodes_;
        nodes_ = nullptr;
    }
    static SixNodes &Nodes() { return *nodes_; }
    static SixNodes *nodes_;
};
SixNodes *RedisClusterTest::nodes_ = nullptr;

TEST_F(RedisClusterTest, KeySlotsAreTheNodesOwn) {
    std::mt19937 random(7);
    std::vector<std::string> keys{"{user1000}.following", "{}foo", "foo{}{bar}", "foo{{bar}}zap", "bwl:all"};
    for (int i = 0; i < 40; i++) {
        std::string key;
        for (int n = std::uniform_int_distribution<int>(1, 24)(random); n > 0; n--)
            key += "ab{}:x\xff\x01"[std::uniform_int_distribution<int>(0, 7)(random)];
        keys.push_back(key);
    }
    for (const std::string &key : keys) {
        auto slot = Direct(Nodes().Ports()[0], {"CLUSTER", "KEYSLOT", key});
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->integer, KeySlot(key)) << key;
    }
}

TEST_F(RedisClusterTest, CommandsLandOnThePrimaryOfTheirSlot) {
    Client c(Nodes().Seeds());
    ASSERT_TRUE(c.Run([&] { return c.cluster->Up(); }));
    EXPECT_EQ(c.ups, 1);
    EXPECT_EQ(c.cluster->Shards(), 3u);
    int answered = 0, ok = 0;
    for (int i = 0; i < 300; i++)
        c.cluster->Command("land:" + std::to_string(i), {"SET", "land:" + std::to_string(i), "v" + std::to_string(i)},
                           [&](std::optional<RedisReply> r) {
                               answered++;
                               ok += r && r->str == "OK";
                           });
    ASSERT_TRUE(c.Run([&] { return answered == 300; }));
    EXPECT_EQ(ok, 300);
    std::set<std::uint16_t> owners;
    for (int i = 0; i < 300; i++) {
        std::string key = "land:" + std::to_string(i);
        std::uint16_t owner = Nodes().Owner(KeySlot(key));
        owners.insert(owner);
        EXPECT_EQ(Text(Direct(owner, {"GET", key})), "v" + std::to_string(i)) << key << " on its slot's primary";
    }
    EXPECT_EQ(owners.size(), 3u);
    EXPECT_EQ(ErrorCount(owners.empty() ? 0 : *owners.begin(), "MOVED"), 0) << "no command went astray";

    // Call throws as RedisLink's does.
    std::optional<RedisReply> got;
    std::exception_ptr error;
    asio::co_spawn(c.io, c.cluster->Call("land:7", {"GET", "land:7"}), [&](std::exception_ptr e, RedisReply r) {
        error = e;
        got = std::move(r);
    });
    ASSERT_TRUE(c.Run([&] { return got.has_value(); }));
    EXPECT_FALSE(error);
    EXPECT_EQ(got->str, "v7");
    got.reset();
    asio::co_spawn(c.io, c.cluster->Call("land:7", {"INCR", "land:7"}), [&](std::exception_ptr e, RedisReply r) {
        error = e;
        got = std::move(r);
    });
    ASSERT_TRUE(c.Run([&] { return got.has_value(); }));
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
    EXPECT_GT(c.cluster->BytesRead(), 300u * 5);

    // Another process's one command, through a seed that may not own it.
    for (std::uint16_t seed : Nodes().Primaries()) {
        std::string why;
        std::string url = "redis://127.0.0.1:" + std::to_string(seed);
        EXPECT_TRUE(RunOnce(*RedisSeeds::Parse(url), "once", {"SET", "once", url}, why)) << why;
        EXPECT_EQ(Text(Direct(Nodes().Owner(KeySlot("once")), {"GET", "once"})), url);
    }
    std::string why;
    EXPECT_FALSE(RunOnce(*RedisSeeds::Parse(Nodes().Seeds()), "once", {"INCR", "once"}, why));
    EXPECT_NE(why.find("not an integer"), std::string::npos) << why;
}

TEST_F(RedisClusterTest, AMovedSlotIsFollowedAndTheMapReadAgain) {
    auto primaries = Nodes().Primaries();
    ASSERT_EQ(primaries.size(), 3u);
    std::uint16_t from = primaries[0], to = primaries[1];
    std::string first = KeyOwnedBy(Nodes(), from, "moved:");
    std::string second = KeyOwnedBy(Nodes(), from, "moved:", std::stoi(first.substr(6)) + 1);
    while (KeySlot(second) == KeySlot(first))
        second = KeyOwnedBy(Nodes(), from, "moved:", std::stoi(second.substr(6)) + 1);
    Client c(Nodes().Seeds());
    ASSERT_TRUE(c.Run([&] { return c.cluster->Up(); }));
    EXPECT_EQ(Text(c.Do(first, {"SET", first, "one"})), "OK");
    EXPECT_EQ(Text(c.Do(second, {"SET", second, "two"})), "OK");

    Nodes().Move(KeySlot(first), to);
    Nodes().Move(KeySlot(second), to);
    SixNodes::Check(from, {"CONFIG", "RESETSTAT"});
    EXPECT_EQ(Text(c.Do(first, {"GET", first})), "one") << "MOVED followed";
    EXPECT_EQ(ErrorCount(from, "MOVED"), 1);
    c.Settle(1500ms);  // the map read again meanwhile
    EXPECT_EQ(Text(c.Do(second, {"GET", second})), "two");
    EXPECT_EQ(ErrorCount(from, "MOVED"), 1) << "the other moved slot was known from the map";
    EXPECT_EQ(Text(Direct(to, {"GET", second})), "two");
    EXPECT_EQ(c.downs, 0);
}

TEST_F(RedisClusterTest, AnAskIsFollowedOnceAndLeavesTheMapAlone) {
    auto primaries = Nodes().Primaries();
    ASSERT_EQ(primaries.size(), 3u);
    std::uint16_t from = primaries[2], to = primaries[0];
    std::string key = KeyOwnedBy(Nodes(), from, "ask:");
    std::string slot = std::to_string(KeySlot(key));
    Client c(Nodes().Seeds());
    ASSERT_TRUE(c.Run([&] { return c.cluster->Up(); }));
    EXPECT_EQ(Text(c.Do(key, {"SET", key, "here"})), "OK");

    SixNodes::Check(to, {"CLUSTER", "SETSLOT", slot, "IMPORTING", SixNodes::Id(from)});
    SixNodes::Check(from, {"CLUSTER", "SETSLOT", slot, "MIGRATING", SixNodes::Id(to)});
    Nodes().MigrateKeys(KeySlot(key), from, to);
    SixNodes::Check(from, {"CONFIG", "RESETSTAT"});
    EXPECT_EQ(Text(Direct(to, {"GET", key})), "MOVED " + slot + " 127.0.0.1:" + std::to_string(from))
        << "the importing node takes it only after ASKING";
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(Text(c.Do(key, {"GET", key})), "here");
        EXPECT_EQ(ErrorCount(from, "ASK"), i) << "each time asked at the slot's owner, which is still the map's";
    }
    auto appended = c.Do(key, {"APPEND", key, "!"});
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->integer, 5);
    std::string why;
    EXPECT_TRUE(RunOnce(*RedisSeeds::Parse(Nodes().Seeds()), key, {"APPEND", key, "?"}, why)) << why;
    EXPECT_EQ(Text(Direct(to, {"GET", key})), "MOVED " + slot + " 127.0.0.1:" + std::to_string(from));
    SixNodes::Check(to, {"CLUSTER", "SETSLOT", slot, "NODE", SixNodes::Id(to)});
    SixNodes::Check(from, {"CLUSTER", "SETSLOT", slot, "NODE", SixNodes::Id(to)});
    SixNodes::Check(primaries[1], {"CLUSTER", "SETSLOT", slot, "NODE", SixNodes::Id(to)});
    EXPECT_EQ(Text(Direct(to, {"GET", key})), "here!?");
    EXPECT_EQ(Text(c.Do(key, {"GET", key})), "here!?");
}

TEST_F(RedisClusterTest, ShardedMessagesArriveAndFollowTheirSlot) {
    auto primaries = Nodes().Primaries();
    ASSERT_EQ(primaries.size(), 3u);
    std::uint16_t from = primaries[1], to = primaries[2];
    std::string channel = KeyOwnedBy(Nodes(), from, "bwl:to:node-");
    std::string other = KeyOwnedBy(Nodes(), to, "bwl:to:node-");
    Client c(Nodes().Seeds());
    ASSERT_TRUE(c.Run([&] { return c.cluster->Up(); }));
    c.cluster->Subscribe(channel);
    c.cluster->Subscribe(other);
    c.cluster->Subscribe(channel);
    EXPECT_EQ(c.cluster->Subscriptions(), 2u);
    ASSERT_TRUE(c.Run([&] { return c.subscribed[channel] == 1 && c.subscribed[other] == 1; }));
    auto published = c.Do(channel, {"SPUBLISH", channel, "one"});
    ASSERT_TRUE(published);
    EXPECT_EQ(published->integer, 1) << "heard on the slot's primary";
    EXPECT_EQ(Direct(to, {"SPUBLISH", other, "two"})->integer, 1);
    ASSERT_TRUE(c.Run([&] { return c.messages.size() == 2; }));
    EXPECT_EQ(c.messages, (std::vector<std::pair<std::string, std::string>>{{channel, "one"}, {other, "two"}}));

    Nodes().Move(KeySlot(channel), to);
    ASSERT_TRUE(c.Run([&] { return c.subscribed[channel] == 2; }, 10s)) << "subscribed again where the slot went";
    EXPECT_EQ(Direct(to, {"SPUBLISH", channel, "three"})->integer, 1);
    ASSERT_TRUE(c.Run([&] { return c.messages.size() == 3; }));
    EXPECT_EQ(c.messages.back(), std::make_pair(channel, std::string("three")));
    EXPECT_EQ(Direct(from, {"PUBSUB", "SHARDNUMSUB", channel})->elements.at(1).integer, 0);

    c.cluster->Unsubscribe(channel);
    EXPECT_EQ(c.cluster->Subscriptions(), 1u);
    ASSERT_TRUE(c.Run([&] { return Direct(to, {"SPUBLISH", channel, "four"})->integer == 0; }));
    EXPECT_EQ(Direct(to, {"SPUBLISH", other, "five"})->integer, 1);
    ASSERT_TRUE(c.Run([&] { return c.messages.size() == 4; }));
    EXPECT_EQ(c.messages.back(), std::make_pair(other, std::string("five")));
    EXPECT_EQ(c.subscribed[other], 1) << "the other channel's subscription was left alone";
}

// Last of its suite: the cluster is one primary short afterwards.
TEST_F(RedisClusterTest, AKilledPrimaryIsFollowedToItsPromotedReplica) {
    auto primaries = Nodes().Primaries();
    ASSERT_EQ(primaries.size(), 3u);
    std::uint16_t victim = primaries[0];
    std::string key = KeyOwnedBy(Nodes(), victim, "failover:");
    std::string channel = KeyOwnedBy(Nodes(), victim, "bwl:to:failover-");
    Client c(Nodes().Seeds());
    ASSERT_TRUE(c.Run([&] { return c.cluster->Up(); }));
    c.cluster->Subscribe(channel);
    ASSERT_TRUE(c.Run([&] { return c.subscribed[channel] == 1; }));
    EXPECT_EQ(Text(c.Do(key, {"SET", key, "before"})), "OK");
    c.Do(key, {"WAIT", "1", "2000"});

    Nodes().Kill(victim);
    ASSERT_TRUE(c.Run([&] { return c.downs == 1; }));
    EXPECT_FALSE(c.Do(key, {"GET", key})) << "its primary is out of reach";
    auto began = std::chrono::steady_clock::now();
    std::optional<RedisReply> got;
    while (std::chrono::steady_clock::now() - began < 20s) {
        got = c.Do(key, {"GET", key});
        if (got && !got->IsError())
            break;
        c.Settle(200ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->str, "before");
    ASSERT_TRUE(c.Run([&] { return c.cluster->Up(); }, 5s));
    EXPECT_EQ(c.ups, 2);
    EXPECT_EQ(c.cluster->Shards(), 3u);
    std::uint16_t successor = Nodes().Owner(KeySlot(key));
    EXPECT_NE(successor, victim);
    EXPECT_EQ(Text(Direct(successor, {"GET", key})), "before");

    ASSERT_TRUE(c.Run([&] { return c.subscribed[channel] == 2; }, 10s)) << "subscribed again on the successor";
    EXPECT_EQ(c.Do(channel, {"SPUBLISH", channel, "after"})->integer, 1);
    ASSERT_TRUE(c.Run([&] { return !c.messages.empty(); }));
    EXPECT_EQ(c.messages.back(), std::make_pair(channel, std::string("after")));
}

// One plain redis-server, with a password: the one shard of every slot.
class PlainServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        port_ = FreeNodePort();
        Start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    static void Start() {
        auto args = RedisServerArgs(port_, dir_->path());
        args.push_back("--requirepass");
        args.push_back(kPassword);
        server_ = new Process(args);
        if (!WaitFor([] { return Direct(port_, {"PING"}, kPassword).has_value(); }, 5s))
            throw std::runtime_error("redis-server did not start");
    }
    static void Restart() {
        delete server_;
        server_ = nullptr;
        Start();
    }
    static std::string Url() { return "redis://:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port_); }

    static constexpr const char *kPassword = "open sesame";
    static testing::TempDir *dir_;
    static Process *server_;
    static std::uint16_t port_;
};
testing::TempDir *PlainServerTest::dir_ = nullptr;
Process *PlainServerTest::server_ = nullptr;
std::uint16_t PlainServerTest::port_ = 0;

TEST_F(PlainServerTest, ItServesEverySlot) {
    Client c(Url());
    ASSERT_TRUE(c.Run([&] { return c.cluster->Up(); }));
    EXPECT_EQ(c.cluster->Shards(), 1u);
    for (const char *key : {"foo", "bar", "{user1000}.following", "bwl:nodes"})
        EXPECT_EQ(Text(c.Do(key, {"SET", key, key})), "OK") << key;
    EXPECT_EQ(Text(Direct(port_, {"MGET", "foo", "bar"}, kPassword)->elements.at(1)), "bar")
        << "keys of several slots side by side";

    c.cluster->Subscribe("bwl:all");
    ASSERT_TRUE(c.Run([&] { return c.subscribed["bwl:all"] == 1; }));
    EXPECT_EQ(c.Do("bwl:all", {"SPUBLISH", "bwl:all", "hello"})->integer, 1);
    ASSERT_TRUE(c.Run([&] { return c.messages.size() == 1; }));
    EXPECT_EQ(c.messages[0], std::make_pair(std::string("bwl:all"), std::string("hello")));

    std::string why;
    EXPECT_TRUE(RunOnce(*RedisSeeds::Parse(Url()), "once", {"SET", "once", "1"}, why)) << why;
    EXPECT_EQ(Text(Direct(port_, {"GET", "once"}, kPassword)), "1");
    std::string wrong = "redis://:wrong@127.0.0.1:" + std::to_string(port_);
    EXPECT_FALSE(RunOnce(*RedisSeeds::Parse(wrong), "once", {"SET", "once", "2"}, why));
    EXPECT_NE(why.find("WRONGPASS"), std::string::npos) << why;
    EXPECT_TRUE(RunOnce(*RedisSeeds::Parse("redis://:" + std::string(kPassword) + "@127.0.0.1:1,127.0.0.1:" +
                                           std::to_string(port_)),
                        "once", {"SET", "once", "4"}, why))
        << "the next seed after one that does not answer: " << why;
    EXPECT_EQ(Text(Direct(port_, {"GET", "once"}, kPassword)), "4");
}

TEST_F(PlainServerTest, AWrongPasswordIsNoMap) {
    Client c("redis://:wrong@127.0.0.1:" + std::to_string(port_));
    // Until the log says why no map was read, however slow the machine.
    EXPECT_TRUE(c.Run([&] {
        for (const std::string &line : c.log)
            if (line.find("gave the slot map") != std::string::npos &&
                line.find("refused the password") != std::string::npos)
                return true;
        return false;
    }, 10s));
    EXPECT_FALSE(c.cluster->Up()) << "a refusal is not a server without cluster support";
    EXPECT_EQ(c.cluster->Shards(), 0u);
    EXPECT_FALSE(c.Do("k", {"GET", "k"}));
}

TEST_F(PlainServerTest, ARestartedServerIsSubscribedToAgain) {
    Client c(Url());
    ASSERT_TRUE(c.Run([&] { return c.cluster->Up(); }));
    c.cluster->Subscribe("bwl:to:node-a");
    ASSERT_TRUE(c.Run([&] { return c.subscribed["bwl:to:node-a"] == 1; }));

    Restart();
    ASSERT_TRUE(c.Run([&] { return c.downs == 1; }));
    EXPECT_FALSE(c.Do("k", {"GET", "k"})) << "what comes while it is down fails at once";
    ASSERT_TRUE(c.Run([&] { return c.cluster->Up() && c.subscribed["bwl:to:node-a"] == 2; }, 10s));
    EXPECT_EQ(c.ups, 2);
    EXPECT_EQ(Direct(port_, {"SPUBLISH", "bwl:to:node-a", "back"}, kPassword)->integer, 1);
    ASSERT_TRUE(c.Run([&] { return c.messages.size() == 1; }));
    EXPECT_EQ(c.messages[0].second, "back");
    c.cluster->Stop();
    EXPECT_FALSE(c.Do("k", {"GET", "k"})) << "stopped";
}

}  // namespace
}  // namespace bwl
