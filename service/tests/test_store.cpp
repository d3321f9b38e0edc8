// The service's data in one SQLite file: accounts, buddy lists, mailboxes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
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
    store_.AddAccount("Alice", "h");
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
    const std::int64_t first = store_.AddMail("Alice", "Bob Two", "one", "first body");
    const std::int64_t second = store_.AddMail("alice", "carol", "two", "second body");
    const std::int64_t third = store_.AddMail("ALICE", "Bob Two", "three", "third body");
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
    const std::int64_t for_alice = store_.AddMail("Alice", "Bob Two", "hello", "body");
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
    const std::int64_t id = store_.AddMail("Alice", "Bob", std::string_view(), binary);
    auto mail = store_.FindMail("Alice", id);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject, "");
    EXPECT_EQ(mail->body, binary);
    EXPECT_EQ(store_.Mailbox("Alice").size(), 1u);
}

TEST_F(StoreTest, RemovingAnAccountRemovesItsListAndMailOnly) {
    store_.AddAccount("Alice", "h");
    store_.AddAccount("Bob Two", "h");
    store_.AddBuddy("Alice", "Bob Two");
    store_.AddBuddy("Bob Two", "Alice");
    store_.AddMail("Alice", "Bob Two", "s", "b");
    store_.AddMail("Bob Two", "Alice", "s", "b");

    EXPECT_TRUE(store_.RemoveAccount("ALICE"));
    EXPECT_FALSE(store_.FindAccount("Alice"));
    EXPECT_TRUE(store_.Buddies("Alice").empty());
    EXPECT_TRUE(store_.Mailbox("Alice").empty());
    EXPECT_EQ(store_.UnreadCount("Alice"), 0);
    EXPECT_EQ(store_.Buddies("Bob Two"), std::vector<std::string>{"Alice"});
    EXPECT_EQ(Senders("Bob Two"), std::vector<std::string>{"Alice"});
    EXPECT_FALSE(store_.RemoveAccount("Alice"));

    // The name is free again, with nothing of the old account's.
    EXPECT_EQ(store_.AddAccount("alice", "h2"), Store::AddResult::added);
    EXPECT_TRUE(store_.Buddies("alice").empty());
    EXPECT_TRUE(store_.Mailbox("alice").empty());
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

TEST(Store, AFileThatCannotBeOpenedIsAnError) {
    TempDir dir;
    EXPECT_THROW(Store(dir.path() / "missing" / "service.db"), StoreError);
}

}  // namespace
}  // namespace bwl
