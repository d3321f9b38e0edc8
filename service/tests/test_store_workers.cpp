// The store's threads as the network thread sees them: answers come back on
// the network thread, in order for one key, and one failing job takes no
// other down with it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

#include "store/store_sqlite.h"
#include "store/store_workers.h"
#include "test_support.h"

namespace bwl {
namespace {

namespace asio = boost::asio;

// Hands jobs to a StoreWorkers with a key, a function that runs against a Store and a handler for
// its outcome, then drains io_ and looks at what the handlers recorded. Submitting from the test
// body answers nothing yet: the handlers run inside io_.run(), which returns once the jobs are
// answered, so the assertions come after it. store_ is a separate connection to the same file,
// used to set up and to check what the jobs left behind.
class StoreWorkersTest : public ::testing::Test {
protected:
    StoreWorkersTest() { store_.AddAccount("Alice", "hash"); }
    // Stopped before the members go. The logger writes to log_ through `this`, so log_ and io_
    // stand above workers_ and outlive it, and dir_ stands first so that the directory is removed
    // last.
    ~StoreWorkersTest() override { workers_.Stop(); }

    static std::vector<std::unique_ptr<Store>> Stores(const std::filesystem::path &file, int count) {
        std::vector<std::unique_ptr<Store>> stores;
        for (int i = 0; i < count; i++)
            stores.push_back(std::make_unique<SqliteStore>(file, std::chrono::milliseconds(5000)));
        return stores;
    }

    testing::TempDir dir_;
    SqliteStore store_{dir_.path() / "s.db"};
    asio::io_context io_;
    std::vector<std::string> log_;
    // Two threads on one file: keys decide which thread runs a job.
    StoreWorkers workers_{io_.get_executor(), Stores(dir_.path() / "s.db", 2),
                          [this](std::string_view line) { log_.emplace_back(line); }};
};

TEST_F(StoreWorkersTest, AnswersComeOnTheNetworkThreadInOrderForOneKey) {
    const auto network = std::this_thread::get_id();
    std::vector<std::int64_t> ids;
    // Despite its name this turns true when a job runs on the network thread. A plain bool will
    // do: the jobs share one key and so one thread, and it is read after io_.run().
    bool elsewhere = false;
    for (int i = 0; i < 300; i++) {
        workers_.Submit(
            "alice",
            [i, &elsewhere, network](Store &store) {
                elsewhere = elsewhere || std::this_thread::get_id() == network;
                return store.AddMail("Alice", "Bob", "s", "m" + std::to_string(i)).value();
            },
            [&ids, network](std::exception_ptr e, std::int64_t id) {
                EXPECT_EQ(std::this_thread::get_id(), network);
                EXPECT_FALSE(e);
                ids.push_back(id);
            });
    }
    io_.run();
    EXPECT_FALSE(elsewhere) << "a job ran on the network thread";
    ASSERT_EQ(ids.size(), 300u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // The mailbox lists newest first, so job 299's mail leads and job 0's ends the list.
    std::vector<Mail> mails = store_.Mailbox("Alice");
    ASSERT_EQ(mails.size(), 300u);
    EXPECT_EQ(mails.front().body, "m299");
    EXPECT_EQ(mails.back().body, "m0");
}

TEST_F(StoreWorkersTest, AFailingJobTakesNoOtherDown) {
    std::vector<std::string> answers;
    // The name is captured by value, because the job and its handler run after this lambda has
    // returned.
    auto add = [&](std::string name) {
        workers_.Submit(
            "k", [name](Store &store) { return store.AddAccount(name, "h"); },
            [&answers, name](std::exception_ptr e, Store::AddResult) { answers.push_back(name + (e ? " failed" : " added")); });
    };
    add("Carol");
    for (int i = 0; i < 3; i++) {
        workers_.Submit(
            "k",
            [](Store &store) {
                store.AddAccount("Ghost", "h");  // undone with its job
                throw StoreError("refused");
            },
            [&answers](std::exception_ptr e, std::monostate) { answers.push_back(e ? "throw failed" : "throw added"); });
        add("Dana" + std::string(1, static_cast<char>('a' + i)));
    }
    io_.run();
    EXPECT_EQ(answers, (std::vector<std::string>{"Carol added", "throw failed", "Danaa added", "throw failed",
                                                 "Danab added", "throw failed", "Danac added"}));
    EXPECT_TRUE(store_.FindAccount("Danac"));
    EXPECT_FALSE(store_.FindAccount("Ghost"));
}

TEST_F(StoreWorkersTest, ACoroutineGetsTheResultOrTheError) {
    std::optional<Account> found;
    std::string error;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            found = co_await workers_.Call("alice", [](Store &store) { return store.FindAccount("alice"); });
            try {
                // The explicit int is needed since a body that only throws would deduce void. The
                // error comes out of the co_await, and is kept in a local because `detached` drops
                // what leaves the coroutine.
                co_await workers_.Call("", [](Store &) -> int { throw StoreError("no table"); });
            } catch (const StoreError &e) {
                error = e.what();
            }
        },
        asio::detached);
    io_.run();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Alice");
    EXPECT_EQ(error, "no table");
}

}  // namespace
}  // namespace bwl
