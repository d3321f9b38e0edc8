// The service's data in one SQLite file: accounts, buddy lists, mailboxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "names.h"
#include "store.h"
#include "test_support.h"

namespace bwl {
namespace {

using testing::TempDir;

class StoreTest : public ::testing::Test {
protected:
    std::filesystem::path File() const { return dir_.path() / "service.db"; }
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        for (const Account &a : store_.Accounts())
            out.push_back(a.name);
        return out;
    }
    std::vector<std::string> Senders(std::string_view owner) {
        std::vector<std::string> out;
        for (const Mail &m : store_.Mailbox(owner))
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
            ASSERT_EQ(store_.AddAccount(name, "h"), Store::AddResult::added) << name;
    }

    TempDir dir_;
    Store store_{File()};
};

TEST_F(StoreTest, AccountsAreFoundInAnyFormAndShownAsRegistered) {
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(store_.AddAccount("Sunny Harbor", "hash-1"), Store::AddResult::added);
    for (const char *form : {"Sunny Harbor", "sunnyharbor", "SUNNY HARBOR", "s u n n y h a r b o r"}) {
        auto account = store_.FindAccount(form);
        ASSERT_TRUE(account) << form;
        EXPECT_EQ(account->name, "Sunny Harbor");
        EXPECT_EQ(account->password_hash, "hash-1");
        EXPECT_EQ(account->profile, "");
    }
    const auto created = std::chrono::system_clock::from_time_t(store_.FindAccount("sunnyharbor")->created);
    EXPECT_GE(created, std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_LE(created, std::chrono::system_clock::now());
    EXPECT_FALSE(store_.FindAccount("Sunny Harbo"));
    EXPECT_FALSE(store_.FindAccount(""));
}

TEST_F(StoreTest, ANameIsTakenInEveryForm) {
    ASSERT_EQ(store_.AddAccount("Sunny Harbor", "hash-1"), Store::AddResult::added);
    for (const char *form : {"Sunny Harbor", "sunnyharbor", "SunnyHarbor", "SUNNY HARBOR"})
        EXPECT_EQ(store_.AddAccount(form, "hash-2"), Store::AddResult::taken) << form;
    EXPECT_EQ(store_.FindAccount("sunnyharbor")->password_hash, "hash-1");
    EXPECT_EQ(store_.FindAccount("sunnyharbor")->name, "Sunny Harbor");
}

TEST_F(StoreTest, AccountsListedByNormalName) {
    for (const char *name : {"carol", "Bob Two", "alice", "Bobby"})
        store_.AddAccount(name, "h");
    EXPECT_EQ(Names(), (std::vector<std::string>{"alice", "Bobby", "Bob Two", "carol"}));
}

TEST_F(StoreTest, PasswordAndProfileChangesReachOnlyExistingAccounts) {
    store_.AddAccount("Alice", "old");
    EXPECT_TRUE(store_.SetPasswordHash("ALICE", "new"));
    EXPECT_EQ(store_.FindAccount("alice")->password_hash, "new");
    EXPECT_FALSE(store_.SetPasswordHash("Nobody", "x"));
    EXPECT_FALSE(store_.FindAccount("Nobody"));

    EXPECT_TRUE(store_.SetProfile("a lice", "I like boats."));
    EXPECT_EQ(store_.FindAccount("Alice")->profile, "I like boats.");
    EXPECT_FALSE(store_.SetProfile("Nobody", "x"));
    // An empty profile, however it is passed, clears it.
    EXPECT_TRUE(store_.SetProfile("Alice", std::string_view()));
    EXPECT_EQ(store_.FindAccount("Alice")->profile, "");
}

TEST_F(StoreTest, BuddiesKeepTheirOrderAndTypedFormWithoutRepeats) {
    store_.AddAccount("Alice", "h");
    const std::vector<std::pair<const char *, Store::BuddyResult>> steps = {
        {"Zed", Store::BuddyResult::added},        {"Bob Two", Store::BuddyResult::added},
        {"carol", Store::BuddyResult::added},      {"bobtwo", Store::BuddyResult::already},
        {"BOB TWO", Store::BuddyResult::already},  {"Zed", Store::BuddyResult::already},
        {"Ann", Store::BuddyResult::added},
    };
    for (const auto &[buddy, result] : steps)
        EXPECT_EQ(store_.AddBuddy("alice", buddy), result) << buddy;
    EXPECT_EQ(store_.Buddies("ALICE"), (std::vector<std::string>{"Zed", "Bob Two", "carol", "Ann"}));
    EXPECT_TRUE(store_.Buddies("Bob Two").empty());
}

TEST_F(StoreTest, ABuddyListHoldsAtMostTwoHundred) {
    AddAccounts({"Alice", "Bob"});
    for (std::size_t i = 0; i < kBuddyListMax; i++)
        ASSERT_EQ(store_.AddBuddy("Alice", "buddy" + std::to_string(i)), Store::BuddyResult::added) << i;
    EXPECT_EQ(store_.AddBuddy("Alice", "one more"), Store::BuddyResult::full);
    EXPECT_EQ(store_.AddBuddy("Alice", "Buddy 7"), Store::BuddyResult::already);
    const auto list = store_.Buddies("Alice");
    ASSERT_EQ(list.size(), kBuddyListMax);
    EXPECT_EQ(list.front(), "buddy0");
    EXPECT_EQ(list.back(), "buddy199");
    // Another owner's list is not affected.
    EXPECT_EQ(store_.AddBuddy("Bob", "buddy0"), Store::BuddyResult::added);
}

TEST_F(StoreTest, MailboxNewestFirstWithUnreadCount) {
    AddAccounts({"Alice", "Bob Two"});
    const std::int64_t first = store_.AddMail("Alice", "Bob Two", "one", "first body").value();
    const std::int64_t second = store_.AddMail("alice", "carol", "two", "second body").value();
    const std::int64_t third = store_.AddMail("ALICE", "Bob Two", "three", "third body").value();
    store_.AddMail("Bob Two", "Alice", "elsewhere", "for Bob");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);

    const auto box = store_.Mailbox("Alice");
    ASSERT_EQ(box.size(), 3u);
    EXPECT_EQ(box[0].id, third);
    EXPECT_EQ(box[0].subject, "three");
    EXPECT_EQ(box[0].body, "third body");
    EXPECT_EQ(box[1].from, "carol");
    EXPECT_EQ(box[2].id, first);
    for (const Mail &m : box)
        EXPECT_TRUE(m.unread);
    EXPECT_EQ(store_.UnreadCount("alice"), 3);

    store_.MarkRead("a lice", second);
    EXPECT_EQ(store_.UnreadCount("Alice"), 2);
    EXPECT_FALSE(store_.FindMail("Alice", second)->unread);
    store_.MarkRead("Alice", second);  // again: no change
    EXPECT_EQ(store_.UnreadCount("Alice"), 2);
    EXPECT_EQ(store_.UnreadCount("Bob Two"), 1);
    EXPECT_EQ(store_.UnreadCount("Nobody"), 0);
}

TEST_F(StoreTest, MailBelongsToItsOwnerOnly) {
    AddAccounts({"Alice", "Bob Two"});
    const std::int64_t for_alice = store_.AddMail("Alice", "Bob Two", "hello", "body").value();
    auto mail = store_.FindMail("alice", for_alice);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->from, "Bob Two");
    EXPECT_EQ(mail->subject, "hello");
    EXPECT_EQ(mail->body, "body");
    EXPECT_TRUE(mail->unread);

    EXPECT_FALSE(store_.FindMail("Bob Two", for_alice));
    EXPECT_FALSE(store_.FindMail("Alice", for_alice + 1));
    store_.MarkRead("Bob Two", for_alice);
    EXPECT_TRUE(store_.FindMail("Alice", for_alice)->unread);
}

TEST_F(StoreTest, EmptyAndBinaryTextsAreStoredAsGiven) {
    const std::string binary("a\0b\xff", 4);
    AddAccounts({"Alice"});
    const std::int64_t id = store_.AddMail("Alice", "Bob", std::string_view(), binary).value();
    auto mail = store_.FindMail("Alice", id);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject, "");
    EXPECT_EQ(mail->body, binary);
    EXPECT_EQ(store_.Mailbox("Alice").size(), 1u);
}

TEST_F(StoreTest, RemovingAnAccountRemovesItsListMailAndProfileOnly) {
    AddAccounts({"Alice", "Bob Two"});
    store_.AddBuddy("Alice", "Bob Two");
    store_.AddBuddy("Bob Two", "a LICE");
    store_.SetProfile("Alice", "I like boats.");
    const std::int64_t old_mail = store_.AddMail("Alice", "Bob Two", "s", "b").value();
    store_.AddMail("Bob Two", "Alice", "s", "b");

    EXPECT_TRUE(store_.RemoveAccount("ALICE"));
    EXPECT_FALSE(store_.FindAccount("Alice"));
    EXPECT_TRUE(store_.Buddies("Alice").empty());
    EXPECT_TRUE(store_.Mailbox("Alice").empty());
    EXPECT_EQ(store_.MailCount("Alice"), 0);
    EXPECT_EQ(store_.UnreadCount("Alice"), 0);
    // Another member's list and mailbox keep the name as they had it.
    EXPECT_EQ(store_.Buddies("Bob Two"), std::vector<std::string>{"a LICE"});
    EXPECT_EQ(Senders("Bob Two"), std::vector<std::string>{"Alice"});
    EXPECT_FALSE(store_.RemoveAccount("Alice"));

    // Whoever registers the name next starts empty, and the old mail's id
    // does not open anything of theirs.
    ASSERT_EQ(store_.AddAccount("alice", "h2"), Store::AddResult::added);
    EXPECT_EQ(store_.FindAccount("Alice")->profile, "");
    EXPECT_TRUE(store_.Buddies("alice").empty());
    EXPECT_TRUE(store_.Mailbox("alice").empty());
    EXPECT_EQ(store_.MailCount("alice"), 0);
    const std::int64_t new_mail = store_.AddMail("alice", "Bob Two", "s", "new").value();
    EXPECT_GT(new_mail, old_mail);
    EXPECT_FALSE(store_.FindMail("alice", old_mail));
    EXPECT_FALSE(store_.DeleteMail("alice", old_mail));
}

TEST_F(StoreTest, NothingIsStoredForANameWithoutAnAccount) {
    AddAccounts({"Alice", "Gone"});
    ASSERT_TRUE(store_.RemoveAccount("Gone"));
    for (const char *owner : {"Nobody", "no body", "Gone", ""}) {
        SCOPED_TRACE(owner);
        EXPECT_FALSE(store_.AddMail(owner, "Alice", "s", "b"));
        EXPECT_FALSE(store_.AddMail(owner, "Alice", "s", "b", 10));
        EXPECT_EQ(store_.AddBuddy(owner, "Alice"), Store::BuddyResult::no_account);
        EXPECT_EQ(store_.MailCount(owner), 0);
        EXPECT_TRUE(store_.Buddies(owner).empty());
    }
    // The sender needs no account: it is only a name on the mail.
    EXPECT_TRUE(store_.AddMail("Alice", "Nobody", "s", "b"));
    EXPECT_EQ(store_.AddBuddy("Alice", "Nobody"), Store::BuddyResult::added);
}

TEST_F(StoreTest, AFullMailboxTakesNoMoreAndKeepsWhatItHas) {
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
        store_.RemoveAccount("Alice");
        AddAccounts({"Alice"});
        for (int i = 0; i < c.held; i++)
            store_.AddMail("Alice", "Bob", "kept " + std::to_string(i), "b");
        if (c.held > 0)
            store_.MarkRead("Alice", store_.Mailbox("Alice").back().id);
        const auto before = store_.Mailbox("Alice");

        const auto id = store_.AddMail("ALICE", "Bob", "new", "b", c.cap);
        EXPECT_EQ(id.has_value(), c.taken);
        auto after = store_.Mailbox("Alice");
        EXPECT_EQ(store_.MailCount("Alice"), c.held + (c.taken ? 1 : 0));
        if (c.taken) {
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after.front().id, *id);
            EXPECT_EQ(after.front().subject, "new");
            after.erase(after.begin());
        }
        EXPECT_EQ(Subjects(after), Subjects(before));
    }
}

TEST_F(StoreTest, DeletingMailMakesRoomUnderTheCap) {
    AddAccounts({"Alice"});
    const std::int64_t first = store_.AddMail("Alice", "Bob", "one", "b", 2).value();
    store_.AddMail("Alice", "Bob", "two", "b", 2).value();
    EXPECT_FALSE(store_.AddMail("Alice", "Bob", "three", "b", 2));
    ASSERT_TRUE(store_.DeleteMail("Alice", first));
    EXPECT_TRUE(store_.AddMail("Alice", "Bob", "three", "b", 2));
    EXPECT_EQ(Subjects(store_.Mailbox("Alice")), (std::vector<std::string>{"three", "two"}));
}

TEST_F(StoreTest, PagesOfTheMailboxAreNewestFirstWithoutOverlap) {
    AddAccounts({"Alice", "Bob"});
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 120; i++) {
        ids.push_back(store_.AddMail("Alice", "Bob", "mail " + std::to_string(i), "b").value());
        if (i % 10 == 0)
            store_.AddMail("Bob", "Alice", "between", "b");  // another owner's mail in between
    }
    ASSERT_EQ(store_.MailCount("alice"), 120);

    struct Page {
        std::size_t offset, limit, size;
    };
    std::vector<std::int64_t> seen;
    for (const Page p : {Page{0, 50, 50}, Page{50, 50, 50}, Page{100, 50, 20}, Page{150, 50, 0}}) {
        SCOPED_TRACE(p.offset);
        const auto page = store_.Mailbox("Alice", p.offset, p.limit);
        ASSERT_EQ(page.size(), p.size);
        for (const Mail &m : page)
            seen.push_back(m.id);
    }
    // Together the pages are the mailbox, newest first, each mail once.
    std::vector<std::int64_t> newest_first(ids.rbegin(), ids.rend());
    EXPECT_EQ(seen, newest_first);
    EXPECT_EQ(store_.Mailbox("Alice", 119, 50).at(0).subject, "mail 0");
    EXPECT_EQ(store_.Mailbox("Alice", 0, 1).at(0).subject, "mail 119");
    EXPECT_TRUE(store_.Mailbox("Alice", 0, 0).empty());
    EXPECT_EQ(store_.Mailbox("Alice", SIZE_MAX, 10).size(), 0u);
    EXPECT_EQ(store_.Mailbox("Alice").size(), 120u);
}

TEST_F(StoreTest, OnlyTheOwnerDeletesAMail) {
    AddAccounts({"Alice", "Bob Two"});
    const std::int64_t for_alice = store_.AddMail("Alice", "Bob Two", "one", "b").value();
    const std::int64_t for_bob = store_.AddMail("Bob Two", "Alice", "two", "b").value();

    EXPECT_FALSE(store_.DeleteMail("Bob Two", for_alice));
    EXPECT_FALSE(store_.DeleteMail("Alice", for_bob));
    EXPECT_FALSE(store_.DeleteMail("Alice", for_bob + 1000));
    EXPECT_TRUE(store_.FindMail("Alice", for_alice));
    EXPECT_TRUE(store_.FindMail("Bob Two", for_bob));

    EXPECT_TRUE(store_.DeleteMail("a l i c e", for_alice));
    EXPECT_FALSE(store_.FindMail("Alice", for_alice));
    EXPECT_FALSE(store_.DeleteMail("Alice", for_alice));  // gone already
    EXPECT_EQ(store_.MailCount("Bob Two"), 1);
}

TEST_F(StoreTest, DeletingReadMailKeepsUnreadAndOthersMail) {
    AddAccounts({"Alice", "Bob"});
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; i++)
        ids.push_back(store_.AddMail("Alice", "Bob", "mail " + std::to_string(i), "b").value());
    const std::int64_t bobs = store_.AddMail("Bob", "Alice", "bob's", "b").value();
    store_.MarkRead("Alice", ids[1]);
    store_.MarkRead("Alice", ids[3]);
    store_.MarkRead("Bob", bobs);

    EXPECT_EQ(store_.DeleteReadMail("ALICE"), 2);
    EXPECT_EQ(Subjects(store_.Mailbox("Alice")), (std::vector<std::string>{"mail 4", "mail 2", "mail 0"}));
    EXPECT_EQ(store_.UnreadCount("Alice"), 3);
    EXPECT_EQ(store_.DeleteReadMail("Alice"), 0);
    EXPECT_TRUE(store_.FindMail("Bob", bobs)) << "another owner's read mail stays";
    EXPECT_EQ(store_.DeleteReadMail("Nobody"), 0);
}

TEST_F(StoreTest, SettingsAreReplaced) {
    EXPECT_FALSE(store_.Setting("key"));
    store_.SetSetting("key", "one");
    store_.SetSetting("key", "two");
    EXPECT_EQ(store_.Setting("key"), "two");
    EXPECT_FALSE(store_.Setting("KEY"));
}

TEST_F(StoreTest, ATransactionNotCommittedLeavesNoTrace) {
    {
        Store::Transaction t(store_);
        store_.AddAccount("Ghost", "h");
        store_.AddMail("Ghost", "x", "s", "b");
    }
    EXPECT_FALSE(store_.FindAccount("Ghost"));
    EXPECT_TRUE(store_.Mailbox("Ghost").empty());
    {
        Store::Transaction t(store_);
        store_.AddAccount("Kept", "h");
        t.Commit();
    }
    EXPECT_TRUE(store_.FindAccount("Kept"));
    // The store still takes its own transactions afterwards.
    EXPECT_EQ(store_.AddBuddy("Kept", "Alice"), Store::BuddyResult::added);
}

TEST_F(StoreTest, DataOutlivesTheStoreObject) {
    store_.AddAccount("Alice", "h");
    store_.AddBuddy("Alice", "Bob Two");
    store_.AddMail("Alice", "Bob Two", "s", "kept");
    Store reopened(File());
    EXPECT_EQ(reopened.FindAccount("alice")->name, "Alice");
    EXPECT_EQ(reopened.Buddies("alice"), std::vector<std::string>{"Bob Two"});
    EXPECT_EQ(reopened.Mailbox("alice").at(0).body, "kept");
}

// The network thread's store gives up on a database another process holds
// locked instead of waiting for it; reads still go through beside a writer.
TEST_F(StoreTest, ALockedDatabaseFailsFastAndStillReads) {
    AddAccounts({"Alice"});
    Store other(File());
    Store::Transaction writing(other);
    other.AddAccount("Bob", "h");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(store_.AddAccount("Carol", "h"), StoreError);
    EXPECT_THROW(store_.AddMail("Alice", "x", "s", "b"), StoreError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "it waited for the lock";
    EXPECT_TRUE(store_.FindAccount("Alice"));
    EXPECT_FALSE(store_.FindAccount("Bob")) << "not committed yet";

    writing.Commit();
    EXPECT_EQ(store_.AddAccount("Carol", "h"), Store::AddResult::added);
    EXPECT_TRUE(store_.FindAccount("Bob"));
}

// The account commands wait longer: a lock that goes away within their
// timeout only delays them.
TEST_F(StoreTest, ALongerTimeoutWaitsForTheLock) {
    Store command(File(), std::chrono::seconds(10));
    auto writing = std::make_unique<Store::Transaction>(store_);
    store_.AddAccount("Alice", "h");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writing->Commit();
    });
    EXPECT_EQ(command.AddAccount("Bob", "h"), Store::AddResult::added);
    release.join();
    EXPECT_TRUE(command.FindAccount("Alice"));
}

TEST(Store, AFileThatCannotBeOpenedIsAnError) {
    TempDir dir;
    EXPECT_THROW(Store(dir.path() / "missing" / "service.db"), StoreError);
}

}  // namespace
}  // namespace bwl
