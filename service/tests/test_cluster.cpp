// Nodes of one service in one process, each with a hub of its own, through a
// real redis-server that the test starts on a free loopback port, stops,
// freezes and starts again.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/cluster_events.h"
#include "cluster/cluster_keys.h"
#include "cluster/shared_state.h"
#include "core/hub.h"
#include "cluster/redis_link.h"
#include "store/store_sqlite.h"
#include "store/store_workers.h"
#include "test_io.h"
#include "test_support.h"

namespace bwl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Im;
using testing::Offline;
using testing::Online;
using testing::RecordingPeer;
using testing::Seen;
using Events = std::vector<Seen>;

// Binding to port 0 lets the kernel choose an unused port. The acceptor closes on return, which
// leaves the port for redis-server to bind.
std::uint16_t FreePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// A redis-server of the test's own, without persistence.
class RedisServer {
public:
    // The port is chosen once and kept over Stop and Start, so links find the restarted server at
    // the address they already have.
    RedisServer() : port_(FreePort()) { Start(); }
    ~RedisServer() { Stop(); }

    // Returns once the server accepts connections, so callers can use it at once. It comes up
    // empty each time, with nothing kept from an earlier run.
    void Start() {
        std::string port = std::to_string(port_);
        std::vector<std::string> args{"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--logfile", ""};
        // These pointers lead into the strings of `args`, which must stay unchanged until the
        // exec. The list is built before the fork because a restart happens while store threads
        // run: the child has a copy of the calling thread alone, and a lock held by another thread
        // would stay locked there.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        // execvp finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("cannot start redis-server");
        if (pid_ == 0) {
            int quiet = open("/dev/null", O_WRONLY);
            // Standard output is silenced, while standard error stays open so that a failure to
            // start can still be seen.
            dup2(quiet, 1);
            execvp("redis-server", argv.data());
            // Reached when the exec fails. _exit skips the exit handlers and the buffered output
            // that the child copied from the test process.
            _exit(127);
        }
        // Up to 500 tries, 10 ms apart, give the server about five seconds. Each try uses a new
        // socket, since one whose connect failed is not reused.
        for (int i = 0; i < 500; i++) {
            asio::io_context io;
            asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
            if (!ec)
                return;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("redis-server did not start");
    }
    void Stop() {
        // Makes a second Stop harmless, as when the destructor follows a test's own call. The
        // check matters: kill() with -1 would signal every process this user may signal.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGCONT);
        kill(pid_, SIGKILL);
        // Waits until the process is really gone, so that its port is free for the next Start and
        // no zombie is left.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // A stopped process keeps its connections open in the kernel. Clients see silence rather than
    // a closed connection, which is a different failure from Stop.
    void Freeze() { kill(pid_, SIGSTOP); }
    void Thaw() { kill(pid_, SIGCONT); }
    RedisAddress Address() const { return RedisAddress{"127.0.0.1", port_, ""}; }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

using testing::Await;
using testing::RunUntil;

TEST(RedisLink, RepliesComeInOrderAndAFailedServerFailsCallsUntilItIsBack) {
    RedisServer redis;
    asio::io_context io;
    // The callbacks below write to these locals without a lock, because they run on this thread
    // while the test drives `io`.
    std::vector<std::string> log;
    auto link = std::make_shared<RedisLink>(io.get_executor(), redis.Address(),
                                            [&](std::string_view line) { log.emplace_back(line); });
    int ups = 0, downs = 0;
    link->Start([&] { ups++; }, [&] { downs++; });
    ASSERT_TRUE(RunUntil(io, [&] { return link->Up(); }));

    // On a fresh server INCR answers 1, 2, 3 and so on, so the reply at position i must be i + 1.
    // A failed call is recorded as -1, and a swapped pair shows as well.
    std::vector<long long> counts;
    for (int i = 0; i < 1000; i++)
        link->Command({"INCR", "n"}, [&](std::optional<RedisReply> r) { counts.push_back(r ? r->integer : -1); });
    // NUL, CR LF, a byte over 127 and two type marks of the Redis protocol: the value survives
    // only if it travels by length. The length 6 is given because the literal starts with a NUL.
    std::string binary("\0\r\n\xff$*", 6);
    link->Command({"SET", "k", binary});
    std::optional<RedisReply> got;
    link->Command({"GET", "k"}, [&](std::optional<RedisReply> r) { got = r; });
    // GET was sent last, so with replies in order its answer means that all the counts are in.
    ASSERT_TRUE(RunUntil(io, [&] { return got.has_value(); }));
    ASSERT_EQ(counts.size(), 1000u);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(counts[static_cast<std::size_t>(i)], i + 1);
    EXPECT_EQ(got->str, binary);

    redis.Stop();
    ASSERT_TRUE(RunUntil(io, [&] { return !link->Up(); }));
    std::exception_ptr error;
    // With the link down a call must fail within the second rather than wait for the server to
    // come back.
    Await(io, link->Call({"PING"}), &error, 1s);
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), RedisUnavailable);

    redis.Start();
    ASSERT_TRUE(RunUntil(io, [&] { return link->Up(); }, 10s));
    auto pong = Await(io, link->Call({"PING"}));
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->str, "PONG");
    // One up for the first connection and one for the return. Failed tries in between must not
    // count as further downs.
    EXPECT_EQ(ups, 2);
    EXPECT_EQ(downs, 1);
    int unreachable = 0, again = 0;
    for (const std::string &line : log) {
        unreachable += line.find("is unreachable") != std::string::npos;
        again += line.find("is reachable again") != std::string::npos;
    }
    EXPECT_EQ(unreachable, 1) << "said once however many tries failed";
    EXPECT_EQ(again, 1);
    link->Stop();
}

TEST(RedisLink, AServerThatStopsAnsweringIsGivenUp) {
    RedisServer redis;
    asio::io_context io;
    // This link has no log function and gets empty callbacks, and must work without them.
    auto link = std::make_shared<RedisLink>(io.get_executor(), redis.Address(), nullptr);
    link->Start({}, {});
    ASSERT_TRUE(RunUntil(io, [&] { return link->Up(); }));
    // The connection stays open, so nothing but the link's own time limit can end the call below.
    redis.Freeze();
    auto began = std::chrono::steady_clock::now();
    std::exception_ptr error;
    Await(io, link->Call({"PING"}), &error, 10s);
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(error);
    // The two seconds on top of kAnswerTime are slack for a slow machine.
    EXPECT_LT(waited, RedisLink::kAnswerTime + 2s);
    redis.Thaw();
    EXPECT_TRUE(RunUntil(io, [&] { return link->Up(); }, 10s));
    link->Stop();
}

// Each call opens the file anew, so every node has a store object of its own and they share data
// through the database file alone.
std::vector<std::unique_ptr<Store>> OneStore(const std::filesystem::path &file) {
    std::vector<std::unique_ptr<Store>> stores;
    stores.push_back(std::make_unique<SqliteStore>(file));
    return stores;
}

// One node: a hub with its store threads on the shared store, and its link
// to the cluster.
struct Lease {
    // The fence must be shorter than the expiry: a node cut off from Redis ends its sessions at
    // 700 ms, while the others count it as present until 1000 ms. The reverse would leave a time
    // in which a member could have two sessions.
    std::chrono::milliseconds expiry{1000}, fence{700};
};

struct Node {
    // The hub's timer function does nothing, so work that the hub puts off for later never runs in
    // these tests. Every node logs to the same `log`, the cluster's lines under the node's name.
    Node(asio::io_context &io, const std::filesystem::path &store, const RedisAddress &redis, std::string name,
         std::vector<std::string> &log, Lease lease = {})
        : workers(io.get_executor(), OneStore(store), [&log](std::string_view l) { log.emplace_back(l); }),
          hub(workers, [](std::chrono::milliseconds, std::function<void()>) {},
              [&log](std::string_view l) { log.emplace_back(l); }, Options()) {
        ClusterOptions o;
        o.redis = RedisSeeds{{redis}};
        o.node = name;
        // A label to compare in the cookie test: nothing listens at this address.
        o.bos = name + ":5191";
        // Three beats fit into the default fence of 700 ms, so a single late one does not end the
        // sessions.
        o.beat = 200ms;
        o.handout_lag = 400ms;
        o.expiry = lease.expiry;
        o.fence = lease.fence;
        o.ack_time = 1000ms;
        o.try_wait = 300ms;
        cluster = std::make_unique<Cluster>(io.get_executor(), o, hub,
                                            [&log, name](std::string_view l) { log.push_back(name + ": " + std::string(l)); });
        // Set before Start, so the hub can already reach the other nodes when the cluster begins
        // to work.
        hub.SetElsewhere(cluster.get());
        cluster->Start();
    }
    ~Node() {
        // A test that plays a node's sudden death resets `cluster` itself, and then there is
        // nothing left to stop here.
        if (cluster)
            cluster->Stop();
        workers.Stop();
    }
    static HubOptions Options() {
        HubOptions o;
        // One test sends 300 messages in a single loop and expects every one, so no rate limit may
        // step in.
        o.message_rate = 0;
        return o;
    }
    // The order matters: the hub refers to the workers and the cluster to the hub, and members are
    // destroyed in reverse.
    StoreWorkers workers;
    Hub hub;
    std::unique_ptr<Cluster> cluster;
};

class ClusterTest : public ::testing::Test {
protected:
    // Alice and Bob have each other as buddies and so see each other come and go. Carol is on
    // nobody's list, so her sign-ons cause no events for them.
    explicit ClusterTest(Lease lease = {}) : lease_(lease) {
        for (const char *name : {"Alice", "Bob", "Carol"})
            store_.AddAccount(name, "unused hash");
        store_.AddBuddy("Bob", "Alice");
        store_.AddBuddy("Alice", "Bob");
        a_ = std::make_unique<Node>(io_, file_, redis_.Address(), "node-a", log_, lease_);
        b_ = std::make_unique<Node>(io_, file_, redis_.Address(), "node-b", log_, lease_);
        // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in
        // a constructor.
        EXPECT_TRUE(RunUntil(io_, [&] { return a_->cluster->Joined() && b_->cluster->Joined(); }));
        // Every Take() on these peers first lets both nodes work for a moment. That is why tests
        // can send and then take without a wait in between.
        for (RecordingPeer *p : {&alice_, &bob_, &carol_})
            p->before_take = [this] { Settle(); };
    }
    // The condition is never true, so this always runs the loop for the full 100 ms. Checks that
    // nothing arrived mean nothing arrived within that time.
    void Settle() { RunUntil(io_, [] { return false; }, 100ms); }
    // Goes straight to the hub without Cluster::Claim, so it does not end a session the member has
    // on another node. Tests of that call Claim themselves.
    void SignOn(Node &node, RecordingPeer &peer, std::string_view name) {
        node.hub.Begin(peer, name, store_.Buddies(name));
        node.hub.Ready(peer);
        Settle();
    }

    // Declaration order counts here: `file_` needs `dir_`, and `store_` needs `file_`. The nodes
    // come after the server, `io_` and `log_`, and so are destroyed while those still exist, which
    // their Stop calls and log lines need.
    Lease lease_;
    RedisServer redis_;
    testing::TempDir dir_;
    std::filesystem::path file_ = dir_.path() / "shared.db";
    SqliteStore store_{file_};
    asio::io_context io_;
    std::vector<std::string> log_;
    std::unique_ptr<Node> a_, b_;
    RecordingPeer alice_, bob_, carol_;
};

TEST_F(ClusterTest, PresenceAndMessagesCrossNodesAsOnOne) {
    SignOn(*a_, alice_, "Alice");
    alice_.Take();
    SignOn(*b_, bob_, "Bob");
    EXPECT_EQ(bob_.Take(), (Events{Online("Alice")})) << "a buddy on another node is online at ready";
    EXPECT_EQ(alice_.Take(), (Events{Online("Bob")})) << "and its watchers there see it arrive";

    // Markup, an entity and a byte that is not valid UTF-8 must arrive unchanged. The recipient is
    // written "bob" below, so the match across nodes ignores case.
    std::string text = "<HTML>caf\xe9 &amp; more</HTML>";
    a_->hub.SendIm(alice_, "bob", text, 1);
    b_->hub.SendIm(bob_, "Alice", "back", 2);
    EXPECT_EQ(bob_.Take(), (Events{Im("Alice", text)}));
    EXPECT_EQ(alice_.Take(), (Events{Im("Bob", "back")}));
    EXPECT_EQ(a_->cluster->AwaitingAck(), 0u) << "acknowledged";
    // The bot is listed with the node's own members, and Bob, who is on the other node, is not.
    EXPECT_EQ(a_->hub.OnlineNames(), (std::vector<std::string>{"Alice", "WittyCompass"})) << "the hub's own";
    ClusterOnline elsewhere(*a_->cluster);
    EXPECT_EQ(Await(io_, elsewhere.Names(500)), (std::vector<std::string>{"Bob"})) << "as the other node registers them";
    EXPECT_EQ(Await(io_, elsewhere.Count()), 1u);
    EXPECT_EQ(Await(io_, elsewhere.IsOnline("bob")), true);
    EXPECT_EQ(Await(io_, elsewhere.IsOnline("alice")), false) << "this node's are the hub's to say";

    for (int i = 0; i < 300; i++)
        a_->hub.SendIm(alice_, "Bob", "n" + std::to_string(i), 3);
    // Comparing the whole list catches a lost or doubled message as well as a swapped one.
    Events expected;
    for (int i = 0; i < 300; i++)
        expected.push_back(Im("Alice", "n" + std::to_string(i)));
    EXPECT_EQ(bob_.Take(), expected) << "one sender's messages keep their order";

    b_->hub.Leave(bob_);
    EXPECT_EQ(alice_.Take(), (Events{Offline("Bob")}));
}

TEST_F(ClusterTest, ASignOnOnAnotherNodeEndsTheFirstBeforeItBegins) {
    SignOn(*a_, alice_, "Alice");
    SignOn(*b_, bob_, "Bob");
    alice_.Take();
    bob_.Take();
    // The lambda captures nothing and takes the cluster as a parameter. A coroutine keeps its
    // parameters, but captures would be gone with the temporary lambda once it suspends.
    auto claim = Await(io_, [](Cluster &c) -> asio::awaitable<bool> { co_return co_await c.Claim("alice"); }(*b_->cluster));
    ASSERT_EQ(claim, true);
    // The old session has ended and Bob has seen Alice leave before anything began on the second
    // node, so he never sees her twice.
    EXPECT_EQ(alice_.ended, 1);
    EXPECT_EQ(bob_.Take(), (Events{Offline("Alice")}));
    RecordingPeer again;
    again.before_take = [this] { Settle(); };
    SignOn(*b_, again, "Alice");
    EXPECT_EQ(bob_.Take(), (Events{Online("Alice")}));
}

// Two sign-ons of one member at the same moment through two nodes: each
// takes the member's session on its slot, the later wins and ends the other,
// whichever began first. Each round's claims start together.
TEST_F(ClusterTest, OfTwoSignOnsAtOnceOnTwoNodesOneSessionIsLeft) {
    // Hubs refer to peers by address, and the session left from one round is ended by the claims
    // of the next. All peers therefore live until the end, each in its own allocation so that a
    // growing vector does not move them.
    std::vector<std::unique_ptr<RecordingPeer>> peers;
    for (int round = 0; round < 30; round++) {
        std::vector<RecordingPeer *> begun;
        int finished = 0;
        for (Node *n : {a_.get(), b_.get()}) {
            peers.push_back(std::make_unique<RecordingPeer>());
            RecordingPeer *peer = peers.back().get();
            // co_spawn on an idle loop just queues the claim. Neither runs before RunUntil below,
            // when both are under way together.
            asio::co_spawn(io_, n->cluster->Claim("carol"), [&, n, peer](std::exception_ptr e, bool won) {
                // Counted for a lost or failed claim too, or the wait below would never see two.
                finished++;
                if (e || !won)
                    return;
                n->hub.Begin(*peer, "Carol", {});
                n->hub.Ready(*peer);
                begun.push_back(peer);
            });
        }
        ASSERT_TRUE(RunUntil(io_, [&] { return finished == 2; }, 10s)) << "round " << round;
        Settle();
        std::size_t left = 0;
        for (RecordingPeer *p : begun)
            left += p->ended == 0;
        // One or two sessions may have begun: the loser is either refused by its claim or begins
        // and is ended afterwards. In both cases exactly one remains.
        EXPECT_EQ(left, 1u) << "round " << round << ": " << begun.size() << " began";
        // The hubs must agree with what the peers saw. Each IsOnline counts as 0 or 1.
        EXPECT_EQ(a_->hub.IsOnline("carol") + b_->hub.IsOnline("carol"), 1) << "round " << round;
    }
}

// The recipient's node applies the full-mailbox rule and says so to the
// sender's node, whose member gets the error as on one node.
TEST_F(ClusterTest, AFullMailboxOnAnotherNodeRefusesWhatWouldOnlyBecomeMail) {
    {
        // One transaction makes a single commit of the thousand inserts, which fills Bob's mailbox
        // to its limit.
        Store::Transaction t(store_);
        for (int i = 0; i < 1000; i++)
            store_.AddMail("Bob", "Carol", "s", "b");
        t.Commit();
    }
    SignOn(*a_, alice_, "Alice");
    SignOn(*b_, bob_, "Bob");
    alice_.Take();
    bob_.Take();
    // With this set, a message to Bob could only be kept as mail, and his mailbox has no room.
    // Alice gets an error that carries the number 5 of her request.
    bob_.undelivered = true;
    a_->hub.SendIm(alice_, "Bob", "one", 5);
    EXPECT_EQ(alice_.Take(), (Events{testing::Error(0x0004, 5, 0x0017)}));
    EXPECT_EQ(bob_.Take(), Events{});
    EXPECT_EQ(a_->cluster->AwaitingAck(), 0u) << "answered, not kept as mail later";
    // The mailbox is still full, but a message that can be shown at once needs no room in it. The
    // count stays at 1000.
    bob_.undelivered = false;
    a_->hub.SendIm(alice_, "Bob", "two", 6);
    EXPECT_EQ(bob_.Take(), (Events{Im("Alice", "two")}));
    EXPECT_EQ(alice_.Take(), Events{});
    EXPECT_EQ(store_.MailCount("Bob"), 1000);
}

TEST_F(ClusterTest, ANodeThatDiesWithoutAWordLosesNoMessageAndItsMembersDepart) {
    SignOn(*a_, alice_, "Alice");
    SignOn(*b_, bob_, "Bob");
    alice_.Take();
    // Killed: no farewell, its connections simply close.
    b_->cluster.reset();
    // Node A still believes Bob to be online, so it sends the message on and waits one second
    // (`ack_time`) for an answer. None comes, and it stores the text as mail itself.
    a_->hub.SendIm(alice_, "Bob", "are you there?", 1);
    Settle();
    EXPECT_TRUE(RunUntil(io_, [&] { return store_.Mailbox("Bob").size() == 1; }, 3s))
        << "kept as mail: nobody acknowledged it";
    // The dead node's lease lasts one second at most. The rest of the four seconds is slack.
    EXPECT_TRUE(RunUntil(io_, [&] { return !a_->hub.IsOnline("Bob"); }, 4s)) << "its beat expired";
    EXPECT_EQ(alice_.Take(), (Events{Offline("Bob")}));
    EXPECT_EQ(store_.Mailbox("Bob").at(0).body, "are you there?");
}

TEST_F(ClusterTest, SignOnGoesToTheNodeWithFewestSessionsAndItsCookieOnlyThereOnce) {
    auto hand = [&](Node &n) {
        // Await gives an optional around an optional. This folds a failed or late call into "no
        // cookie", and the ASSERT below catches it. The address passed in must not show up in any
        // result, since the cluster picks the node.
        return Await(io_, ClusterCookies(*n.cluster).HandOut({"Alice", 9}, "unused:5191")).value_or(std::nullopt);
    };
    auto redeem = [&](Node &n, const std::string &cookie) {
        return Await(io_, ClusterCookies(*n.cluster).Redeem(cookie)).value_or(std::nullopt);
    };
    // The counts by node go A 0, B 0: a tie, so A, which was asked. Then A 1, B 0: B. Then A 1, B
    // 1: a tie again, and this time B was asked.
    auto first = hand(*a_);
    auto second = hand(*a_);
    auto third = hand(*b_);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->bos, "node-a:5191") << "a tie goes to the node asked";
    EXPECT_EQ(second->bos, "node-b:5191") << "a cookie handed out counts as a session";
    EXPECT_EQ(third->bos, "node-b:5191");
    // The order of these two tries is the point: the wrong node goes first, and its failed try
    // spends the cookie for the right node too.
    EXPECT_EQ(redeem(*b_, first->cookie), std::nullopt)
        << "a cookie is good only on its node";
    EXPECT_EQ(redeem(*a_, first->cookie), std::nullopt)
        << "and used up by any try";
    EXPECT_EQ(redeem(*b_, second->cookie), (Cookies::Holder{"Alice", 9}));
    EXPECT_EQ(redeem(*b_, second->cookie), std::nullopt) << "once";
    // The change is announced on node A, while the third cookie, not yet used, belongs to node B.
    // It must become worthless there as well.
    a_->cluster->AccountChanged("Alice");
    Settle();
    EXPECT_EQ(redeem(*b_, third->cookie), std::nullopt)
        << "issued before the account changed";
}

TEST_F(ClusterTest, AnAddressHasItsTriesOnceAcrossNodes) {
    using Result = SharedTries::Result;
    const std::string address = "192.0.2.1";
    // Even numbers start on node A and odd ones on node B. A call that fails counts as busy, so it
    // cannot pass for an allowed try.
    auto begin = [&](int i) {
        Node &n = i % 2 ? *b_ : *a_;
        return Await(io_, ClusterTries(*n.cluster).Try("signon", address, "t" + std::to_string(i)))
            .value_or(Result::busy);
    };
    auto finish = [&](int i, bool failed) {
        Node &n = i % 2 ? *a_ : *b_;  // a check may end on any node
        ClusterTries(*n.cluster).Finish("signon", address, "t" + std::to_string(i), failed);
        Settle();
    };
    // Five checks at once, from both nodes: each counts until it ends.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(begin(i), Result::allowed) << i;
    // Try 5 gets no place, which is why it is never finished below.
    EXPECT_EQ(begin(5), Result::busy) << "a sixth waits while five are under way";
    // After these three, tries 3 and 4 are under way and one has failed, which makes three of
    // five. Try 6 is allowed as the fourth.
    finish(0, false);
    finish(1, false);  // right passwords give their tries back
    finish(2, true);
    EXPECT_EQ(begin(6), Result::allowed);
    // Together with try 2 that makes four failures and nothing under way, so one place is left for
    // try 7.
    for (int i : {3, 4, 6})
        finish(i, true);
    EXPECT_EQ(begin(7), Result::allowed) << "four failures: one more check";
    finish(7, true);
    EXPECT_EQ(begin(8), Result::held_off) << "five failures hold the address off on every node";
    EXPECT_EQ(begin(9), Result::held_off);
    EXPECT_EQ(Await(io_, ClusterTries(*a_->cluster).Try("signon", "192.0.2.2", "x")).value_or(Result::busy),
              Result::allowed)
        << "another address is not affected";
}

// Leases long enough for Redis to be stopped and started again well inside
// them, and for a pause to outlast them by a clear margin.
class LeaseTest : public ClusterTest {
protected:
    // An outage of 300 ms is far inside the fence of 2000 ms. A pause of 2500 ms is past the fence
    // but still inside the expiry of 3000 ms, so it is the node's own fence that ends the
    // sessions.
    LeaseTest() : ClusterTest(Lease{3000ms, 2000ms}) {}
    bool Serving() { return a_->cluster->Serving() && b_->cluster->Serving(); }
    // Counts lines in the log that all nodes share, so a message logged once by each of two nodes
    // counts as 2.
    std::size_t Logged(std::string_view what) {
        return static_cast<std::size_t>(
            std::count_if(log_.begin(), log_.end(), [&](const std::string &l) { return l.find(what) != l.npos; }));
    }
};

// Redis away for less than the fence time: every session is kept, and
// members of one node talk on. For longer: every node ends its sessions,
// since the others would take its members for gone, and takes sign-ons
// again once it has joined.
TEST_F(LeaseTest, RedisAwayForLessThanTheFenceKeepsSessionsAndForLongerEndsThemEverywhere) {
    struct Case {
        const char *what;
        std::chrono::milliseconds away;
        bool fenced;
    };
    // Both cases use the same nodes and the same log. The short one must come first, because its
    // check that nobody was fenced covers the whole log.
    for (const Case &c : {Case{"a short outage", 300ms, false}, Case{"a long outage", 2500ms, true}}) {
        SCOPED_TRACE(c.what);
        for (RecordingPeer *p : {&alice_, &bob_, &carol_})
            p->ended_by.reset();
        SignOn(*a_, alice_, "Alice");
        SignOn(*a_, carol_, "Carol");
        SignOn(*b_, bob_, "Bob");
        alice_.Take();
        bob_.Take();
        auto gone = std::chrono::steady_clock::now();
        redis_.Stop();
        // Carol and Alice are both on node A, so this message needs no Redis.
        a_->hub.SendIm(carol_, "Alice", "still here", 1);
        EXPECT_EQ(alice_.Take(), (Events{Im("Carol", "still here")}));
        // Stopping the server and the Take above have used part of the outage already. Subtracting
        // that keeps the whole close to `away`: after 100 ms of settling, 200 of the 300 are left.
        RunUntil(io_, [] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(c.away - (std::chrono::steady_clock::now() - gone)));
        redis_.Start();
        EXPECT_TRUE(RunUntil(io_, [&] { return a_->cluster->Joined() && b_->cluster->Joined(); }, 10s));
        EXPECT_TRUE(Serving()) << "sign-ons taken again";
        if (!c.fenced) {
            for (RecordingPeer *p : {&alice_, &bob_, &carol_})
                EXPECT_FALSE(p->ended_by.has_value());
            EXPECT_EQ(Logged("fenced"), 0u);
            a_->hub.SendIm(alice_, "Bob", "across again", 2);
            EXPECT_EQ(bob_.Take(), (Events{Im("Alice", "across again")}));
            // Each member leaves on its own node, Bob on B and the others on A, so the next case
            // starts without sessions.
            for (RecordingPeer *p : {&alice_, &bob_, &carol_})
                (p == &bob_ ? *b_ : *a_).hub.Leave(*p);
            Settle();
            continue;
        }
        for (RecordingPeer *p : {&alice_, &bob_, &carol_})
            EXPECT_EQ(p->ended_by, EndReason::lost_cluster);
        // The text stops after "2." so that any fraction of a second matches.
        EXPECT_EQ(Logged("fenced: no lease renewal confirmed for 2."), 2u) << "once on each node";
        // Only node A had two sessions. Node B ended one, and its line does not match.
        EXPECT_EQ(Logged("ended 2 session(s)"), 1u);
        EXPECT_EQ(a_->hub.SessionCount() + b_->hub.SessionCount(), 0u);
        RecordingPeer alice;
        alice.before_take = [this] { Settle(); };
        SignOn(*a_, alice, "Alice");
        SignOn(*b_, bob_, "Bob");
        // Waits until node A knows of Bob again, since a message sent earlier could find him
        // offline.
        EXPECT_TRUE(RunUntil(io_, [&] { return a_->hub.IsOnline("Bob"); }, 5s)) << "presence whole again";
        a_->hub.SendIm(alice, "Bob", "after", 3);
        EXPECT_EQ(bob_.Take(), (Events{Online("Alice"), Im("Alice", "after")}));
    }
}

// Both nodes share this io_context: not running it is a pause of both. What
// queued meanwhile (a message from another node, one from a member here)
// reaches nobody: the sessions end first. The message from afar is left
// unacknowledged to its sender's node, which keeps it as mail (and may
// have done so already).
TEST_F(LeaseTest, ANodePausedPastItsLeaseEndsItsSessionsBeforeItDeliversWhatQueued) {
    SignOn(*a_, alice_, "Alice");
    SignOn(*a_, carol_, "Carol");
    alice_.Take();
    // Sleeping without running the loop means that no beat is sent and no timer fires, as if the
    // process had been suspended.
    std::this_thread::sleep_for(2500ms);
    std::string message;
    // No node-c exists in this test, so nobody keeps the message as mail on its behalf. Any mail
    // found at the end would be node A's doing.
    AppendEvent(message, ClusterEvent{ClusterEvent::Kind::im, 1, "node-c", "Bob", "alice", "queued"});
    std::string why;
    // RunOnce is not given `io_`, so the message reaches Redis while both nodes remain paused.
    ASSERT_TRUE(RunOnce(RedisSeeds{{redis_.Address()}}, keys::ToMember("alice"),
                        {"SPUBLISH", keys::ToMember("alice"), message}, why))
        << why;
    // A direct call into the hub, made before the loop has run and so before the node can notice
    // that its fence time has passed. The Take below is the first thing to run the loop.
    a_->hub.SendIm(carol_, "Alice", "while paused", 1);
    EXPECT_EQ(alice_.Take(), Events{});
    EXPECT_EQ(alice_.ended_by, EndReason::lost_cluster);
    EXPECT_EQ(carol_.ended_by, EndReason::lost_cluster);
    EXPECT_TRUE(RunUntil(io_, [&] { return Serving(); }, 5s)) << "joined again by itself";
    EXPECT_EQ(alice_.Take(), Events{});
    // The sender's node keeps what was not acknowledged. A copy stored here too would give Alice
    // the message twice.
    EXPECT_EQ(store_.Mailbox("Alice").size(), 0u) << "not kept here as well";
}

// A second process under a live node's name waits, sees the lease renewed,
// and gives way; a node that died without a word is replaced once its lease
// has lapsed.
TEST_F(LeaseTest, ANameIsOneProcesssWhileItsLeaseLasts) {
    std::optional<std::string> refused;
    auto second = std::make_unique<Node>(io_, file_, redis_.Address(), "node-a", log_, lease_);
    // The node has already been started by its constructor, but nothing happens on it until the
    // loop runs, so the handler is set in time.
    second->cluster->on_name_taken = [&](const std::string &why) { refused = why; };
    EXPECT_TRUE(RunUntil(io_, [&] { return refused.has_value(); }, 5s));
    EXPECT_EQ(refused.value_or(""), "another node is serving as node-a (its lease was renewed while this one waited)");
    EXPECT_FALSE(second->cluster->Joined());
    // The refused node is stopped and destroyed here. This must not release the name that the
    // first one holds, which the message below confirms.
    second.reset();
    SignOn(*a_, alice_, "Alice");
    SignOn(*b_, bob_, "Bob");
    a_->hub.SendIm(alice_, "Bob", "still node-a", 1);
    EXPECT_EQ(bob_.Take(), (Events{Online("Alice"), Im("Alice", "still node-a")})) << "the first serves on";

    b_->hub.Leave(bob_);
    // Destroyed without Stop, so the lease stays in Redis and the next node under this name has to
    // wait for it.
    b_->cluster.reset();
    auto died = std::chrono::steady_clock::now();
    auto again = std::make_unique<Node>(io_, file_, redis_.Address(), "node-b", log_, lease_);
    EXPECT_TRUE(RunUntil(io_, [&] { return again->cluster->Joined(); }, 5s));
    // At most the lease of three seconds plus one second of slack.
    EXPECT_LE(std::chrono::steady_clock::now() - died, lease_.expiry + 1s) << "within the lease it left";
    // At least one line from the refused second node-a and one from the new node-b.
    EXPECT_GE(Logged("waiting for it to lapse"), 2u);
}

}  // namespace
}  // namespace bwl
