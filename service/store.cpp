/*
 * Keeps accounts, buddy lists, mail and settings in an SQLite file through one connection. A
 * method typically prepares a statement, binds its values from left to right, runs it and copies
 * the rows out, so results do not depend on SQLite's memory. Owners and accounts are looked up by
 * NormalName, while the spelling given is stored beside it for display. Several writes read
 * sqlite3_changes to learn whether a row matched, which must happen before the next write on the
 * connection. Work that needs several statements to hold together runs inside a Transaction,
 * undone unless committed.
 */
#include "store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "names.h"

namespace bwl {

// A prepared statement with its parameters bound by position (from 1); reset
// and finalised by its destructor.
class Store::Statement {
public:
    // The length is passed along, so the view needs no terminating zero. Only the first statement
    // in the text is compiled. When preparation fails stmt_ stays null, so the throw leaves
    // nothing to finalise.
    Statement(sqlite3 *db, std::string_view sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("cannot prepare a statement: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(Statement &&other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &Bind(std::string_view text) {
        // A null pointer would bind SQL NULL, which the NOT NULL columns refuse:
        // an empty view is an empty text, wherever it points.
        const char *data = text.data() != nullptr ? text.data() : "";
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as
        // NormalName(name) may be passed in a chain of calls.
        Check(sqlite3_bind_text(stmt_, ++bound_, data, static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &Bind(std::int64_t value) {
        Check(sqlite3_bind_int64(stmt_, ++bound_, value));
        return *this;
    }
    // True while a row is available.
    bool Step() {
        // A lock still held after the busy timeout also ends in the throw below.
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw StoreError(std::string("database error: ") + sqlite3_errmsg(db_));
    }
    // Runs a statement that returns no rows; false on a constraint violation.
    bool Run() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE)
            return true;
        // Extended codes carry the primary code in their low byte: SQLITE_CONSTRAINT_PRIMARYKEY is
        // 1555, and 1555 & 0xFF is 19, SQLITE_CONSTRAINT. A statement that yields a row ends in
        // the throw.
        if ((rc & 0xFF) == SQLITE_CONSTRAINT)
            return false;
        throw StoreError(std::string("database error: ") + sqlite3_errmsg(db_));
    }
    std::string Text(int column) const {
        // The text must be fetched before its length, since fetching may convert the value and
        // change its size. NULL comes back as an empty string, like an empty text.
        const unsigned char *p = sqlite3_column_text(stmt_, column);
        int n = sqlite3_column_bytes(stmt_, column);
        return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK)
            throw StoreError(std::string("cannot bind a value: ") + sqlite3_errmsg(db_));
    }
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
    // The position last bound. Bind increments it first, so the first call fills parameter 1.
    int bound_ = 0;
};

namespace {

// Whole seconds since the Unix epoch. The system clock can be set back, so mail is ordered by id
// and not by this time.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs at every open and leaves existing tables as they are: a column added here would not reach
// an older file. AUTOINCREMENT never hands out a deleted mail's id again, so an old id cannot come
// to mean a newer message. No table declares a foreign key, so rows belonging to an account must
// be deleted explicitly.
const char *const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    normal TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    profile TEXT NOT NULL DEFAULT '',
    created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS buddies (
    owner TEXT NOT NULL,
    position INTEGER NOT NULL,
    normal TEXT NOT NULL,
    name TEXT NOT NULL,
    PRIMARY KEY (owner, normal)
);
CREATE TABLE IF NOT EXISTS mail (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner TEXT NOT NULL,
    sender TEXT NOT NULL,
    subject TEXT NOT NULL,
    body TEXT NOT NULL,
    sent INTEGER NOT NULL,
    unread INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS mail_by_owner ON mail (owner, id);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

}  // namespace

Store::Store(const std::filesystem::path &file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite can return a handle even when opening fails. The message belongs to that handle,
        // so it is copied before the close.
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw StoreError("cannot open " + file.string() + ": " + message);
    }
    // Waits up to five seconds for another connection's lock before a statement fails.
    sqlite3_busy_timeout(db_, 5000);
    try {
        // WAL keeps a writer from blocking the account commands' reads, and
        // NORMAL syncs at checkpoints: a crash loses at most the last moments.
        Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
        Exec(kSchema);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the handle has to be closed
        // here.
        sqlite3_close(db_);
        throw;
    }
}

// sqlite3_close refuses while statements are open, so each Statement must be gone before its
// Store.
Store::~Store() { sqlite3_close(db_); }

Store::Statement Store::Prepare(std::string_view sql) { return Statement(db_, sql); }

// Runs a string of one or more statements without parameters. The error text is allocated by
// SQLite and is freed after it has been copied.
void Store::Exec(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw StoreError("database error: " + message);
    }
}

Store::AddResult Store::AddAccount(std::string_view name, std::string_view password_hash) {
    // The primary key decides whether the name is free, in the same step as the insert, so two
    // processes cannot both add it. Names with the same normal form collide, however they are
    // spelled.
    bool added = Prepare("INSERT INTO accounts (normal, name, password_hash, created) VALUES (?, ?, ?, ?)")
                     .Bind(NormalName(name))
                     .Bind(name)
                     .Bind(password_hash)
                     .Bind(Now())
                     .Run();
    return added ? AddResult::added : AddResult::taken;
}

std::optional<Account> Store::FindAccount(std::string_view name) {
    auto s = Prepare("SELECT name, password_hash, profile, created FROM accounts WHERE normal = ?");
    s.Bind(NormalName(name));
    if (!s.Step())
        return std::nullopt;
    return Account{s.Text(0), s.Text(1), s.Text(2), s.Int(3)};
}

bool Store::SetPasswordHash(std::string_view name, std::string_view password_hash) {
    Prepare("UPDATE accounts SET password_hash = ? WHERE normal = ?").Bind(password_hash).Bind(NormalName(name)).Run();
    // Counts the rows matched, not values that differ: setting the same hash again still returns
    // true, and false means there is no such account.
    return sqlite3_changes(db_) > 0;
}

bool Store::RemoveAccount(std::string_view name) {
    std::string normal = NormalName(name);
    Transaction t(*this);
    Prepare("DELETE FROM accounts WHERE normal = ?").Bind(normal).Run();
    // Read at once, because the next DELETE replaces the count. Only rows the account owns are
    // deleted; other members' lists keep its name.
    bool removed = sqlite3_changes(db_) > 0;
    Prepare("DELETE FROM buddies WHERE owner = ?").Bind(normal).Run();
    Prepare("DELETE FROM mail WHERE owner = ?").Bind(normal).Run();
    t.Commit();
    return removed;
}

std::vector<Account> Store::Accounts() {
    std::vector<Account> out;
    auto s = Prepare("SELECT name, password_hash, profile, created FROM accounts ORDER BY normal");
    while (s.Step())
        out.push_back(Account{s.Text(0), s.Text(1), s.Text(2), s.Int(3)});
    return out;
}

bool Store::SetProfile(std::string_view name, std::string_view profile) {
    Prepare("UPDATE accounts SET profile = ? WHERE normal = ?").Bind(profile).Bind(NormalName(name)).Run();
    return sqlite3_changes(db_) > 0;
}

std::vector<std::string> Store::Buddies(std::string_view owner) {
    std::vector<std::string> out;
    auto s = Prepare("SELECT name FROM buddies WHERE owner = ? ORDER BY position");
    s.Bind(NormalName(owner));
    while (s.Step())
        out.push_back(s.Text(0));
    return out;
}

Store::BuddyResult Store::AddBuddy(std::string_view owner, std::string_view buddy) {
    std::string owner_normal = NormalName(owner);
    // The immediate transaction keeps other writers out between the count and the insert, so the
    // limit holds. An early return destroys `t`, which rolls back.
    Transaction t(*this);
    auto count = Prepare("SELECT count(*), coalesce(max(position), 0) FROM buddies WHERE owner = ?");
    count.Bind(owner_normal);
    count.Step();
    // For an empty list coalesce turns the missing maximum into 0, and the first buddy gets
    // position 1. With positions 1, 2 and 5 the next is 6; counting rows would give 4 and place it
    // ahead of the last.
    std::int64_t n = count.Int(0), last = count.Int(1);
    auto exists = Prepare("SELECT 1 FROM buddies WHERE owner = ? AND normal = ?");
    exists.Bind(owner_normal).Bind(NormalName(buddy));
    // Tested before the limit, so a buddy already on a full list is reported as `already`, not
    // `full`.
    if (exists.Step())
        return BuddyResult::already;
    if (n >= static_cast<std::int64_t>(kBuddyListMax))
        return BuddyResult::full;
    Prepare("INSERT INTO buddies (owner, position, normal, name) VALUES (?, ?, ?, ?)")
        .Bind(owner_normal)
        .Bind(last + 1)
        .Bind(NormalName(buddy))
        .Bind(buddy)
        .Run();
    t.Commit();
    return BuddyResult::added;
}

std::optional<std::int64_t> Store::AddMail(std::string_view owner, std::string_view from, std::string_view subject,
                                           std::string_view body, std::size_t cap) {
    // One statement, so that it also runs inside a caller's transaction.
    std::string normal = NormalName(owner);
    // The SELECT yields one row or none, so the insert happens only if the account exists and has
    // room. A cap of 0 means no limit; with a cap of 100 the hundredth message is stored and the
    // next is not. The values are bound in the order of the question marks, which is why `normal`
    // and `cap` come twice.
    Prepare("INSERT INTO mail (owner, sender, subject, body, sent) SELECT ?, ?, ?, ?, ? "
            "WHERE EXISTS (SELECT 1 FROM accounts WHERE normal = ?) "
            "AND (? = 0 OR (SELECT count(*) FROM mail WHERE owner = ?) < ?)")
        .Bind(normal)
        .Bind(from)
        .Bind(subject)
        .Bind(body)
        .Bind(Now())
        .Bind(normal)
        .Bind(static_cast<std::int64_t>(cap))
        .Bind(normal)
        .Bind(static_cast<std::int64_t>(cap))
        .Run();
    // An empty result covers both a missing account and a full mailbox.
    if (sqlite3_changes(db_) != 1)
        return std::nullopt;
    return sqlite3_last_insert_rowid(db_);
}

std::vector<Mail> Store::Mailbox(std::string_view owner, std::size_t offset, std::size_t limit) {
    std::vector<Mail> out;
    auto s = Prepare("SELECT id, sender, subject, body, sent, unread FROM mail WHERE owner = ? "
                     "ORDER BY id DESC LIMIT ? OFFSET ?");
    // SQLite takes signed numbers. A larger limit becomes -1, which means none, and a larger
    // offset is clamped, since a negative one would count as 0 and return the newest mail again.
    constexpr auto kMost = static_cast<std::size_t>(INT64_MAX);
    s.Bind(NormalName(owner))
        .Bind(limit > kMost ? std::int64_t{-1} : static_cast<std::int64_t>(limit))
        .Bind(static_cast<std::int64_t>(std::min(offset, kMost)));
    while (s.Step())
        out.push_back(Mail{s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4), s.Int(5) != 0});
    return out;
}

int Store::MailCount(std::string_view owner) {
    auto s = Prepare("SELECT count(*) FROM mail WHERE owner = ?");
    s.Bind(NormalName(owner));
    // count(*) yields a row even for an empty mailbox, so the result of Step needs no test.
    s.Step();
    return static_cast<int>(s.Int(0));
}

bool Store::DeleteMail(std::string_view owner, std::int64_t id) {
    // With the owner in the condition, the id of someone else's message matches nothing and gives
    // false.
    Prepare("DELETE FROM mail WHERE owner = ? AND id = ?").Bind(NormalName(owner)).Bind(id).Run();
    return sqlite3_changes(db_) > 0;
}

int Store::DeleteReadMail(std::string_view owner) {
    Prepare("DELETE FROM mail WHERE owner = ? AND unread = 0").Bind(NormalName(owner)).Run();
    return sqlite3_changes(db_);
}

std::optional<Mail> Store::FindMail(std::string_view owner, std::int64_t id) {
    auto s = Prepare("SELECT id, sender, subject, body, sent, unread FROM mail WHERE owner = ? AND id = ?");
    s.Bind(NormalName(owner)).Bind(id);
    if (!s.Step())
        return std::nullopt;
    return Mail{s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4), s.Int(5) != 0};
}

void Store::MarkRead(std::string_view owner, std::int64_t id) {
    // An unknown id changes nothing and is not reported. FindMail leaves the unread flag alone, so
    // reading a message takes both calls.
    Prepare("UPDATE mail SET unread = 0 WHERE owner = ? AND id = ?").Bind(NormalName(owner)).Bind(id).Run();
}

int Store::UnreadCount(std::string_view owner) {
    auto s = Prepare("SELECT count(*) FROM mail WHERE owner = ? AND unread = 1");
    s.Bind(NormalName(owner));
    s.Step();
    return static_cast<int>(s.Int(0));
}

std::optional<std::string> Store::Setting(std::string_view key) {
    auto s = Prepare("SELECT value FROM settings WHERE key = ?");
    s.Bind(key);
    // Keeps a key that was never set apart from one set to an empty text.
    if (!s.Step())
        return std::nullopt;
    return s.Text(0);
}

void Store::SetSetting(std::string_view key, std::string_view value) {
    // `excluded` is the row the insert would have added, so an existing key has its value replaced
    // in place.
    Prepare("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value")
        .Bind(key)
        .Bind(value)
        .Run();
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// halfway through. SQLite does not nest BEGIN: a second Transaction on the same Store throws, and
// leaves the first one open.
Store::Transaction::Transaction(Store &store) : store_(store) { store_.Exec("BEGIN IMMEDIATE"); }

Store::Transaction::~Transaction() {
    // Calls SQLite directly and ignores the result, because Exec could throw and a destructor must
    // not.
    if (!done_)
        sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Store::Transaction::Commit() {
    store_.Exec("COMMIT");
    // Set only after COMMIT succeeds; if it throws, the destructor still rolls back.
    done_ = true;
}

}  // namespace bwl
