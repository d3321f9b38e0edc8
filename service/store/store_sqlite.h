// The store in one SQLite file (sqlite:PATH): the service's own data
// directory by default.
#pragma once

#include <filesystem>
#include <variant>

#include "store/store.h"

struct sqlite3;

namespace bwl {

class SqliteStore final : public Store {
public:
    // Opens (creating when needed) the database file and brings its schema
    // up to date. Throws StoreError.
    explicit SqliteStore(const std::filesystem::path &file, std::chrono::milliseconds busy_timeout = kBusyTimeout);
    ~SqliteStore() override;

    AddResult AddAccount(std::string_view name, std::string_view password_hash) override;
    std::optional<Account> FindAccount(std::string_view name) override;
    bool SetPasswordHash(std::string_view name, std::string_view password_hash) override;
    bool SetSuspended(std::string_view name, bool suspended) override;
    bool RemoveAccount(std::string_view name) override;
    std::vector<Account> Accounts() override;
    bool SetProfile(std::string_view name, std::string_view profile) override;
    std::vector<std::string> Buddies(std::string_view owner) override;
    BuddyResult AddBuddy(std::string_view owner, std::string_view buddy) override;
    std::optional<std::int64_t> AddMail(std::string_view owner, std::string_view from, std::string_view subject,
                                        std::string_view body, std::size_t cap = 0) override;
    std::vector<Mail> Mailbox(std::string_view owner, std::size_t offset = 0, std::size_t limit = SIZE_MAX) override;
    std::optional<Mail> FindMail(std::string_view owner, std::int64_t id) override;
    void MarkRead(std::string_view owner, std::int64_t id) override;
    int UnreadCount(std::string_view owner) override;
    int MailCount(std::string_view owner) override;
    bool DeleteMail(std::string_view owner, std::int64_t id) override;
    int DeleteReadMail(std::string_view owner) override;
    std::optional<std::string> Setting(std::string_view key) override;
    void SetSetting(std::string_view key, std::string_view value) override;
    std::vector<std::pair<std::string, std::string>> Settings() override;
    AddResult PutAccount(const Account &account) override;
    std::optional<std::int64_t> PutMail(std::string_view owner, const Mail &mail) override;
    // The data directory's lock (DataDirLock) already keeps a second service
    // from the default file.
    bool ClaimForService() override { return true; }

private:
    class Statement;
    Statement Prepare(std::string_view sql);
    void Exec(const char *sql);
    void Migrate();
    std::int64_t NextGeneration();
    // `column` is one of the store's own names, never outside text.
    bool ChangeAccount(std::string_view name, const char *column, std::variant<std::string_view, std::int64_t> value);
    void Begin() override;
    void Commit() override;
    void Rollback() noexcept override;

    sqlite3 *db_ = nullptr;
    std::string shown_;  // sqlite:PATH
    int depth_ = 0;      // open transactions, the outer one and its savepoints
};

}  // namespace bwl
