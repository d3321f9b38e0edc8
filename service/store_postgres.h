// The store in a PostgreSQL database (postgresql://...), through libpq. One
// connection, used synchronously; after a connection failure the next call
// connects again.
#pragma once

#include <string>
#include <unordered_map>

#include "store.h"

struct pg_conn;
struct pg_result;

namespace bwl {

class PostgresStore final : public Store {
public:
    // Connects and brings the schema up to date. Throws StoreError, naming
    // the URL without its password.
    explicit PostgresStore(std::string url, std::chrono::milliseconds busy_timeout = kBusyTimeout);
    ~PostgresStore() override;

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
    // A session-level advisory lock on this connection, taken again after a
    // reconnection.
    bool ClaimForService() override;

    class Query;
    class Result;

private:
    friend class Query;
    pg_conn *Connection();  // connected, or StoreError
    Result Run(Query &query);
    void Exec(const char *sql);
    [[noreturn]] void Fail(const char *what, const pg_result *result);
    void Setup();
    void Migrate();
    void Begin() override;
    void Commit() override;
    void Rollback() noexcept override;

    std::string url_;
    std::string shown_;  // the URL without its password
    std::chrono::milliseconds busy_timeout_;
    pg_conn *conn_ = nullptr;
    std::unordered_map<std::string, std::string> prepared_;  // SQL to statement name, on this connection
    int depth_ = 0;
    bool claimed_ = false;
};

}  // namespace bwl
