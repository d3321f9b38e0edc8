// The service's data: accounts, buddy lists, mailboxes, profiles and settings,
// kept by one of two backends behind this interface: a SQLite file
// (SqliteStore) or a PostgreSQL database (PostgresStore). Both keep the same
// schema, at the same version; every statement is prepared with bound
// parameters. Names are keyed by their normal form (NormalName) and shown in
// their registered form; names are ASCII, while subjects, bodies and profiles
// are kept byte for byte (the client's Windows-1252, any byte 0x00-0xFF).
//
// Not thread-safe: a store belongs to one thread (the service's store
// threads each have their own; account commands use their own instance).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bwl {

// Every failure of the store, a lost database connection included.
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The database cannot be reached at all (no connection, or it was lost): every
// request fails alike until a new connection succeeds.
struct StoreUnreachable : StoreError {
    using StoreError::StoreError;
};
// A service's claim on the database (ClaimForService) could not be taken again
// after a reconnection: another service serves the database now.
struct ClaimLost : StoreError {
    using StoreError::StoreError;
};

struct Account {
    std::string name;      // as registered
    std::string password_hash;
    std::string profile;
    std::int64_t created = 0;  // Unix seconds
    bool suspended = false;    // may not sign on until unsuspended
    // Taken from a store-wide counter when the account is made and again at
    // each change that must end its sessions (password, suspension): never
    // reused, so a sign-on that read one generation can tell that the
    // account it checked is no longer the one there, even under a name that
    // was removed and registered again. 0: not yet stored.
    std::int64_t generation = 0;
};

struct Mail {
    std::int64_t id = 0;
    std::string from;      // sender's registered name
    std::string subject;
    std::string body;
    std::int64_t sent = 0;  // Unix seconds
    bool unread = true;
};

inline constexpr std::size_t kBuddyListMax = 200;

class Store {
public:
    // The network thread must never wait long for the database: a write that
    // finds it locked for longer than this fails with StoreError.
    static constexpr std::chrono::milliseconds kBusyTimeout{100};
    // The schema this program knows: both backends migrate up to it, and
    // neither opens a store whose schema is newer.
    static constexpr int kSchemaVersion = 3;

    virtual ~Store() = default;
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    enum class AddResult { added, taken };
    // The caller has checked the name and hashed the password.
    virtual AddResult AddAccount(std::string_view name, std::string_view password_hash) = 0;
    virtual std::optional<Account> FindAccount(std::string_view name) = 0;
    // Both advance the account's generation.
    virtual bool SetPasswordHash(std::string_view name, std::string_view password_hash) = 0;
    // False when `name` has no account.
    virtual bool SetSuspended(std::string_view name, bool suspended) = 0;
    // Removes the account with its buddy list, mailbox and profile, in one
    // transaction. Other members' buddy lists keep the name.
    virtual bool RemoveAccount(std::string_view name) = 0;
    virtual std::vector<Account> Accounts() = 0;  // by normal name
    virtual bool SetProfile(std::string_view name, std::string_view profile) = 0;

    // Buddies in the order in which they were added, in the form the owner typed.
    virtual std::vector<std::string> Buddies(std::string_view owner) = 0;
    // no_account: `owner` has no account, and nothing was stored.
    enum class BuddyResult { added, already, full, no_account };
    virtual BuddyResult AddBuddy(std::string_view owner, std::string_view buddy) = 0;

    // The new mail's id; null when `owner` has no account, or when `cap` is
    // not 0 and the mailbox already holds `cap` mails. Nothing is ever kept
    // for a name without an account.
    virtual std::optional<std::int64_t> AddMail(std::string_view owner, std::string_view from,
                                                std::string_view subject, std::string_view body,
                                                std::size_t cap = 0) = 0;
    // Newest first, `limit` mails from the `offset`-th.
    virtual std::vector<Mail> Mailbox(std::string_view owner, std::size_t offset = 0,
                                      std::size_t limit = SIZE_MAX) = 0;
    virtual std::optional<Mail> FindMail(std::string_view owner, std::int64_t id) = 0;
    virtual void MarkRead(std::string_view owner, std::int64_t id) = 0;
    virtual int UnreadCount(std::string_view owner) = 0;
    virtual int MailCount(std::string_view owner) = 0;
    virtual bool DeleteMail(std::string_view owner, std::int64_t id) = 0;
    virtual int DeleteReadMail(std::string_view owner) = 0;  // how many went

    virtual std::optional<std::string> Setting(std::string_view key) = 0;
    virtual void SetSetting(std::string_view key, std::string_view value) = 0;
    virtual std::vector<std::pair<std::string, std::string>> Settings() = 0;  // by key

    // For moving a store's contents to another store: an account as it was
    // (hash, profile, time of creation, suspension and generation, which the
    // store's counter then never hands out again; 0 takes a new one), and a mail with its time and
    // unread flag (under a new id, in the order of insertion).
    virtual AddResult PutAccount(const Account &account) = 0;
    virtual std::optional<std::int64_t> PutMail(std::string_view owner, const Mail &mail) = 0;

    // Called by `serve` before it takes connections: false when another
    // service already serves this store. The claim lasts as long as the object;
    // one that connects again takes it again, or fails with ClaimLost.
    virtual bool ClaimForService() = 0;

    // Drops the connection to a database server, if any: the next call
    // connects anew. For a server that another connection found unreachable,
    // which this one might show only after as long a wait. Not within a
    // transaction.
    virtual void Disconnect() noexcept {}

    // Groups many writes into one transaction (imports); rolled back unless
    // committed. Transactions nest: an inner one is a savepoint.
    class Transaction {
    public:
        explicit Transaction(Store &store) : store_(store) { store_.Begin(); }
        ~Transaction() {
            if (!done_)
                store_.Rollback();
        }
        void Commit() {
            store_.Commit();
            done_ = true;
        }
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;

    private:
        Store &store_;
        bool done_ = false;
    };

protected:
    Store() = default;

private:
    virtual void Begin() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() noexcept = 0;  // of the innermost transaction
};

// What a store URL names, read from its scheme alone:
//   sqlite:PATH                        a SQLite file (`sqlite_file`: PATH, maybe empty)
//   postgresql://... or postgres://... a PostgreSQL database
// and `unknown` for anything else.
struct StoreUrl {
    enum class Kind { sqlite, postgresql, unknown };
    Kind kind = Kind::unknown;
    std::string_view sqlite_file;  // a view into the URL given
};
StoreUrl ParseStoreUrl(std::string_view url);

// Opens the store at `url`, creating or migrating its schema:
//   sqlite:PATH                        a SQLite file (created when missing)
//   postgresql://... or postgres://... any libpq connection URI
// `busy_timeout`: how long a statement waits for another writer's lock (the
// account commands, which run beside the service, wait longer).
// `wait_limit`: on a database server, how long any one wait for it (a
// connection attempt to one host, a statement's round trip) may last once the
// schema is current, zero for no limit; past it the call fails as
// StoreUnreachable. Throws StoreError, whose message never holds the URL's
// password.
std::unique_ptr<Store> OpenStore(std::string_view url, std::chrono::milliseconds busy_timeout = Store::kBusyTimeout,
                                 std::chrono::milliseconds wait_limit = {});

// The URL as it may be shown: without a password, in the user part or in a
// `password` parameter.
std::string UrlWithoutPassword(std::string_view url);

// The message of a store that is newer than this program.
std::string NewerSchemaMessage(std::string_view shown_url, int version);

}  // namespace bwl
