// Presence and routing between signed-on peers, read back as the client reads
// what it receives.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "oscar/bos_requests.h"
#include "core/bot.h"
#include "core/hub.h"
#include "store/store_sqlite.h"
#include "store/store_workers.h"
#include <sqlite3.h>
#include <boost/asio/io_context.hpp>
#include "test_support.h"

namespace bwl {
namespace {

using testing::Error;
using testing::Im;
using testing::MailNotice;
using testing::Offline;
using testing::Online;
using testing::RecordingPeer;
using testing::Seen;
using Events = std::vector<Seen>;

// Built with push_back because a braced list would have to copy the unique_ptr, which cannot be
// copied.
std::vector<std::unique_ptr<Store>> OneStore(const std::filesystem::path &file) {
    std::vector<std::unique_ptr<Store>> stores;
    stores.push_back(std::make_unique<SqliteStore>(file));
    return stores;
}

// The hub's store threads work on the same file as the test's own store;
// what the hub hands them is finished whenever a peer's frames are read.
class HubTest : public ::testing::Test {
protected:
    // The hook makes Take() settle first, so a test can compare events right after a call to the
    // hub. Code that reads a peer's frames member or the store directly gets no such wait and must
    // call Settle() itself where store work is involved.
    HubTest() {
        for (const char *name : {"Alice Cooper", "Bob Two", "Carol", "Dana"})
            store_.AddAccount(name, "unused hash");
        for (RecordingPeer *peer : {&alice_, &bob_, &carol_, &dana_})
            peer->before_take = [this] { Settle(); };
    }
    // The workers' log callback writes to log_, which is declared after workers_ and so destroyed
    // before it. Stopping in the destructor's body ends the threads while every member still
    // exists.
    ~HubTest() override { workers_.Stop(); }

    // Runs the network thread's side until every store job has answered.
    void Settle() {
        // A run() that ended for lack of work leaves the context stopped, and the next run() would
        // return at once without this.
        io_.restart();
        io_.run();
    }
    // The buddy list is read at this moment and handed over, so names meant for the session's
    // starting list must be in the store before the call. The session is not ready until Ready()
    // follows.
    void Begin(RecordingPeer &peer, std::string_view name) { hub_.Begin(peer, name, store_.Buddies(name)); }
    void SignOn(RecordingPeer &peer, std::string_view name) {
        Begin(peer, name);
        hub_.Ready(peer);
        Settle();
    }
    // Runs what the hub has scheduled, whatever its delay. The list is moved out first because a
    // task may schedule another, and a push_back into the vector being walked would invalidate the
    // loop. Such a new task waits for the next RunTasks().
    void RunTasks() {
        auto tasks = std::move(tasks_);
        tasks_.clear();
        for (auto &task : tasks)
            task.second();
    }
    // Gives the mailbox as "sender: text" lines in the store's order, newest first, so expected
    // lists read backwards from the order of sending.
    std::vector<std::string> Bodies(std::string_view owner) {
        Settle();
        std::vector<std::string> out;
        for (const Mail &m : store_.Mailbox(owner))
            out.push_back(m.from + ": " + m.body);
        return out;
    }

    // Declared first and so destroyed last: the stores below keep a file open in this directory.
    testing::TempDir dir_;
    SqliteStore store_{dir_.path() / "hub.db"};
    boost::asio::io_context io_;
    StoreWorkers workers_{io_.get_executor(), OneStore(dir_.path() / "hub.db"), [this](std::string_view line) { log_.emplace_back(line); }};
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> tasks_;
    std::vector<std::string> log_;
    // Delayed work is only recorded, never timed. A test can look at what was scheduled and choose
    // the moment it runs, for example after a user has left.
    Hub hub_{workers_, [this](std::chrono::milliseconds delay, std::function<void()> task) { tasks_.emplace_back(delay, std::move(task)); },
             [this](std::string_view line) { log_.emplace_back(line); }};
    RecordingPeer alice_, bob_, carol_, dana_;
};

TEST_F(HubTest, ReadySeesOnlineBuddiesInTheirRegisteredForm) {
    // Four kinds of entry: online under another spelling, offline, the bot, and a name without an
    // account. Only the first and third are reported, and the bot needs no sign-on.
    for (const char *buddy : {"bobtwo", "carol", "witty compass", "Nobody Here"})
        store_.AddBuddy("Alice Cooper", buddy);
    SignOn(bob_, "Bob Two");
    SignOn(alice_, "Alice Cooper");
    EXPECT_EQ(alice_.Take(), (Events{Online("Bob Two"), Online("WittyCompass")}));
    EXPECT_EQ(bob_.Take(), Events{}) << "Bob does not list Alice";
}

TEST_F(HubTest, WatchersSeeArrivalAndDeparture) {
    store_.AddBuddy("Bob Two", "alicecooper");
    store_.AddBuddy("Carol", "ALICE COOPER");
    SignOn(bob_, "Bob Two");
    Begin(carol_, "Carol");  // not ready yet
    SignOn(dana_, "Dana");

    SignOn(alice_, "Alice Cooper");
    EXPECT_EQ(bob_.Take(), Events{Online("Alice Cooper")});
    EXPECT_EQ(carol_.Take(), Events{});
    EXPECT_EQ(dana_.Take(), Events{});

    // Alice arrived while Carol was not ready, and Carol was told nothing then. Ready has to make
    // up for it by reporting the buddies already online.
    hub_.Ready(carol_);
    EXPECT_EQ(carol_.Take(), Events{Online("Alice Cooper")});

    hub_.Leave(alice_);
    EXPECT_EQ(bob_.Take(), Events{Offline("Alice Cooper")});
    EXPECT_EQ(carol_.Take(), Events{Offline("Alice Cooper")});
    EXPECT_EQ(dana_.Take(), Events{});
    EXPECT_EQ(alice_.Take(), Events{});

    // A session that never got ready leaves without a word.
    Begin(alice_, "Alice Cooper");
    hub_.Leave(alice_);
    EXPECT_EQ(bob_.Take(), Events{});
}

TEST_F(HubTest, AWatcherThatCannotTakeANoticeDoesNotStopTheOthers) {
    store_.AddBuddy("Bob Two", "Alice Cooper");
    store_.AddBuddy("Carol", "Alice Cooper");
    SignOn(bob_, "Bob Two");
    SignOn(carol_, "Carol");
    // Bob's peer refuses frames from here on. Carol must hear of both the arrival and the
    // departure all the same.
    bob_.accepting = false;
    SignOn(alice_, "Alice Cooper");
    EXPECT_EQ(carol_.Take(), Events{Online("Alice Cooper")});
    hub_.Leave(alice_);
    EXPECT_EQ(carol_.Take(), Events{Offline("Alice Cooper")});
}

TEST_F(HubTest, ASecondSignOnEndsTheFirst) {
    store_.AddBuddy("Bob Two", "Alice Cooper");
    SignOn(bob_, "Bob Two");
    SignOn(alice_, "Alice Cooper");
    // Throws away the notice of Alice's arrival, so the next Take() holds only what the second
    // sign-on causes.
    bob_.Take();

    RecordingPeer again;
    again.before_take = [this] { Settle(); };
    // Begin alone ends the older session and tells its watchers. The name then counts as offline
    // until the new session is ready, which is why Bob sees a departure and an arrival rather than
    // nothing.
    Begin(again, "Alice Cooper");
    EXPECT_EQ(alice_.ended, 1);
    EXPECT_EQ(bob_.Take(), Events{Offline("Alice Cooper")});
    EXPECT_FALSE(hub_.IsOnline("Alice Cooper"));
    hub_.Ready(again);
    EXPECT_EQ(bob_.Take(), Events{Online("Alice Cooper")});
    EXPECT_TRUE(hub_.IsOnline("Alice Cooper"));

    // The first connection closes later and leaves: the new session stays.
    hub_.Leave(alice_);
    // Leave goes by the peer and not by the name; otherwise this late call would sign off the new
    // session and send Bob a false departure.
    EXPECT_EQ(bob_.Take(), Events{});
    EXPECT_TRUE(hub_.IsOnline("Alice Cooper"));
    // Bob and the new connection: the session that was replaced no longer counts.
    EXPECT_EQ(hub_.SessionCount(), 2u);
    hub_.SendIm(bob_, "Alice Cooper", "which one?", 1);
    EXPECT_EQ(again.Take(), Events{Im("Bob Two", "which one?")});
    EXPECT_EQ(alice_.Take(), Events{});
    EXPECT_EQ(again.ended, 0);
}

TEST_F(HubTest, AMessageToAnOnlineUserIsDeliveredFromTheRegisteredName) {
    SignOn(alice_, "Alice Cooper");
    SignOn(bob_, "Bob Two");
    hub_.SendIm(bob_, "alicecooper", "hi Alice", 5);
    // Read without Take(), so nothing has settled: a message to a ready user is sent within SendIm
    // itself and does not wait for the store.
    ASSERT_EQ(alice_.frames.size(), 1u);
    ASSERT_TRUE(alice_.frames[0].im);
    // The frame carries sender and text beside its encoded payload, which is what lets a
    // connection that ends hand an unread message back to be kept as mail.
    EXPECT_EQ(alice_.frames[0].im->from, "Bob Two");
    EXPECT_EQ(alice_.frames[0].im->text, "hi Alice");
    EXPECT_EQ(alice_.Take(), Events{Im("Bob Two", "hi Alice")});
    EXPECT_EQ(bob_.Take(), Events{});
    EXPECT_TRUE(store_.Mailbox("Alice Cooper").empty());
}

// The parameter says whether the recipient has begun a session without being ready. Both states
// must give the same result: mail, and no frame before Ready.
class OfflineRecipient : public HubTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OfflineRecipient, KeepsTheMessageAsMailAnnouncedAtReady) {
    const bool begun = GetParam();  // signed on but not ready yet
    SignOn(bob_, "Bob Two");
    if (begun)
        Begin(dana_, "Dana");
    hub_.SendIm(bob_, "dana", "first", 1);
    hub_.SendIm(bob_, "D A N A", "second", 2);
    EXPECT_EQ(bob_.Take(), Events{});
    EXPECT_EQ(dana_.Take(), Events{});
    EXPECT_EQ(Bodies("Dana"), (std::vector<std::string>{"Bob Two: second", "Bob Two: first"}));
    EXPECT_EQ(store_.UnreadCount("Dana"), 2);

    if (!begun)
        Begin(dana_, "Dana");
    hub_.Ready(dana_);
    // One notice with the total, not one for each message.
    EXPECT_EQ(dana_.Take(), Events{MailNotice(2)});
}

INSTANTIATE_TEST_SUITE_P(Hub, OfflineRecipient, ::testing::Bool());

// The client chimes for every mail count and shows every arrival it hears of.
TEST_F(HubTest, ASecondClientReadyChangesNothing) {
    store_.AddMail("Alice Cooper", "Carol", "s", "unread");
    store_.AddBuddy("Bob Two", "Alice Cooper");
    store_.AddBuddy("Alice Cooper", "Bob Two");
    SignOn(bob_, "Bob Two");
    SignOn(alice_, "Alice Cooper");
    EXPECT_EQ(alice_.Take(), (Events{Online("Bob Two"), MailNotice(1)}));
    EXPECT_EQ(bob_.Take(), Events{Online("Alice Cooper")});
    // Alice has unread mail and an online buddy, and Bob watches her, so a Ready that did its work
    // twice would show up on both sides.
    hub_.Ready(alice_);
    EXPECT_EQ(alice_.Take(), Events{});
    EXPECT_EQ(bob_.Take(), Events{});
}

TEST_F(HubTest, NoMailNoticeAtReadyWithoutUnreadMail) {
    const auto id = store_.AddMail("Alice Cooper", "Bob Two", "s", "read already").value();
    // The mail stays in the box but is no longer unread, and the notice counts unread mail only.
    store_.MarkRead("Alice Cooper", id);
    SignOn(alice_, "Alice Cooper");
    EXPECT_EQ(alice_.Take(), Events{});
}

TEST_F(HubTest, MailArrivingForASignedOnUserIsAnnounced) {
    SignOn(alice_, "Alice Cooper");
    store_.AddMail("Alice Cooper", "Bob Two", "s", "one");
    hub_.MailArrived("alice cooper");
    // Lets the first count be taken before the second mail is stored. Without it both counts could
    // come out as 2.
    Settle();
    store_.AddMail("Alice Cooper", "Bob Two", "s", "two");
    hub_.MailArrived("Alice Cooper");
    EXPECT_EQ(alice_.Take(), (Events{MailNotice(1), MailNotice(2)}));
    hub_.MailArrived("Dana");  // offline: nobody to tell
    Begin(carol_, "Carol");
    hub_.MailArrived("Carol");  // not ready: told at Ready
    EXPECT_EQ(carol_.Take(), Events{});
}

TEST_F(HubTest, AMessageToAnUnknownNameIsAnError) {
    SignOn(bob_, "Bob Two");
    // Besides a plain unknown name: an empty one, one without a letter or digit, one that only
    // begins like an account, and one that is far too long. All get the same answer.
    for (const char *recipient : {"Nobody Here", "", "???", "Dana2", "a very long name indeed, longer than any"}) {
        hub_.SendIm(bob_, recipient, "hello?", 0x2A);
        // The arguments are the family, the id of the request being answered and the error code,
        // so the client can tell which message failed.
        EXPECT_EQ(bob_.Take(), Events{Error(0x0004, 0x2A, 0x0004)}) << recipient;
        EXPECT_TRUE(store_.Mailbox(recipient).empty()) << recipient;
    }
}

TEST_F(HubTest, AMessageTooLargeForAFrameIsRefused) {
    SignOn(alice_, "Alice Cooper");
    SignOn(bob_, "Bob Two");
    // An online user, an offline one and the bot: the size is refused whichever way the message
    // would have gone.
    for (const char *recipient : {"Alice Cooper", "Dana", "WittyCompass"}) {
        hub_.SendIm(bob_, recipient, std::string(8200, 'x'), 9);
        EXPECT_EQ(bob_.Take(), Events{Error(0x0004, 9, 0x000A)}) << recipient;
    }
    EXPECT_EQ(alice_.Take(), Events{});
    EXPECT_TRUE(store_.Mailbox("Dana").empty());
    // The bot's answers go through the scheduler, so an empty list shows that it was never asked.
    EXPECT_TRUE(tasks_.empty());
}

TEST_F(HubTest, AMessageToAFullQueueBecomesMail) {
    SignOn(alice_, "Alice Cooper");
    SignOn(bob_, "Bob Two");
    alice_.accepting = false;
    hub_.SendIm(bob_, "Alice Cooper", "are you there?", 1);
    // The sender hears nothing, since the message was not lost but kept.
    EXPECT_EQ(bob_.Take(), Events{});
    EXPECT_EQ(Bodies("Alice Cooper"), std::vector<std::string>{"Bob Two: are you there?"});
}

TEST_F(HubTest, UndeliveredMessagesAreKeptInOrder) {
    // The batch is given oldest first and stored in that order; the mailbox lists it the other way
    // round.
    hub_.KeepAsMail("Alice Cooper", {{"Bob Two", "one"}, {"Carol", "two"}});
    hub_.KeepAsMail("Alice Cooper", {});
    EXPECT_EQ(Bodies("Alice Cooper"), (std::vector<std::string>{"Carol: two", "Bob Two: one"}));
    EXPECT_EQ(store_.Mailbox("Alice Cooper").at(0).subject, "Instant message from Carol");
}

TEST_F(HubTest, TheBotAnswersAfterAPause) {
    SignOn(alice_, "Alice Cooper");
    alice_.Take();
    hub_.SendIm(alice_, "witty compass", "help", 3);
    // Nothing may arrive yet: the answer exists only as a scheduled task until RunTasks().
    EXPECT_EQ(alice_.Take(), Events{});
    ASSERT_EQ(tasks_.size(), 1u);
    EXPECT_GT(tasks_[0].first.count(), 0);
    RunTasks();
    EXPECT_EQ(alice_.Take(), Events{Im("WittyCompass", BotReply("help", std::chrono::system_clock::now()))});
    EXPECT_TRUE(hub_.IsOnline("WittyCompass"));
}

TEST_F(HubTest, TheBotsAnswerToAUserWhoLeftInThePauseIsMail) {
    SignOn(alice_, "Alice Cooper");
    hub_.SendIm(alice_, "WittyCompass", "help", 3);
    hub_.Leave(alice_);
    // The task was scheduled while Alice was signed on and runs after she left, so it has to look
    // her up again rather than rely on the session it started from.
    RunTasks();
    // This Take() also settles, and the mailbox checks below depend on it because they read the
    // store directly.
    EXPECT_EQ(alice_.Take(), Events{});
    ASSERT_EQ(store_.Mailbox("Alice Cooper").size(), 1u);
    EXPECT_EQ(store_.Mailbox("Alice Cooper")[0].from, "WittyCompass");
}

TEST_F(HubTest, AnAddedBuddyIsReportedAndWatched) {
    SignOn(alice_, "Alice Cooper");
    SignOn(bob_, "Bob Two");
    hub_.AddBuddy(alice_, "bob two", 1);
    // Carol is offline, so the addition succeeds without a frame. The departure and arrivals
    // checked further down show that she is watched from now on.
    hub_.AddBuddy(alice_, "Carol", 2);
    hub_.AddBuddy(alice_, "WittyCompass", 3);
    EXPECT_EQ(alice_.Take(), (Events{Online("Bob Two"), Online("WittyCompass")}));
    // The list keeps each name as it was typed, "bob two", while the notices use the registered
    // form.
    EXPECT_EQ(store_.Buddies("Alice Cooper"), (std::vector<std::string>{"bob two", "Carol", "WittyCompass"}));

    hub_.Leave(bob_);
    SignOn(carol_, "Carol");
    SignOn(bob_, "Bob Two");
    EXPECT_EQ(alice_.Take(), (Events{Offline("Bob Two"), Online("Carol"), Online("Bob Two")}));
}

TEST_F(HubTest, ABuddyAddedBeforeReadyIsReportedAtReady) {
    SignOn(bob_, "Bob Two");
    Begin(alice_, "Alice Cooper");
    hub_.AddBuddy(alice_, "Bob Two", 1);
    // The addition is accepted, but a session that is not ready is sent no presence, even about a
    // buddy who is online.
    EXPECT_EQ(alice_.Take(), Events{});
    hub_.Ready(alice_);
    EXPECT_EQ(alice_.Take(), Events{Online("Bob Two")});
    hub_.Leave(bob_);
    EXPECT_EQ(alice_.Take(), Events{Offline("Bob Two")});
}

TEST_F(HubTest, AddingABuddyCanFail) {
    SignOn(alice_, "Alice Cooper");
    // Empty, two characters, a leading digit, two spaces in a row, and 17 characters counting the
    // space.
    for (const char *bad : {"", "ab", "9lives", "two  spaces", "seventeen letters"}) {
        hub_.AddBuddy(alice_, bad, 0x77);
        EXPECT_EQ(alice_.Take(), Events{Error(0x0003, 0x77, 0x000E)}) << bad;
    }
    EXPECT_TRUE(store_.Buddies("Alice Cooper").empty());

    // Filled behind the hub's back: the session began with an empty list, so the limit has to be
    // found in the store and not in what Begin was given.
    for (std::size_t i = 0; i < kBuddyListMax; i++)
        store_.AddBuddy("Alice Cooper", "buddy" + std::to_string(i));
    hub_.AddBuddy(alice_, "Bob Two", 0x78);
    EXPECT_EQ(alice_.Take(), Events{Error(0x0003, 0x78, 0x000C)});
    EXPECT_EQ(store_.Buddies("Alice Cooper").size(), kBuddyListMax);
}

TEST_F(HubTest, OneSnacOfManyBuddiesFillsTheListAndIsRefusedOnceForTheRest) {
    SignOn(alice_, "Alice Cooper");
    SignOn(bob_, "Bob Two");
    // The third name is the first in another spelling. It takes no place of its own in the list
    // but is answered again, hence two notices about Bob.
    std::vector<std::string> names{"Bob Two", "no", "bob two"};
    for (int i = 0; i < 250; i++)
        names.push_back("buddy" + std::to_string(i));
    hub_.AddBuddies(alice_, names, 0x79);
    // The impossible name is refused before any store work, so its error comes first. "Bob Two"
    // and buddy0 to buddy198 make 200 names and fill the list; the 51 left over share a single
    // error at the end.
    EXPECT_EQ(alice_.Take(), (Events{Error(0x0003, 0x79, 0x000E), Online("Bob Two"), Online("Bob Two"),
                                     Error(0x0003, 0x79, 0x000C)}));
    std::vector<std::string> stored = store_.Buddies("Alice Cooper");
    ASSERT_EQ(stored.size(), kBuddyListMax);
    EXPECT_EQ(stored.front(), "Bob Two");
    EXPECT_EQ(stored.back(), "buddy198") << "the names that fit, in the SNAC's order";
    // A full list costs no write, however many names come again.
    hub_.AddBuddies(alice_, names, 0x7A);
    // Names already on a full list are still answered as buddies; only those that would need a new
    // place are refused.
    EXPECT_EQ(alice_.Take(), (Events{Error(0x0003, 0x7A, 0x000E), Online("Bob Two"), Online("Bob Two"),
                                     Error(0x0003, 0x7A, 0x000C)}));
    EXPECT_EQ(store_.Buddies("Alice Cooper").size(), kBuddyListMax);
}

TEST_F(HubTest, AFullMailboxTakesNoMoreWhileMessagesToItsMemberAreOnTheirWay) {
    {
        // One transaction for all 1000 rows, since SQLite would otherwise commit each insert by
        // itself, which is far slower.
        Store::Transaction t(store_);
        for (int i = 0; i < 1000; i++)
            store_.AddMail("Bob Two", "Carol", "s", "b");
        t.Commit();
    }
    SignOn(alice_, "Alice Cooper");
    SignOn(bob_, "Bob Two");
    EXPECT_EQ(bob_.Take(), (Events{MailNotice(1000)}));
    // Bob's client has not acknowledged what it was sent: more would only
    // become mail when he is dropped.
    bob_.undelivered = true;
    // Refusal needs both conditions, a full mailbox and frames Bob has not acknowledged. Message
    // "two" below is delivered with the mailbox just as full, because nothing is outstanding.
    hub_.SendIm(alice_, "Bob Two", "one", 5);
    EXPECT_EQ(alice_.Take(), (Events{Error(0x0004, 5, 0x0017)}));
    EXPECT_EQ(bob_.Take(), Events{});
    bob_.undelivered = false;
    hub_.SendIm(alice_, "Bob Two", "two", 6);
    EXPECT_EQ(alice_.Take(), Events{});
    EXPECT_EQ(bob_.Take(), (Events{Im("Alice Cooper", "two")}));
    // Mail deleted on the web site counts at once.
    store_.DeleteMail("Bob Two", store_.Mailbox("Bob Two", 0, 1).at(0).id);
    // The store was changed without the hub, which has to be told. With 999 mails there is room
    // for one more, so "three" goes out although Bob again has frames outstanding.
    hub_.MailRemoved("Bob Two");
    Settle();
    bob_.undelivered = true;
    hub_.SendIm(alice_, "Bob Two", "three", 7);
    EXPECT_EQ(alice_.Take(), Events{});
    EXPECT_EQ(bob_.Take(), (Events{Im("Alice Cooper", "three")}));
}

TEST_F(HubTest, WhoIsOnline) {
    SignOn(bob_, "Bob Two");
    SignOn(alice_, "alice cooper");
    Begin(carol_, "Carol");
    // The names are ordered without regard to case: by byte value "alice cooper" would come last,
    // and by time of sign-on Bob would be first. Alice appears as she signed on, not as she
    // registered.
    EXPECT_EQ(hub_.OnlineNames(), (std::vector<std::string>{"alice cooper", "Bob Two", "WittyCompass"}));
    EXPECT_TRUE(hub_.IsOnline("AliceCooper"));
    EXPECT_TRUE(hub_.IsOnline("witty compass"));
    EXPECT_FALSE(hub_.IsOnline("Carol"));
    EXPECT_FALSE(hub_.IsOnline("Dana"));
    // Sessions and online names are counted differently: Carol's unready session is included here
    // and the bot is not.
    EXPECT_EQ(hub_.SessionCount(), 3u);

    hub_.EndAll();
    // EndAll reaches Carol too, although she never became ready.
    EXPECT_EQ(alice_.ended + bob_.ended + carol_.ended, 3);
    EXPECT_EQ(dana_.ended, 0);
}

TEST_F(HubTest, StoredListIsTheOwnersList) {
    store_.AddBuddy("Alice Cooper", "Bob Two");
    store_.AddBuddy("Alice Cooper", "carol");
    Begin(alice_, "Alice Cooper");
    hub_.StoredList(alice_, 0x0013, 1);
    // Bob has no session here. He still gets a reply, an empty list, rather than silence.
    hub_.StoredList(bob_, 0x0013, 2);
    Settle();
    ASSERT_EQ(alice_.frames.size(), 1u);
    EXPECT_EQ(alice_.frames[0].payload, oscar::StoredList({"Bob Two", "carol"}));
    ASSERT_EQ(bob_.frames.size(), 1u);
    EXPECT_EQ(bob_.frames[0].payload, oscar::StoredList({})) << "not signed on";
}

// A message that finds mail for its recipient still on its way to the store
// goes the same way, behind it, although the recipient is signed on now.
TEST_F(HubTest, AMessageBehindMailOnItsWayKeepsItsPlace) {
    SignOn(alice_, "Alice Cooper");
    SignOn(bob_, "Bob Two");
    // Deliberately not settled before the next call: the test needs this mail to be still on its
    // way when "two" is sent.
    hub_.KeepAsMail("Alice Cooper", {{"Bob Two", "one"}});
    hub_.SendIm(bob_, "Alice Cooper", "two", 1);
    EXPECT_EQ(Bodies("Alice Cooper"), (std::vector<std::string>{"Bob Two: two", "Bob Two: one"}));
    // Each stored message is announced with the count at that time, which also shows that "two"
    // arrived as mail and not as an instant message.
    EXPECT_EQ(alice_.Take(), (Events{MailNotice(1), MailNotice(2)}));
    hub_.SendIm(bob_, "Alice Cooper", "three", 2);
    EXPECT_EQ(alice_.Take(), Events{Im("Bob Two", "three")}) << "nothing on its way: delivered at once";
}

// Mail that a leaving session owes outlives a store that fails: it is
// written once the store takes writes again, while a sender who still waits
// for an answer is told at once.
TEST_F(HubTest, AStoreThatFailsKeepsWhatWasAcceptedAndRefusesTheRest) {
    SignOn(bob_, "Bob Two");
    sqlite3 *locker = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "hub.db").c_str(), &locker), SQLITE_OK);
    // A second connection holds the whole database, so the hub's writes fail until the COMMIT
    // below releases it.
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    hub_.KeepAsMail("Alice Cooper", {{"Carol", "kept"}});
    hub_.SendIm(bob_, "Dana", "refused", 7);
    EXPECT_EQ(bob_.Take(), Events{Error(0x0004, 7, 0x0005)});
    // Only Alice's mail waits. The message to Dana was refused to its sender and must not be kept
    // as well, or a message sent again would arrive twice.
    EXPECT_EQ(hub_.MailWaiting(), 1u);
    ASSERT_EQ(tasks_.size(), 1u) << "a retry is scheduled";
    sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(locker);
    // The retry is the one task scheduled, and it succeeds now that the lock is gone.
    RunTasks();
    EXPECT_EQ(Bodies("Alice Cooper"), std::vector<std::string>{"Carol: kept"});
    EXPECT_TRUE(store_.Mailbox("Dana").empty());
    EXPECT_EQ(hub_.MailWaiting(), 0u);
}

// ---- frames from a signed-on client

std::vector<std::uint8_t> Snac(unsigned family, unsigned subtype, std::uint32_t id, std::string_view data = {}) {
    // The parameters are plain unsigned so that the cases can pass simple hex numbers; the casts
    // keep the low 16 bits.
    return oscar::BuildSnac(static_cast<std::uint16_t>(family), static_cast<std::uint16_t>(subtype), id,
                            std::vector<std::uint8_t>(data.begin(), data.end()));
}

std::string ClientIm(const char *recipient, const char *text) {
    std::uint8_t out[IM_SNAC_DATA_MAX];
    int n = BuildImSnacData(recipient, text, out);
    // The length is passed on explicitly because the data may hold zero bytes, where a string made
    // from the pointer alone would end.
    return std::string(reinterpret_cast<const char *>(out), n);
}

struct FrameCase {
    const char *what;
    std::uint8_t channel;
    std::vector<std::uint8_t> payload;
    BosAction action;
    Events to_alice;
    Events to_bob;
    // Alice has only begun her session when the frame arrives, so she stays offline unless the
    // frame itself makes her ready.
    bool alice_online_after = false;
};

class BosFrames : public HubTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(BosFrames, Handled) {
    const FrameCase &c = GetParam();
    store_.AddBuddy("Bob Two", "Alice Cooper");
    SignOn(bob_, "Bob Two");
    // Not SignOn: the "client ready" cases need a session that is not ready yet. It also means the
    // "message" case covers sending before Ready, and the "buddy addition" case expects no notice
    // although Bob is online.
    Begin(alice_, "Alice Cooper");
    // The frame only points at the payload, which belongs to the test parameter and outlives the
    // call.
    oscar::Frame frame{c.channel, c.payload.data(), c.payload.size()};
    EXPECT_EQ(HandleBosFrame(hub_, alice_, frame), c.action);
    EXPECT_EQ(alice_.Take(), c.to_alice);
    EXPECT_EQ(bob_.Take(), c.to_bob);
    EXPECT_EQ(hub_.IsOnline("Alice Cooper"), c.alice_online_after);
}

const Seen kListReply{0, "", "", 0, 0x0013, 0x0006};

// Only channel 4 closes the connection; unknown or malformed input keeps it open. A SNAC header
// takes ten bytes, so nine cannot hold one and get no reply, while a whole header of an unknown
// kind gets an error with its own id. The length byte is a separate literal because B is a hex
// digit and "\x07B" would be read as one escape. The malformed addition announces nine bytes and
// has three.
INSTANTIATE_TEST_SUITE_P(
    Hub, BosFrames,
    ::testing::Values(
        FrameCase{"close", 4, {}, BosAction::close, {}, {}},
        FrameCase{"keep-alive", 5, {}, BosAction::keep, {}, {}},
        FrameCase{"sign-on channel", 1, {0, 0, 0, 1}, BosAction::keep, {}, {}},
        FrameCase{"error channel", 3, {1, 2, 3}, BosAction::keep, {}, {}},
        FrameCase{"unknown channel", 9, {}, BosAction::keep, {}, {}},
        FrameCase{"SNAC of nine bytes", 2, std::vector<std::uint8_t>(9, 0), BosAction::keep, {}, {}},
        FrameCase{"unknown family", 2, Snac(0x0002, 0x0005, 77), BosAction::keep, {Error(0x0002, 77, 1)}, {}},
        FrameCase{"unknown subtype", 2, Snac(0x0004, 0x0002, 0xABCDEF01), BosAction::keep, {Error(0x0004, 0xABCDEF01, 1)}, {}},
        FrameCase{"list request", 2, Snac(0x0013, 0x0004, 10), BosAction::keep, {kListReply}, {}},
        FrameCase{"client ready", 2, Snac(0x0001, 0x0002, 11), BosAction::keep, {}, {Online("Alice Cooper")}, true},
        FrameCase{"client ready with data", 2, Snac(0x0001, 0x0002, 11, "extra"), BosAction::keep, {},
                  {Online("Alice Cooper")}, true},
        FrameCase{"message", 2, Snac(0x0004, 0x0006, 200, ClientIm("bob two", "hello Bob")), BosAction::keep, {},
                  {Im("Alice Cooper", "hello Bob")}},
        FrameCase{"malformed message", 2, Snac(0x0004, 0x0006, 200, "junk"), BosAction::keep, {}, {}},
        FrameCase{"message to nobody", 2, Snac(0x0004, 0x0006, 200, ClientIm("nobody", "hi")), BosAction::keep,
                  {Error(0x0004, 200, 0x0004)}, {}},
        FrameCase{"buddy addition", 2, Snac(0x0003, 0x0004, 201, "\x07" "Bob Two"), BosAction::keep, {}, {}},
        FrameCase{"malformed buddy addition", 2, Snac(0x0003, 0x0004, 201, "\x09" "Bob"), BosAction::keep, {}, {}}),
    testing::NamedByWhat());

TEST_F(HubTest, OneAdditionCarriesSeveralNames) {
    SignOn(alice_, "Alice Cooper");
    SignOn(carol_, "Carol");
    std::string data;
    for (const char *name : {"Bob Two", "Carol", "x", "Dana"}) {
        // One length byte and the longest name a request may carry.
        std::uint8_t out[1 + REQUEST_NAME_MAX];
        // The first argument is only the address of the buffer, so it does not matter which
        // argument is evaluated first: append reads the bytes after the builder has filled them.
        data.append(reinterpret_cast<const char *>(out), BuildAddBuddySnacData(name, out));
    }
    const auto payload = Snac(0x0003, 0x0004, REQID_ADD_BUDDY, data);
    EXPECT_EQ(HandleBosFrame(hub_, alice_, oscar::Frame{2, payload.data(), payload.size()}), BosAction::keep);
    // A name no one can have is refused at once; the others are answered
    // once stored.
    EXPECT_EQ(alice_.Take(), (Events{Error(0x0003, REQID_ADD_BUDDY, 0x000E), Online("Carol")}));
    // Dana comes after the refused "x" and is stored all the same: one bad name does not stop the
    // rest.
    EXPECT_EQ(store_.Buddies("Alice Cooper"), (std::vector<std::string>{"Bob Two", "Carol", "Dana"}));
}

}  // namespace
}  // namespace bwl
