/*
 * Keeps accounts, buddy lists, mail and settings in one SQLite file. The constructor opens the
 * file and runs Migrate, so the other methods can rely on the current schema. Each of them
 * prepares a Statement, binds its values in order, steps it and copies the columns out before the
 * Statement is finalised. Names of accounts, owners and buddies go through NormalName before they
 * are compared or used as keys. Methods that need several statements to hold together open a
 * Transaction, which works through Begin, Commit and Rollback and nests by way of depth_. All of
 * them share the single connection db_.
 */
#include "store/store_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>

#include "base/names.h"
#include "store/nested_transactions.h"

namespace bwl {

// A prepared statement with its parameters bound by position (from 1); reset
// and finalised by its destructor.
class SqliteStore::Statement {
public:
    Statement(sqlite3 *db, std::string_view sql) : db_(db) {
        // The length is passed along, so the view needs no terminating zero.
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("cannot prepare a statement: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    // The source is left null, so only one of the two finalises the handle; sqlite3_finalize does
    // nothing on null.
    Statement(Statement &&other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &Bind(std::string_view text) {
        // A null pointer would bind SQL NULL, which the NOT NULL columns refuse:
        // an empty view is an empty text, wherever it points.
        const char *data = text.data() != nullptr ? text.data() : "";
        // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers bind temporaries such as
        // the result of NormalName, which are gone by the time the statement is stepped.
        Check(sqlite3_bind_text(stmt_, ++bound_, data, static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Subjects, bodies and profiles: bytes, whatever their encoding.
    Statement &BindBytes(std::string_view bytes) {
        const char *data = bytes.data() != nullptr ? bytes.data() : "";
        Check(sqlite3_bind_blob64(stmt_, ++bound_, data, bytes.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &Bind(std::int64_t value) {
        Check(sqlite3_bind_int64(stmt_, ++bound_, value));
        return *this;
    }
    // True while a row is available.
    bool Step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw StoreError(std::string("database error: ") + sqlite3_errmsg(db_));
    }
    // Runs a statement that returns no rows; false on a constraint violation.
    bool Run() {
        // For statements without a result set only: a row counts as an error here, so anything
        // with RETURNING has to go through Step.
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE)
            return true;
        // The low byte is the primary code, so extended codes match too: a primary key violation
        // may come as 1555, and 1555 & 0xFF is 19, SQLITE_CONSTRAINT.
        if ((rc & 0xFF) == SQLITE_CONSTRAINT)
            return false;
        throw StoreError(std::string("database error: ") + sqlite3_errmsg(db_));
    }
    std::string Text(int column) const {
        // The text is fetched before the size, because fetching may convert the value and the size
        // has to be that of the result. The explicit length keeps zero bytes inside a BLOB, and
        // SQL NULL becomes an empty string.
        const unsigned char *p = sqlite3_column_text(stmt_, column);
        int n = sqlite3_column_bytes(stmt_, column);
        return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    // For SQLite calls that have no wrapper here, such as Migrate's test for NULL. The Statement
    // still owns the handle.
    sqlite3_stmt *Handle() const { return stmt_; }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK)
            throw StoreError(std::string("cannot bind a value: ") + sqlite3_errmsg(db_));
    }
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
    // The position bound last. Each bind advances it by one, so the order of the Bind calls has to
    // follow the order of the parameters in the SQL.
    int bound_ = 0;
};

namespace {

// SQLite counts in signed 64 bits; anything larger is as good as no bound.
std::int64_t SqlCount(std::size_t n) {
    // With a 64-bit size_t, SIZE_MAX, the default limit of Mailbox, becomes 2^63 - 1 instead of
    // turning into -1 in the cast.
    return static_cast<std::int64_t>(std::min<std::size_t>(n, std::numeric_limits<std::int64_t>::max()));
}

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The schema's migrations, in order: the n-th brings version n-1 to n. The
// PostgreSQL store has the same list in its own dialect. Migration 1 is the
// schema from before versions were recorded (files from then are adopted as
// version 1); SQLite keeps any bytes in a TEXT column, and the store binds
// subjects, bodies and profiles as BLOBs.
const char *const kMigrations[] = {
    R"sql(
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
)sql",
    R"sql(
ALTER TABLE accounts ADD COLUMN suspended INTEGER NOT NULL DEFAULT 0;
)sql",
    R"sql(
ALTER TABLE accounts ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;
CREATE TABLE account_generation (id INTEGER PRIMARY KEY CHECK (id = 1), value INTEGER NOT NULL);
UPDATE accounts SET generation = rowid;
INSERT INTO account_generation (id, value) SELECT 1, COALESCE(MAX(generation), 0) FROM accounts;
)sql",
};
// A migration added without raising kSchemaVersion, or the reverse, does not compile. New ones go
// at the end: a file at version 2 runs only the third entry, so a change to an earlier one would
// not reach it.
static_assert(std::size(kMigrations) == Store::kSchemaVersion);

}  // namespace

SqliteStore::SqliteStore(const std::filesystem::path &file, std::chrono::milliseconds busy_timeout)
    : shown_("sqlite:" + file.string()) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails, and it holds the message.
        // The text is therefore copied before the close, which is needed on this path as well.
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw StoreError("cannot open " + file.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                  busy_timeout.count(), std::numeric_limits<int>::max())));
    try {
        // WAL keeps a writer from blocking the account commands' reads, and
        // NORMAL syncs at checkpoints: a crash loses at most the last moments.
        Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
        Migrate();
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the connection has
        // to be closed here.
        sqlite3_close(db_);
        throw;
    }
}

// sqlite3_close refuses while statements are open. Each Statement is local to the method that
// prepared it, so none is left by now.
SqliteStore::~SqliteStore() { sqlite3_close(db_); }

SqliteStore::Statement SqliteStore::Prepare(std::string_view sql) { return Statement(db_, sql); }

void SqliteStore::Exec(const char *sql) {
    char *error = nullptr;
    // Runs the statements in the text one after another and stops at the first that fails. The
    // message is allocated by SQLite, so it is copied and freed before the throw.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw StoreError("database error: " + message);
    }
}

// Finds the file's version and runs the migrations above it in one transaction. A new file is at 0
// and gets all of them; one with an accounts table but no recorded version counts as 1 and starts
// with the second. If a step throws, the rollback also undoes the tables and columns made so far,
// and the file stays at its old version.
void SqliteStore::Migrate() {
    struct Found {
        int version;
        bool recorded;
    };
    auto read = [this] {
        auto table = [this](const char *name) {
            auto s = Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
            s.Bind(std::string_view(name));
            return s.Step();
        };
        if (table("schema_version")) {
            auto s = Prepare("SELECT max(version) FROM schema_version");
            s.Step();
            // max() over an empty table still returns a row, holding NULL. In that case the
            // version is judged from the tables, as if none were recorded.
            if (sqlite3_column_type(s.Handle(), 0) != SQLITE_NULL)
                return Found{static_cast<int>(s.Int(0)), true};
        }
        // A file from before versions were recorded holds migration 1's tables.
        return Found{table("accounts") ? 1 : 0, false};
    };
    // Most opens find the schema current and need no write lock.
    Found found = read();
    if (found.version > kSchemaVersion)
        throw StoreError(NewerSchemaMessage(shown_, found.version));
    // Being at the current version is not enough: it must also be recorded, or the row still has
    // to be written below.
    if (found.recorded && found.version == kSchemaVersion)
        return;
    Transaction t(*this);
    // Read again under the write lock, since another process may have migrated the file after the
    // first look. If it did, the loop below has nothing to run, and no ALTER TABLE is applied
    // twice.
    found = read();
    if (found.version > kSchemaVersion)
        throw StoreError(NewerSchemaMessage(shown_, found.version));
    Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    for (int v = found.version + 1; v <= kSchemaVersion; v++)
        Exec(kMigrations[v - 1]);
    // Leaves exactly one row, holding the version just reached.
    Exec("DELETE FROM schema_version");
    Prepare("INSERT INTO schema_version (version) VALUES (?)").Bind(std::int64_t{kSchemaVersion}).Run();
    t.Commit();
}

Store::AddResult SqliteStore::AddAccount(std::string_view name, std::string_view password_hash) {
    return PutAccount(Account{std::string(name), std::string(password_hash), "", Now()});
}

// The next generation from the store-wide counter (one writer at a time, so
// no two callers get the same).
std::int64_t SqliteStore::NextGeneration() {
    // Both callers hold a transaction, so the increase is kept or undone together with the account
    // row it is for. With the counter at 41 this stores and returns 42.
    auto s = Prepare("UPDATE account_generation SET value = value + 1 WHERE id = 1 RETURNING value");
    if (!s.Step())
        throw StoreError("the account generation counter is missing in " + shown_);
    return s.Int(0);
}

// Inserts the account as given. Generation 0 asks for a new one. Any other is kept, and the
// counter is raised to at least that value so that later ones stay above it: with the counter at 7
// and an account at 12, the counter becomes 12 and the next change gets 13.
Store::AddResult SqliteStore::PutAccount(const Account &account) {
    Transaction t(*this);
    std::int64_t generation = account.generation;
    if (generation == 0)
        generation = NextGeneration();
    else
        Prepare("UPDATE account_generation SET value = MAX(value, ?) WHERE id = 1").Bind(generation).Run();
    // A name whose normal form exists already violates the primary key, which Run reports as false
    // rather than by throwing.
    bool added =
        Prepare("INSERT INTO accounts (normal, name, password_hash, profile, created, suspended, generation) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)")
            .Bind(NormalName(account.name))
            .Bind(account.name)
            .Bind(account.password_hash)
            .BindBytes(account.profile)
            .Bind(account.created)
            .Bind(std::int64_t{account.suspended ? 1 : 0})
            .Bind(generation)
            .Run();
    // Without the commit, the transaction's end also takes back the change to the counter.
    if (added)
        t.Commit();
    return added ? AddResult::added : AddResult::taken;
}

std::optional<Account> SqliteStore::FindAccount(std::string_view name) {
    auto s = Prepare("SELECT name, password_hash, profile, created, suspended, generation FROM accounts WHERE normal = ?");
    s.Bind(NormalName(name));
    if (!s.Step())
        return std::nullopt;
    // The fields are filled by position, so the SELECT list here and in Accounts has to keep the
    // order of Account's members.
    return Account{s.Text(0), s.Text(1), s.Text(2), s.Int(3), s.Int(4) != 0, s.Int(5)};
}

// Sets one column of an account and gives it a new generation, in one
// transaction: a sign-on under way then sees that the account changed.
bool SqliteStore::ChangeAccount(std::string_view name, const char *column,
                                std::variant<std::string_view, std::int64_t> value) {
    Transaction t(*this);
    // A column name cannot be a bound parameter, so it is joined into the SQL; the value itself is
    // still bound.
    auto s = Prepare(std::string("UPDATE accounts SET ") + column + " = ?, generation = ? WHERE normal = ?");
    std::visit([&s](auto v) { s.Bind(v); }, value);
    // NextGeneration runs an UPDATE of its own while this one is prepared but not yet started, so
    // the change count read next belongs to the accounts row.
    s.Bind(NextGeneration()).Bind(NormalName(name)).Run();
    // Counts matched rows, even when the new value equals the old one. For an unknown name it is 0
    // and the result false, though the counter's step is still committed.
    bool changed = sqlite3_changes(db_) > 0;
    t.Commit();
    return changed;
}

bool SqliteStore::SetPasswordHash(std::string_view name, std::string_view password_hash) {
    return ChangeAccount(name, "password_hash", password_hash);
}

bool SqliteStore::SetSuspended(std::string_view name, bool suspended) {
    return ChangeAccount(name, "suspended", std::int64_t{suspended ? 1 : 0});
}

bool SqliteStore::RemoveAccount(std::string_view name) {
    std::string normal = NormalName(name);
    Transaction t(*this);
    Prepare("DELETE FROM accounts WHERE normal = ?").Bind(normal).Run();
    // Read before the next DELETE replaces the count; the result tells about the account, not
    // about its buddies or mail.
    bool removed = sqlite3_changes(db_) > 0;
    // The tables declare no foreign keys, so nothing is removed by cascade. Only rows this account
    // owns go: its entries in other people's lists and the mail it sent to them stay.
    Prepare("DELETE FROM buddies WHERE owner = ?").Bind(normal).Run();
    Prepare("DELETE FROM mail WHERE owner = ?").Bind(normal).Run();
    t.Commit();
    return removed;
}

std::vector<Account> SqliteStore::Accounts() {
    std::vector<Account> out;
    auto s = Prepare("SELECT name, password_hash, profile, created, suspended, generation FROM accounts ORDER BY normal");
    while (s.Step())
        out.push_back(Account{s.Text(0), s.Text(1), s.Text(2), s.Int(3), s.Int(4) != 0, s.Int(5)});
    return out;
}

bool SqliteStore::SetProfile(std::string_view name, std::string_view profile) {
    // Unlike ChangeAccount, this leaves the generation as it is.
    Prepare("UPDATE accounts SET profile = ? WHERE normal = ?").BindBytes(profile).Bind(NormalName(name)).Run();
    return sqlite3_changes(db_) > 0;
}

std::vector<std::string> SqliteStore::Buddies(std::string_view owner) {
    std::vector<std::string> out;
    auto s = Prepare("SELECT name FROM buddies WHERE owner = ? ORDER BY position");
    s.Bind(NormalName(owner));
    while (s.Step())
        out.push_back(s.Text(0));
    return out;
}

// Checks the account, then duplicates, then the size, so a buddy already on a full list is
// answered with already, not full. The early returns have written nothing and leave without a
// commit.
Store::BuddyResult SqliteStore::AddBuddy(std::string_view owner, std::string_view buddy) {
    std::string owner_normal = NormalName(owner);
    // One write transaction from the checks to the insert: an account removed
    // meanwhile by an account command cannot be given a list again.
    Transaction t(*this);
    auto account = Prepare("SELECT 1 FROM accounts WHERE normal = ?");
    account.Bind(owner_normal);
    if (!account.Step())
        return BuddyResult::no_account;
    // An aggregate always gives one row. For an empty list it is 0 and 0, so the first buddy gets
    // position 1; after a highest position of 4 the next gets 5, which keeps Buddies in the order
    // of adding.
    auto count = Prepare("SELECT count(*), coalesce(max(position), 0) FROM buddies WHERE owner = ?");
    count.Bind(owner_normal);
    count.Step();
    std::int64_t n = count.Int(0), last = count.Int(1);
    auto exists = Prepare("SELECT 1 FROM buddies WHERE owner = ? AND normal = ?");
    exists.Bind(owner_normal).Bind(NormalName(buddy));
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

// Returns the new id, or nothing both when the owner has no account and when the mailbox is full.
// A cap of 0 means no limit; with a cap of 3, the third message is stored (2 < 3) and the fourth
// is not.
std::optional<std::int64_t> SqliteStore::AddMail(std::string_view owner, std::string_view from,
                                                 std::string_view subject, std::string_view body, std::size_t cap) {
    // One statement checks the account and the cap and inserts, so no other
    // writer (an account command removing the owner) can come in between.
    auto s = Prepare(
        "INSERT INTO mail (owner, sender, subject, body, sent) SELECT ?1, ?2, ?3, ?4, ?5 "
        "WHERE EXISTS (SELECT 1 FROM accounts WHERE normal = ?1) "
        "AND (?6 = 0 OR (SELECT count(*) FROM mail WHERE owner = ?1) < ?6) "
        "RETURNING id");
    // The numbered parameters let the owner be bound once and used three times; the six binds
    // follow ?1 to ?6.
    s.Bind(NormalName(owner)).Bind(from).BindBytes(subject).BindBytes(body).Bind(Now()).Bind(SqlCount(cap));
    if (!s.Step())
        return std::nullopt;
    std::int64_t id = s.Int(0);
    s.Step();  // to the end, which completes the statement
    return id;
}

// Stores a complete message with its own sent time and unread mark, and applies no cap. The id in
// mail is not used: the row gets a new one, which is returned.
std::optional<std::int64_t> SqliteStore::PutMail(std::string_view owner, const Mail &mail) {
    auto s = Prepare(
        "INSERT INTO mail (owner, sender, subject, body, sent, unread) SELECT ?1, ?2, ?3, ?4, ?5, ?6 "
        "WHERE EXISTS (SELECT 1 FROM accounts WHERE normal = ?1) RETURNING id");
    s.Bind(NormalName(owner)).Bind(mail.from).BindBytes(mail.subject).BindBytes(mail.body).Bind(mail.sent);
    s.Bind(std::int64_t{mail.unread ? 1 : 0});
    if (!s.Step())
        return std::nullopt;
    std::int64_t id = s.Int(0);
    // Steps past the returned row so that the INSERT runs to its end, as in AddMail.
    s.Step();
    return id;
}

// Newest first, as ids only grow. With ids 1 to 5, an offset of 1 and a limit of 2 give 4 and 3;
// an offset past the end gives an empty list.
std::vector<Mail> SqliteStore::Mailbox(std::string_view owner, std::size_t offset, std::size_t limit) {
    std::vector<Mail> out;
    auto s = Prepare(
        "SELECT id, sender, subject, body, sent, unread FROM mail WHERE owner = ? ORDER BY id DESC LIMIT ? OFFSET ?");
    s.Bind(NormalName(owner)).Bind(SqlCount(limit)).Bind(SqlCount(offset));
    while (s.Step())
        out.push_back(Mail{s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4), s.Int(5) != 0});
    return out;
}

std::optional<Mail> SqliteStore::FindMail(std::string_view owner, std::int64_t id) {
    // The owner is part of the condition, so an id from someone else's mailbox finds nothing.
    // MarkRead and DeleteMail do the same.
    auto s = Prepare("SELECT id, sender, subject, body, sent, unread FROM mail WHERE owner = ? AND id = ?");
    s.Bind(NormalName(owner)).Bind(id);
    if (!s.Step())
        return std::nullopt;
    return Mail{s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4), s.Int(5) != 0};
}

void SqliteStore::MarkRead(std::string_view owner, std::int64_t id) {
    // An unknown id matches no row and is passed over silently.
    Prepare("UPDATE mail SET unread = 0 WHERE owner = ? AND id = ?").Bind(NormalName(owner)).Bind(id).Run();
}

int SqliteStore::UnreadCount(std::string_view owner) {
    auto s = Prepare("SELECT count(*) FROM mail WHERE owner = ? AND unread = 1");
    s.Bind(NormalName(owner));
    // count(*) always returns one row, so the result of Step needs no check.
    s.Step();
    return static_cast<int>(s.Int(0));
}

int SqliteStore::MailCount(std::string_view owner) {
    auto s = Prepare("SELECT count(*) FROM mail WHERE owner = ?");
    s.Bind(NormalName(owner));
    s.Step();
    return static_cast<int>(s.Int(0));
}

bool SqliteStore::DeleteMail(std::string_view owner, std::int64_t id) {
    Prepare("DELETE FROM mail WHERE owner = ? AND id = ?").Bind(NormalName(owner)).Bind(id).Run();
    return sqlite3_changes(db_) > 0;
}

int SqliteStore::DeleteReadMail(std::string_view owner) {
    Prepare("DELETE FROM mail WHERE owner = ? AND unread = 0").Bind(NormalName(owner)).Run();
    // The number of messages removed; unread ones are kept.
    return sqlite3_changes(db_);
}

std::optional<std::string> SqliteStore::Setting(std::string_view key) {
    auto s = Prepare("SELECT value FROM settings WHERE key = ?");
    s.Bind(key);
    // A missing key gives nullopt, which callers can tell from a stored empty value.
    if (!s.Step())
        return std::nullopt;
    return s.Text(0);
}

void SqliteStore::SetSetting(std::string_view key, std::string_view value) {
    // Inserts the key or replaces its value in one statement, so there is no gap between a check
    // and the write.
    Prepare("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value")
        .Bind(key)
        .Bind(value)
        .Run();
}

std::vector<std::pair<std::string, std::string>> SqliteStore::Settings() {
    std::vector<std::pair<std::string, std::string>> out;
    auto s = Prepare("SELECT key, value FROM settings ORDER BY key");
    while (s.Step())
        out.emplace_back(s.Text(0), s.Text(1));
    return out;
}

// The outer transaction takes the write lock at once (a reader that later
// wanted to write could fail half-way); inner ones are savepoints.
void SqliteStore::Begin() {
    // depth_ is raised only once the statement has succeeded, so a failed begin leaves the count
    // right. Begin passes the depth before its own level, while Commit and Rollback pass the one
    // that includes it: 1 there is the outer transaction.
    Exec(depth_ == 0 ? "BEGIN IMMEDIATE" : SavepointSql(depth_).c_str());
    depth_++;
}

void SqliteStore::Commit() {
    // If this throws, depth_ is unchanged and the level still counts as open, so a Rollback can
    // follow.
    Exec(CommitSql(depth_).c_str());
    depth_--;
}

void SqliteStore::Rollback() noexcept {
    if (depth_ == 0)
        return;
    std::string sql = RollbackSql(depth_);
    depth_--;
    // The result is ignored because this function must not throw, and SQLite may already have
    // rolled back by itself after some errors. The depth was lowered before, so the count goes
    // down either way.
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace bwl
