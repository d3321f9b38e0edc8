// The service's data: accounts, buddy lists, mailboxes and profiles in one
// SQLite file. Every statement is prepared with bound parameters. Names are
// keyed by their normal form (NormalName) and shown in their registered form.
//
// Not thread-safe: it belongs to the network thread (account commands use
// their own instance).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bwl {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Account {
    std::string name;      // as registered
    std::string password_hash;
    std::string profile;
    std::int64_t created = 0;  // Unix seconds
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

    // Opens (creating when needed) the database file. Throws StoreError.
    // `busy_timeout`: how long a statement waits for another process's lock
    // (the account commands, which run beside the service, wait longer).
    explicit Store(const std::filesystem::path &file, std::chrono::milliseconds busy_timeout = kBusyTimeout);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    enum class AddResult { added, taken };
    // The caller has checked the name and hashed the password.
    AddResult AddAccount(std::string_view name, std::string_view password_hash);
    std::optional<Account> FindAccount(std::string_view name);
    bool SetPasswordHash(std::string_view name, std::string_view password_hash);
    // Removes the account with its buddy list, mailbox and profile, in one
    // transaction. Other members' buddy lists keep the name.
    bool RemoveAccount(std::string_view name);
    std::vector<Account> Accounts();  // by normal name
    bool SetProfile(std::string_view name, std::string_view profile);

    // Buddies in the order in which they were added, in the form the owner typed.
    std::vector<std::string> Buddies(std::string_view owner);
    // no_account: `owner` has no account, and nothing was stored.
    enum class BuddyResult { added, already, full, no_account };
    BuddyResult AddBuddy(std::string_view owner, std::string_view buddy);

    // The new mail's id; null when `owner` has no account, or when `cap` is
    // not 0 and the mailbox already holds `cap` mails. Nothing is ever kept
    // for a name without an account.
    std::optional<std::int64_t> AddMail(std::string_view owner, std::string_view from, std::string_view subject,
                                        std::string_view body, std::size_t cap = 0);
    // Newest first, `limit` mails from the `offset`-th.
    std::vector<Mail> Mailbox(std::string_view owner, std::size_t offset = 0, std::size_t limit = SIZE_MAX);
    std::optional<Mail> FindMail(std::string_view owner, std::int64_t id);
    void MarkRead(std::string_view owner, std::int64_t id);
    int UnreadCount(std::string_view owner);
    int MailCount(std::string_view owner);
    bool DeleteMail(std::string_view owner, std::int64_t id);
    int DeleteReadMail(std::string_view owner);  // how many went

    std::optional<std::string> Setting(std::string_view key);
    void SetSetting(std::string_view key, std::string_view value);

    // Groups many writes into one transaction (imports); rolled back unless committed.
    class Transaction {
    public:
        explicit Transaction(Store &store);
        ~Transaction();
        void Commit();
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;

    private:
        Store &store_;
        bool done_ = false;
    };

private:
    class Statement;
    Statement Prepare(std::string_view sql);
    void Exec(const char *sql);

    sqlite3 *db_ = nullptr;
};

}  // namespace bwl
