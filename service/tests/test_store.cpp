// The service's data, kept alike by both backends: every case runs on a SQLite
// file and on a PostgreSQL database (a fresh UTF8 database per test, on the
// server that BWL_TEST_POSTGRES names; skipped, saying so, without one).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/names.h"
#include "store/store.h"
#include "store/store_copy.h"
#include "store/store_postgres.h"
#include "store/store_sqlite.h"
#include "test_support.h"

namespace bwl {
namespace {

using testing::TempDir;

enum class Backend { sqlite, postgres };

const char *PostgresServer() {
    const char *url = std::getenv("BWL_TEST_POSTGRES");
    return url && *url ? url : nullptr;
}

constexpr const char *kNoPostgres = "BWL_TEST_POSTGRES is not set: no PostgreSQL server to test against";

// `url` with its database replaced by `database`.
std::string WithDatabase(const std::string &url, const std::string &database) {
    std::size_t start = url.find("://") + 3;
    std::size_t end = url.find_first_of("/?", start);
    std::size_t query = url.find('?', start);
    return url.substr(0, end == std::string::npos ? url.size() : end) + "/" + database +
           (query == std::string::npos ? "" : url.substr(query));
}

void PgExec(const std::string &url, const std::string &sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("cannot connect to " + url + ": " + PQerrorMessage(conn.get()));
    PQsetNoticeProcessor(conn.get(), [](void *, const char *) {}, nullptr);
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK)
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
}

// Where a test's store lives: a file in a scratch directory, or a database
// of its own, created UTF8 (where a lone Windows-1252 byte is no text) and
// dropped afterwards. Exec reaches it without the store.
class Site {
public:
    explicit Site(Backend backend) : backend_(backend) {
        if (backend == Backend::sqlite) {
            url_ = "sqlite:" + (dir_.path() / "service.db").string();
            return;
        }
        static std::atomic<int> counter{0};
        database_ = "bwl_store_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        PgExec(PostgresServer(), "CREATE DATABASE " + database_ + " TEMPLATE template0 ENCODING 'UTF8'");
        url_ = WithDatabase(PostgresServer(), database_);
    }
    ~Site() {
        if (!database_.empty()) {
            try {
                PgExec(PostgresServer(), "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
            } catch (const std::exception &e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;

    const std::string &url() const { return url_; }
    std::filesystem::path file() const { return dir_.path() / "service.db"; }
    void Exec(const std::string &sql) const {
        if (backend_ == Backend::postgres)
            return PgExec(url_, sql);
        sqlite3 *db = nullptr;
        sqlite3_open(file().c_str(), &db);
        char *error = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        if (rc != SQLITE_OK)
            throw std::runtime_error(sql + ": " + message);
    }

private:
    Backend backend_;
    TempDir dir_;
    std::string database_;
    std::string url_;
};

std::string BackendName(const ::testing::TestParamInfo<Backend> &info) {
    return info.param == Backend::sqlite ? "Sqlite" : "Postgres";
}

class StoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::postgres && !PostgresServer())
            GTEST_SKIP() << kNoPostgres;
        site_ = std::make_unique<Site>(GetParam());
        store_ = OpenStore(site_->url());
    }
    void TearDown() override { store_.reset(); }

    std::vector<std::string> Names() {
        std::vector<std::string> out;
        for (const Account &a : store_->Accounts())
            out.push_back(a.name);
        return out;
    }
    std::vector<std::string> Senders(std::string_view owner) {
        std::vector<std::string> out;
        for (const Mail &m : store_->Mailbox(owner))
            out.push_back(m.from);
        return out;
    }
    std::vector<std::string> Subjects(const std::vector<Mail> &mails) {
        std::vector<std::string> out;
        for (const Mail &m : mails)
            out.push_back(m.subject);
        return out;
    }
    void AddAccounts(std::initializer_list<const char *> names) {
        for (const char *name : names)
            ASSERT_EQ(store_->AddAccount(name, "h"), Store::AddResult::added) << name;
    }

    std::unique_ptr<Site> site_;
    std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::sqlite, Backend::postgres), BackendName);

TEST_P(StoreTest, AccountsAreFoundInAnyFormAndShownAsRegistered) {
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(store_->AddAccount("Sunny Harbor", "hash-1"), Store::AddResult::added);
    for (const char *form : {"Sunny Harbor", "sunnyharbor", "SUNNY HARBOR", "s u n n y h a r b o r"}) {
        auto account = store_->FindAccount(form);
        ASSERT_TRUE(account) << form;
        EXPECT_EQ(account->name, "Sunny Harbor");
        EXPECT_EQ(account->password_hash, "hash-1");
        EXPECT_EQ(account->profile, "");
    }
    const auto created = std::chrono::system_clock::from_time_t(store_->FindAccount("sunnyharbor")->created);
    EXPECT_GE(created, std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_LE(created, std::chrono::system_clock::now());
    EXPECT_FALSE(store_->FindAccount("Sunny Harbo"));
    EXPECT_FALSE(store_->FindAccount(""));
}

TEST_P(StoreTest, ANameIsTakenInEveryForm) {
    ASSERT_EQ(store_->AddAccount("Sunny Harbor", "hash-1"), Store::AddResult::added);
    for (const char *form : {"Sunny Harbor", "sunnyharbor", "SunnyHarbor", "SUNNY HARBOR"})
        EXPECT_EQ(store_->AddAccount(form, "hash-2"), Store::AddResult::taken) << form;
    EXPECT_EQ(store_->FindAccount("sunnyharbor")->password_hash, "hash-1");
    EXPECT_EQ(store_->FindAccount("sunnyharbor")->name, "Sunny Harbor");
}

TEST_P(StoreTest, AccountsListedByNormalName) {
    for (const char *name : {"carol", "Bob Two", "alice", "Bobby"})
        store_->AddAccount(name, "h");
    EXPECT_EQ(Names(), (std::vector<std::string>{"alice", "Bobby", "Bob Two", "carol"}));
}

TEST_P(StoreTest, PasswordAndProfileChangesReachOnlyExistingAccounts) {
    store_->AddAccount("Alice", "old");
    EXPECT_TRUE(store_->SetPasswordHash("ALICE", "new"));
    EXPECT_EQ(store_->FindAccount("alice")->password_hash, "new");
    EXPECT_FALSE(store_->SetPasswordHash("Nobody", "x"));
    EXPECT_FALSE(store_->FindAccount("Nobody"));

    EXPECT_TRUE(store_->SetProfile("a lice", "I like boats."));
    EXPECT_EQ(store_->FindAccount("Alice")->profile, "I like boats.");
    EXPECT_FALSE(store_->SetProfile("Nobody", "x"));
    // An empty profile, however it is passed, clears it.
    EXPECT_TRUE(store_->SetProfile("Alice", std::string_view()));
    EXPECT_EQ(store_->FindAccount("Alice")->profile, "");
}

TEST_P(StoreTest, SuspensionIsKeptPerAccountUntilLifted) {
    AddAccounts({"Alice", "Bob Two"});
    EXPECT_FALSE(store_->FindAccount("Alice")->suspended) << "a new account may sign on";
    EXPECT_TRUE(store_->SetSuspended("ALICE", true));
    EXPECT_TRUE(store_->SetSuspended("alice", true)) << "suspending twice is no error";
    EXPECT_FALSE(store_->SetSuspended("Nobody", true));
    EXPECT_FALSE(store_->FindAccount("Nobody"));

    store_ = OpenStore(site_->url());  // kept, not just cached
    std::vector<std::pair<std::string, bool>> listed;
    for (const Account &a : store_->Accounts())
        listed.emplace_back(a.name, a.suspended);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{{"Alice", true}, {"Bob Two", false}}));
    EXPECT_EQ(store_->FindAccount("a lice")->password_hash, "h") << "the rest of the account is untouched";

    EXPECT_TRUE(store_->SetSuspended("Alice", false));
    EXPECT_FALSE(store_->FindAccount("Alice")->suspended);
}

// A store from before suspension existed gains the flag, every account
// unsuspended, its data kept.
// A sign-on compares the generation it read before the password check with
// the account's after it: every change that must end sessions advances it,
// and no account ever gets one that another had.
TEST_P(StoreTest, EveryChangeThatEndsSessionsGivesTheAccountANewGeneration) {
    ASSERT_EQ(store_->AddAccount("Alice", "h1"), Store::AddResult::added);
    ASSERT_EQ(store_->AddAccount("Bob", "h1"), Store::AddResult::added);
    std::set<std::int64_t> seen;
    auto generation = [&](const char *name) { return store_->FindAccount(name)->generation; };
    EXPECT_NE(generation("Alice"), 0);
    seen.insert(generation("Alice"));
    const std::int64_t bob = generation("Bob");
    EXPECT_TRUE(seen.insert(bob).second);
    const std::function<void()> changes[] = {
        [&] { store_->SetPasswordHash("alice", "h2"); },
        [&] { store_->SetSuspended("Alice", true); },
        [&] { store_->SetSuspended("Alice", false); },
        [&] {
            store_->RemoveAccount("Alice");
            store_->AddAccount("Alice", "h1");
        },
    };
    for (const auto &change : changes) {
        change();
        EXPECT_TRUE(seen.insert(generation("Alice")).second) << "a generation came back";
    }
    // What changes nothing that a session stands on leaves it as it is.
    std::int64_t before = generation("Alice");
    store_->SetProfile("Alice", "new profile");
    store_->AddBuddy("Alice", "Bob");
    EXPECT_EQ(generation("Alice"), before);
    // A change that finds no account advances no one's.
    EXPECT_FALSE(store_->SetPasswordHash("Nobody", "h"));
    EXPECT_EQ(generation("Bob"), bob);
}

TEST_P(StoreTest, AVersionOneStoreMigratesWithEveryoneUnsuspended) {
    AddAccounts({"Alice"});
    store_->SetProfile("Alice", "kept");
    store_.reset();
    site_->Exec("ALTER TABLE accounts DROP COLUMN suspended");
    site_->Exec("ALTER TABLE accounts DROP COLUMN generation");
    site_->Exec(GetParam() == Backend::sqlite ? "DROP TABLE account_generation" : "DROP SEQUENCE account_generation");
    site_->Exec("UPDATE schema_version SET version = 1");
    store_ = OpenStore(site_->url());
    auto alice = store_->FindAccount("Alice");
    ASSERT_TRUE(alice);
    EXPECT_FALSE(alice->suspended);
    EXPECT_NE(alice->generation, 0) << "accounts from before generations get one";
    AddAccounts({"Bob"});
    EXPECT_GT(store_->FindAccount("Bob")->generation, alice->generation);
    EXPECT_EQ(alice->profile, "kept");
    EXPECT_TRUE(store_->SetSuspended("Alice", true));
    EXPECT_TRUE(store_->FindAccount("Alice")->suspended);
    store_.reset();
    EXPECT_NO_THROW(store_ = OpenStore(site_->url())) << "the new version is recorded";
    EXPECT_TRUE(store_->FindAccount("Alice")->suspended);
}

TEST_P(StoreTest, BuddiesKeepTheirOrderAndTypedFormWithoutRepeats) {
    store_->AddAccount("Alice", "h");
    const std::vector<std::pair<const char *, Store::BuddyResult>> steps = {
        {"Zed", Store::BuddyResult::added},        {"Bob Two", Store::BuddyResult::added},
        {"carol", Store::BuddyResult::added},      {"bobtwo", Store::BuddyResult::already},
        {"BOB TWO", Store::BuddyResult::already},  {"Zed", Store::BuddyResult::already},
        {"Ann", Store::BuddyResult::added},
    };
    for (const auto &[buddy, result] : steps)
        EXPECT_EQ(store_->AddBuddy("alice", buddy), result) << buddy;
    EXPECT_EQ(store_->Buddies("ALICE"), (std::vector<std::string>{"Zed", "Bob Two", "carol", "Ann"}));
    EXPECT_TRUE(store_->Buddies("Bob Two").empty());
}

TEST_P(StoreTest, ABuddyListHoldsAtMostTwoHundred) {
    AddAccounts({"Alice", "Bob"});
    for (std::size_t i = 0; i < kBuddyListMax; i++)
        ASSERT_EQ(store_->AddBuddy("Alice", "buddy" + std::to_string(i)), Store::BuddyResult::added) << i;
    EXPECT_EQ(store_->AddBuddy("Alice", "one more"), Store::BuddyResult::full);
    EXPECT_EQ(store_->AddBuddy("Alice", "Buddy 7"), Store::BuddyResult::already);
    const auto list = store_->Buddies("Alice");
    ASSERT_EQ(list.size(), kBuddyListMax);
    EXPECT_EQ(list.front(), "buddy0");
    EXPECT_EQ(list.back(), "buddy199");
    // Another owner's list is not affected.
    EXPECT_EQ(store_->AddBuddy("Bob", "buddy0"), Store::BuddyResult::added);
}

TEST_P(StoreTest, MailboxNewestFirstWithUnreadCount) {
    AddAccounts({"Alice", "Bob Two"});
    const std::int64_t first = store_->AddMail("Alice", "Bob Two", "one", "first body").value();
    const std::int64_t second = store_->AddMail("alice", "carol", "two", "second body").value();
    const std::int64_t third = store_->AddMail("ALICE", "Bob Two", "three", "third body").value();
    store_->AddMail("Bob Two", "Alice", "elsewhere", "for Bob");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);

    const auto box = store_->Mailbox("Alice");
    ASSERT_EQ(box.size(), 3u);
    EXPECT_EQ(box[0].id, third);
    EXPECT_EQ(box[0].subject, "three");
    EXPECT_EQ(box[0].body, "third body");
    EXPECT_EQ(box[1].from, "carol");
    EXPECT_EQ(box[2].id, first);
    for (const Mail &m : box)
        EXPECT_TRUE(m.unread);
    EXPECT_EQ(store_->UnreadCount("alice"), 3);

    store_->MarkRead("a lice", second);
    EXPECT_EQ(store_->UnreadCount("Alice"), 2);
    EXPECT_FALSE(store_->FindMail("Alice", second)->unread);
    store_->MarkRead("Alice", second);  // again: no change
    EXPECT_EQ(store_->UnreadCount("Alice"), 2);
    EXPECT_EQ(store_->UnreadCount("Bob Two"), 1);
    EXPECT_EQ(store_->UnreadCount("Nobody"), 0);
}

TEST_P(StoreTest, MailBelongsToItsOwnerOnly) {
    AddAccounts({"Alice", "Bob Two"});
    const std::int64_t for_alice = store_->AddMail("Alice", "Bob Two", "hello", "body").value();
    auto mail = store_->FindMail("alice", for_alice);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->from, "Bob Two");
    EXPECT_EQ(mail->subject, "hello");
    EXPECT_EQ(mail->body, "body");
    EXPECT_TRUE(mail->unread);

    EXPECT_FALSE(store_->FindMail("Bob Two", for_alice));
    EXPECT_FALSE(store_->FindMail("Alice", for_alice + 1));
    store_->MarkRead("Bob Two", for_alice);
    EXPECT_TRUE(store_->FindMail("Alice", for_alice)->unread);
}

TEST_P(StoreTest, EmptyAndBinaryTextsAreStoredAsGiven) {
    const std::string binary("a\0b\xff", 4);
    AddAccounts({"Alice"});
    const std::int64_t id = store_->AddMail("Alice", "Bob", std::string_view(), binary).value();
    auto mail = store_->FindMail("Alice", id);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject, "");
    EXPECT_EQ(mail->body, binary);
    EXPECT_EQ(store_->Mailbox("Alice").size(), 1u);
}

TEST_P(StoreTest, RemovingAnAccountRemovesItsListMailAndProfileOnly) {
    AddAccounts({"Alice", "Bob Two"});
    store_->AddBuddy("Alice", "Bob Two");
    store_->AddBuddy("Bob Two", "a LICE");
    store_->SetProfile("Alice", "I like boats.");
    const std::int64_t old_mail = store_->AddMail("Alice", "Bob Two", "s", "b").value();
    store_->AddMail("Bob Two", "Alice", "s", "b");

    EXPECT_TRUE(store_->RemoveAccount("ALICE"));
    EXPECT_FALSE(store_->FindAccount("Alice"));
    EXPECT_TRUE(store_->Buddies("Alice").empty());
    EXPECT_TRUE(store_->Mailbox("Alice").empty());
    EXPECT_EQ(store_->MailCount("Alice"), 0);
    EXPECT_EQ(store_->UnreadCount("Alice"), 0);
    // Another member's list and mailbox keep the name as they had it.
    EXPECT_EQ(store_->Buddies("Bob Two"), std::vector<std::string>{"a LICE"});
    EXPECT_EQ(Senders("Bob Two"), std::vector<std::string>{"Alice"});
    EXPECT_FALSE(store_->RemoveAccount("Alice"));

    // Whoever registers the name next starts empty, and the old mail's id
    // does not open anything of theirs.
    ASSERT_EQ(store_->AddAccount("alice", "h2"), Store::AddResult::added);
    EXPECT_EQ(store_->FindAccount("Alice")->profile, "");
    EXPECT_TRUE(store_->Buddies("alice").empty());
    EXPECT_TRUE(store_->Mailbox("alice").empty());
    EXPECT_EQ(store_->MailCount("alice"), 0);
    const std::int64_t new_mail = store_->AddMail("alice", "Bob Two", "s", "new").value();
    EXPECT_GT(new_mail, old_mail);
    EXPECT_FALSE(store_->FindMail("alice", old_mail));
    EXPECT_FALSE(store_->DeleteMail("alice", old_mail));
}

TEST_P(StoreTest, NothingIsStoredForANameWithoutAnAccount) {
    AddAccounts({"Alice", "Gone"});
    ASSERT_TRUE(store_->RemoveAccount("Gone"));
    for (const char *owner : {"Nobody", "no body", "Gone", ""}) {
        SCOPED_TRACE(owner);
        EXPECT_FALSE(store_->AddMail(owner, "Alice", "s", "b"));
        EXPECT_FALSE(store_->AddMail(owner, "Alice", "s", "b", 10));
        EXPECT_EQ(store_->AddBuddy(owner, "Alice"), Store::BuddyResult::no_account);
        EXPECT_EQ(store_->MailCount(owner), 0);
        EXPECT_TRUE(store_->Buddies(owner).empty());
    }
    // The sender needs no account: it is only a name on the mail.
    EXPECT_TRUE(store_->AddMail("Alice", "Nobody", "s", "b"));
    EXPECT_EQ(store_->AddBuddy("Alice", "Nobody"), Store::BuddyResult::added);
}

TEST_P(StoreTest, AFullMailboxTakesNoMoreAndKeepsWhatItHas) {
    struct Case {
        const char *what;
        std::size_t cap;
        int held;  // of which the first is read
        bool taken;
    };
    const Case cases[] = {
        {"no cap", 0, 5, true},
        {"room for one more", 3, 2, true},
        {"empty, cap one", 1, 0, true},
        {"full", 3, 3, false},
        {"fuller than the cap", 2, 3, false},
        {"read mail counts too", 1, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        store_->RemoveAccount("Alice");
        AddAccounts({"Alice"});
        for (int i = 0; i < c.held; i++)
            store_->AddMail("Alice", "Bob", "kept " + std::to_string(i), "b");
        if (c.held > 0)
            store_->MarkRead("Alice", store_->Mailbox("Alice").back().id);
        const auto before = store_->Mailbox("Alice");

        const auto id = store_->AddMail("ALICE", "Bob", "new", "b", c.cap);
        EXPECT_EQ(id.has_value(), c.taken);
        auto after = store_->Mailbox("Alice");
        EXPECT_EQ(store_->MailCount("Alice"), c.held + (c.taken ? 1 : 0));
        if (c.taken) {
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after.front().id, *id);
            EXPECT_EQ(after.front().subject, "new");
            after.erase(after.begin());
        }
        EXPECT_EQ(Subjects(after), Subjects(before));
    }
}

TEST_P(StoreTest, DeletingMailMakesRoomUnderTheCap) {
    AddAccounts({"Alice"});
    const std::int64_t first = store_->AddMail("Alice", "Bob", "one", "b", 2).value();
    store_->AddMail("Alice", "Bob", "two", "b", 2).value();
    EXPECT_FALSE(store_->AddMail("Alice", "Bob", "three", "b", 2));
    ASSERT_TRUE(store_->DeleteMail("Alice", first));
    EXPECT_TRUE(store_->AddMail("Alice", "Bob", "three", "b", 2));
    EXPECT_EQ(Subjects(store_->Mailbox("Alice")), (std::vector<std::string>{"three", "two"}));
}

TEST_P(StoreTest, PagesOfTheMailboxAreNewestFirstWithoutOverlap) {
    AddAccounts({"Alice", "Bob"});
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 120; i++) {
        ids.push_back(store_->AddMail("Alice", "Bob", "mail " + std::to_string(i), "b").value());
        if (i % 10 == 0)
            store_->AddMail("Bob", "Alice", "between", "b");  // another owner's mail in between
    }
    ASSERT_EQ(store_->MailCount("alice"), 120);

    struct Page {
        std::size_t offset, limit, size;
    };
    std::vector<std::int64_t> seen;
    for (const Page p : {Page{0, 50, 50}, Page{50, 50, 50}, Page{100, 50, 20}, Page{150, 50, 0}}) {
        SCOPED_TRACE(p.offset);
        const auto page = store_->Mailbox("Alice", p.offset, p.limit);
        ASSERT_EQ(page.size(), p.size);
        for (const Mail &m : page)
            seen.push_back(m.id);
    }
    // Together the pages are the mailbox, newest first, each mail once.
    std::vector<std::int64_t> newest_first(ids.rbegin(), ids.rend());
    EXPECT_EQ(seen, newest_first);
    EXPECT_EQ(store_->Mailbox("Alice", 119, 50).at(0).subject, "mail 0");
    EXPECT_EQ(store_->Mailbox("Alice", 0, 1).at(0).subject, "mail 119");
    EXPECT_TRUE(store_->Mailbox("Alice", 0, 0).empty());
    EXPECT_EQ(store_->Mailbox("Alice", SIZE_MAX, 10).size(), 0u);
    EXPECT_EQ(store_->Mailbox("Alice").size(), 120u);
}

TEST_P(StoreTest, OnlyTheOwnerDeletesAMail) {
    AddAccounts({"Alice", "Bob Two"});
    const std::int64_t for_alice = store_->AddMail("Alice", "Bob Two", "one", "b").value();
    const std::int64_t for_bob = store_->AddMail("Bob Two", "Alice", "two", "b").value();

    EXPECT_FALSE(store_->DeleteMail("Bob Two", for_alice));
    EXPECT_FALSE(store_->DeleteMail("Alice", for_bob));
    EXPECT_FALSE(store_->DeleteMail("Alice", for_bob + 1000));
    EXPECT_TRUE(store_->FindMail("Alice", for_alice));
    EXPECT_TRUE(store_->FindMail("Bob Two", for_bob));

    EXPECT_TRUE(store_->DeleteMail("a l i c e", for_alice));
    EXPECT_FALSE(store_->FindMail("Alice", for_alice));
    EXPECT_FALSE(store_->DeleteMail("Alice", for_alice));  // gone already
    EXPECT_EQ(store_->MailCount("Bob Two"), 1);
}

TEST_P(StoreTest, DeletingReadMailKeepsUnreadAndOthersMail) {
    AddAccounts({"Alice", "Bob"});
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; i++)
        ids.push_back(store_->AddMail("Alice", "Bob", "mail " + std::to_string(i), "b").value());
    const std::int64_t bobs = store_->AddMail("Bob", "Alice", "bob's", "b").value();
    store_->MarkRead("Alice", ids[1]);
    store_->MarkRead("Alice", ids[3]);
    store_->MarkRead("Bob", bobs);

    EXPECT_EQ(store_->DeleteReadMail("ALICE"), 2);
    EXPECT_EQ(Subjects(store_->Mailbox("Alice")), (std::vector<std::string>{"mail 4", "mail 2", "mail 0"}));
    EXPECT_EQ(store_->UnreadCount("Alice"), 3);
    EXPECT_EQ(store_->DeleteReadMail("Alice"), 0);
    EXPECT_TRUE(store_->FindMail("Bob", bobs)) << "another owner's read mail stays";
    EXPECT_EQ(store_->DeleteReadMail("Nobody"), 0);
}

TEST_P(StoreTest, SettingsAreReplaced) {
    EXPECT_FALSE(store_->Setting("key"));
    store_->SetSetting("key", "one");
    store_->SetSetting("key", "two");
    EXPECT_EQ(store_->Setting("key"), "two");
    EXPECT_FALSE(store_->Setting("KEY"));
}

TEST_P(StoreTest, ATransactionNotCommittedLeavesNoTrace) {
    {
        Store::Transaction t(*store_);
        store_->AddAccount("Ghost", "h");
        store_->AddMail("Ghost", "x", "s", "b");
    }
    EXPECT_FALSE(store_->FindAccount("Ghost"));
    EXPECT_TRUE(store_->Mailbox("Ghost").empty());
    {
        Store::Transaction t(*store_);
        store_->AddAccount("Kept", "h");
        t.Commit();
    }
    EXPECT_TRUE(store_->FindAccount("Kept"));
    // The store still takes its own transactions afterwards.
    EXPECT_EQ(store_->AddBuddy("Kept", "Alice"), Store::BuddyResult::added);
}

TEST_P(StoreTest, DataOutlivesTheStoreObject) {
    store_->AddAccount("Alice", "h");
    store_->AddBuddy("Alice", "Bob Two");
    store_->AddMail("Alice", "Bob Two", "s", "kept");
    store_.reset();
    auto reopened = OpenStore(site_->url());
    EXPECT_EQ(reopened->FindAccount("alice")->name, "Alice");
    EXPECT_EQ(reopened->Buddies("alice"), std::vector<std::string>{"Bob Two"});
    EXPECT_EQ(reopened->Mailbox("alice").at(0).body, "kept");
}


// The client's Windows-1252: every byte from 0x01 to 0xFF, a lone 0x93 (a
// curly quote, and no UTF-8) among them, comes back as it went in.
TEST_P(StoreTest, WindowsBytesAreKeptExactly) {
    std::string every;
    for (int b = 1; b <= 0xFF; b++)
        every += static_cast<char>(b);
    const std::string quoted = "\x93hi\x94 \x80 caf\xe9";
    AddAccounts({"Alice"});
    ASSERT_TRUE(store_->SetProfile("Alice", every));
    EXPECT_EQ(store_->FindAccount("alice")->profile, every);
    EXPECT_EQ(store_->Accounts().at(0).profile, every);
    const std::int64_t id = store_->AddMail("Alice", "Bob", quoted, every).value();
    const std::int64_t lone = store_->AddMail("Alice", "Bob", "\x93", std::string("\0\x93", 2)).value();
    EXPECT_EQ(store_->FindMail("Alice", id)->subject, quoted);
    EXPECT_EQ(store_->FindMail("Alice", id)->body, every);
    EXPECT_EQ(store_->FindMail("Alice", lone)->subject, "\x93");
    EXPECT_EQ(store_->FindMail("Alice", lone)->body, std::string("\0\x93", 2));
    EXPECT_EQ(Subjects(store_->Mailbox("Alice")), (std::vector<std::string>{"\x93", quoted}));
}

// A name that no account can have (not ASCII) finds nothing, in any backend.
TEST_P(StoreTest, ANameOutsideAsciiNamesNoAccount) {
    AddAccounts({"Alice"});
    for (const std::string &name : {std::string("Al\x93ice"), std::string("\xe9t\xe9"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(store_->FindAccount(name));
        EXPECT_FALSE(store_->AddMail(name, "Alice", "s", "b"));
        EXPECT_EQ(store_->AddBuddy(name, "Alice"), Store::BuddyResult::no_account);
        EXPECT_TRUE(store_->Mailbox(name).empty());
        EXPECT_EQ(store_->UnreadCount(name), 0);
        EXPECT_FALSE(store_->SetProfile(name, "x"));
        EXPECT_FALSE(store_->RemoveAccount(name));
    }
}

TEST_P(StoreTest, InnerTransactionsAreUndoneAloneAndCommittedWithTheOuter) {
    {
        Store::Transaction outer(*store_);
        store_->AddAccount("Kept", "h");
        {
            Store::Transaction inner(*store_);
            store_->AddAccount("Undone", "h");
        }
        {
            Store::Transaction inner(*store_);
            store_->AddAccount("Inner", "h");
            inner.Commit();
        }
        // A method's own transaction nests too.
        EXPECT_EQ(store_->AddBuddy("Kept", "Inner"), Store::BuddyResult::added);
        EXPECT_EQ(store_->AddBuddy("Nobody", "Inner"), Store::BuddyResult::no_account);
        outer.Commit();
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"Inner", "Kept"}));
    EXPECT_EQ(store_->Buddies("Kept"), std::vector<std::string>{"Inner"});
    {
        Store::Transaction outer(*store_);
        {
            Store::Transaction inner(*store_);
            store_->AddAccount("Gone", "h");
            inner.Commit();
        }
    }
    EXPECT_FALSE(store_->FindAccount("Gone")) << "an inner commit is undone with its outer transaction";
}

TEST_P(StoreTest, TheSchemaVersionIsRecordedAndANewerOneRefused) {
    store_.reset();
    site_->Exec("UPDATE schema_version SET version = " + std::to_string(Store::kSchemaVersion));
    EXPECT_NO_THROW(OpenStore(site_->url()));
    site_->Exec("UPDATE schema_version SET version = 99");
    try {
        OpenStore(site_->url());
        FAIL() << "opened a store from a newer program";
    } catch (const StoreError &e) {
        const std::string shown = GetParam() == Backend::sqlite ? site_->url() : UrlWithoutPassword(site_->url());
        EXPECT_EQ(std::string(e.what()), "the store at " + shown + " has schema version 99; this bwl-service knows up to " +
                                             std::to_string(Store::kSchemaVersion));
    }
}

TEST_P(StoreTest, SettingsAreListedByKey) {
    store_->SetSetting("zeta", "1");
    store_->SetSetting("alpha", "2");
    store_->SetSetting("alpha", "3");
    EXPECT_EQ(store_->Settings(), (std::vector<std::pair<std::string, std::string>>{{"alpha", "3"}, {"zeta", "1"}}));
}

// Everything a data directory holds, moved to another store (of this
// backend) from a SQLite file: every field alike, mail in its order.
TEST_P(StoreTest, ACopyKeepsEveryFieldAndRefusesAStoreWithMembers) {
    Site source_site(Backend::sqlite);
    SqliteStore source(source_site.file());
    ASSERT_EQ(source.PutAccount({"WittyCompass", "!", "", 1000}), Store::AddResult::added);
    ASSERT_EQ(source.PutAccount({"Sunny Harbor", "$argon2id$v=19$m=65536,t=2,p=1$salt$hash", "I \x93like\x94 boats\xff", 1234}),
              Store::AddResult::added);
    ASSERT_EQ(source.PutAccount({"Bob Two", "$argon2id$other", "", 5678, true}), Store::AddResult::added);
    for (const char *buddy : {"Zed", "Bob Two", "WittyCompass", "carol"})
        source.AddBuddy("Sunny Harbor", buddy);
    source.AddBuddy("bobtwo", "Sunny Harbor");
    std::string every;
    for (int b = 1; b <= 0xFF; b++)
        every += static_cast<char>(b);
    source.PutMail("Sunny Harbor", {0, "Bob Two", "caf\xe9 \x93one\x94", every, 111, true});
    const std::int64_t read = source.PutMail("Sunny Harbor", {0, "carol", "two", "\x93", 222, true}).value();
    source.MarkRead("Sunny Harbor", read);
    source.PutMail("Sunny Harbor", {0, "Zed", "", "", 333, true});
    source.PutMail("Bob Two", {0, "Sunny Harbor", "s", "b", 444, false});
    source.SetSetting("demo-account-created", "1");
    source.SetSetting("other", "x");

    // What a store is given at its first start does not count as members.
    store_->AddAccount("WittyCompass", "!");
    store_->AddAccount("Demo Guest", "demo-hash");
    store_->AddBuddy("Demo Guest", "WittyCompass");
    const std::vector<std::string> built_in = {"WittyCompass", "Demo Guest"};
    CopyCounts n = CopyStore(source, *store_, built_in);
    EXPECT_EQ(n.accounts, 3u);
    EXPECT_EQ(n.buddies, 5u);
    EXPECT_EQ(n.mails, 4u);
    EXPECT_EQ(n.settings, 2u);

    auto fields = [](const Account &a) {
        return std::tuple(a.name, a.password_hash, a.profile, a.created, a.suspended, a.generation);
    };
    auto mails = [](Store &s, std::string_view owner) {
        std::vector<std::tuple<std::string, std::string, std::string, std::int64_t, bool>> out;
        for (const Mail &m : s.Mailbox(owner))
            out.emplace_back(m.from, m.subject, m.body, m.sent, m.unread);
        return out;
    };
    const auto want = source.Accounts();
    const auto got = store_->Accounts();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(fields(got[i]), fields(want[i]));
        EXPECT_EQ(store_->Buddies(want[i].name), source.Buddies(want[i].name));
        EXPECT_EQ(mails(*store_, want[i].name), mails(source, want[i].name));
        EXPECT_EQ(store_->UnreadCount(want[i].name), source.UnreadCount(want[i].name));
    }
    EXPECT_FALSE(store_->FindAccount("Demo Guest"));
    // A generation carried over is never handed out again.
    std::int64_t highest = 0;
    for (const Account &a : got)
        highest = std::max(highest, a.generation);
    ASSERT_EQ(store_->AddAccount("Newcomer", "h"), Store::AddResult::added);
    EXPECT_GT(store_->FindAccount("Newcomer")->generation, highest);
    EXPECT_TRUE(store_->FindAccount("Bob Two")->suspended);
    EXPECT_FALSE(store_->FindAccount("Sunny Harbor")->suspended);
    EXPECT_EQ(store_->Settings(), source.Settings());

    // Now it holds members: a second copy is refused and changes nothing.
    EXPECT_THROW(CopyStore(source, *store_, built_in), StoreError);
    EXPECT_EQ(store_->MailCount("Sunny Harbor"), 3);
    EXPECT_EQ(store_->Buddies("Sunny Harbor").size(), 4u);
}

// What only one backend does.

// The network thread's store gives up on a database another process holds
// locked instead of waiting for it; reads still go through beside a writer.
TEST(SqliteStore, ALockedDatabaseFailsFastAndStillReads) {
    TempDir dir;
    SqliteStore store(dir.path() / "service.db");
    ASSERT_EQ(store.AddAccount("Alice", "h"), Store::AddResult::added);
    SqliteStore other(dir.path() / "service.db");
    Store::Transaction writing(other);
    other.AddAccount("Bob", "h");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(store.AddAccount("Carol", "h"), StoreError);
    EXPECT_THROW(store.AddMail("Alice", "x", "s", "b"), StoreError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "it waited for the lock";
    EXPECT_TRUE(store.FindAccount("Alice"));
    EXPECT_FALSE(store.FindAccount("Bob")) << "not committed yet";

    writing.Commit();
    EXPECT_EQ(store.AddAccount("Carol", "h"), Store::AddResult::added);
    EXPECT_TRUE(store.FindAccount("Bob"));
}

// The account commands wait longer: a lock that goes away within their
// timeout only delays them.
TEST(SqliteStore, ALongerTimeoutWaitsForTheLock) {
    TempDir dir;
    SqliteStore store(dir.path() / "service.db");
    SqliteStore command(dir.path() / "service.db", std::chrono::seconds(10));
    auto writing = std::make_unique<Store::Transaction>(store);
    store.AddAccount("Alice", "h");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writing->Commit();
    });
    EXPECT_EQ(command.AddAccount("Bob", "h"), Store::AddResult::added);
    release.join();
    EXPECT_TRUE(command.FindAccount("Alice"));
}

TEST(SqliteStore, AFileThatCannotBeOpenedIsAnError) {
    TempDir dir;
    EXPECT_THROW(SqliteStore(dir.path() / "missing" / "service.db"), StoreError);
    EXPECT_THROW(OpenStore("sqlite:" + (dir.path() / "missing" / "service.db").string()), StoreError);
}

// A file written before the schema had versions: its tables are version 1,
// its data is kept, and the version is recorded.
TEST(SqliteStore, AFileFromBeforeVersionsIsAdopted) {
    Site site(Backend::sqlite);
    site.Exec(R"sql(
CREATE TABLE accounts (normal TEXT PRIMARY KEY, name TEXT NOT NULL, password_hash TEXT NOT NULL,
                       profile TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL);
CREATE TABLE buddies (owner TEXT NOT NULL, position INTEGER NOT NULL, normal TEXT NOT NULL, name TEXT NOT NULL,
                      PRIMARY KEY (owner, normal));
CREATE TABLE mail (id INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT NOT NULL, sender TEXT NOT NULL,
                   subject TEXT NOT NULL, body TEXT NOT NULL, sent INTEGER NOT NULL, unread INTEGER NOT NULL DEFAULT 1);
CREATE INDEX mail_by_owner ON mail (owner, id);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO accounts VALUES ('alice', 'Alice', 'h', 'old profile', 42);
INSERT INTO mail (owner, sender, subject, body, sent) VALUES ('alice', 'Bob', 'old', 'text', 7);
)sql");
    {
        auto store = OpenStore(site.url());
        EXPECT_EQ(store->FindAccount("alice")->profile, "old profile");
        EXPECT_EQ(store->Mailbox("alice").at(0).subject, "old");
        EXPECT_TRUE(store->AddMail("alice", "Bob", "new", "\x93"));
    }
    // Recorded: a newer version written over it is now refused.
    site.Exec("UPDATE schema_version SET version = " + std::to_string(Store::kSchemaVersion + 1));
    EXPECT_THROW(OpenStore(site.url()), StoreError);
}

TEST(OpenStore, UrlsNameTheirBackend) {
    TempDir dir;
    EXPECT_NO_THROW(OpenStore("sqlite:" + (dir.path() / "a.db").string()));
    for (const char *url : {"", "sqlite:", "mysql://x@y/z", "service.db", "postgresql:x"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(OpenStore(url), StoreError);
    }
}

TEST(OpenStore, ShownUrlsHaveNoPassword) {
    const std::pair<const char *, const char *> cases[] = {
        {"postgresql://bwl:secret@127.0.0.1:1/x", "postgresql://bwl@127.0.0.1:1/x"},
        {"postgres://bwl:s:e@c@host/db", "postgres://bwl@host/db"},
        {"postgresql://bwl@host/db", "postgresql://bwl@host/db"},
        {"postgresql://host/db?password=secret", "postgresql://host/db"},
        {"postgresql://host/db?sslmode=require&password=secret&connect_timeout=3",
         "postgresql://host/db?sslmode=require&connect_timeout=3"},
        {"postgresql:///db?host=/run/postgresql", "postgresql:///db?host=/run/postgresql"},
        {"sqlite:/var/lib/x/service.db", "sqlite:/var/lib/x/service.db"},
    };
    for (const auto &[url, shown] : cases)
        EXPECT_EQ(UrlWithoutPassword(url), shown) << url;
}

// A server that cannot be reached: the error names the URL, not its password.
TEST(PostgresStore, AnUnreachableServerIsAnErrorWithoutThePassword) {
    try {
        OpenStore("postgresql://bwl:secret@127.0.0.1:1/x");
        FAIL() << "connected to port 1";
    } catch (const StoreError &e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("postgresql://bwl@127.0.0.1:1/x"), std::string::npos) << message;
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
}

class PostgresStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PostgresServer())
            GTEST_SKIP() << kNoPostgres;
        site_ = std::make_unique<Site>(Backend::postgres);
    }
    // Ends the server side of every other connection to the test's database.
    void KillConnections() {
        site_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                    "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    }
    std::unique_ptr<Site> site_;
};

TEST_F(PostgresStoreTest, OneServiceClaimsTheDatabase) {
    auto first = OpenStore(site_->url());
    auto second = OpenStore(site_->url());
    EXPECT_TRUE(first->ClaimForService());
    EXPECT_TRUE(first->ClaimForService()) << "claiming again is no conflict";
    EXPECT_FALSE(second->ClaimForService());
    // The account commands open the store beside the service all the same.
    EXPECT_EQ(second->AddAccount("Alice", "h"), Store::AddResult::added);
    EXPECT_TRUE(first->FindAccount("alice"));
    first.reset();
    EXPECT_TRUE(second->ClaimForService()) << "the claim ends with its store";
}

// The server goes away under the store: that call fails, naming the URL, and
// the next one connects again, with the claim taken again.
TEST_F(PostgresStoreTest, ALostConnectionIsAnErrorAndTheNextCallReconnects) {
    auto store = OpenStore(site_->url());
    ASSERT_TRUE(store->ClaimForService());
    store->AddAccount("Alice", "h");
    KillConnections();
    try {
        store->FindAccount("Alice");
        FAIL() << "no error after the connection was ended";
    } catch (const StoreError &e) {
        EXPECT_NE(std::string(e.what()).find(UrlWithoutPassword(site_->url())), std::string::npos) << e.what();
    }
    EXPECT_EQ(store->FindAccount("alice")->name, "Alice");
    EXPECT_EQ(store->AddMail("Alice", "Bob", "s", "\x93").has_value(), true);
    auto other = OpenStore(site_->url());
    EXPECT_FALSE(other->ClaimForService()) << "the reconnected store holds its claim again";

    // Lost within a transaction: the transaction fails as a whole, and the
    // store reconnects once it has ended.
    {
        Store::Transaction t(*store);
        store->AddAccount("Ghost", "h");
        KillConnections();
        EXPECT_THROW(store->AddAccount("Ghost Two", "h"), StoreError);
        EXPECT_THROW(store->FindAccount("Alice"), StoreError);
    }
    EXPECT_FALSE(store->FindAccount("Ghost"));
    EXPECT_TRUE(store->FindAccount("Alice"));
}

// Several programs opening a new database at once: one migrates, the others
// find the schema current.
TEST_F(PostgresStoreTest, StoresOpenedTogetherMigrateOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            try {
                OpenStore(site_->url())->SetSetting("opened", "1");
            } catch (const std::exception &e) {
                failed++;
                ADD_FAILURE() << e.what();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace bwl
