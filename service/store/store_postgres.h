// The store in a PostgreSQL database (postgresql://...), through libpq. One
// connection, used synchronously; after a connection failure the next call
// connects again. Every wait on the server goes through poll(), so that a
// server that stops answering (a hung host, a frozen process) can be given up
// on: with a wait limit, a connection attempt to one host or one statement's
// round trip that takes longer abandons the connection and fails as
// StoreUnreachable.
#pragma once

#include <chrono>
#include <string>
#include <vector>
#include <unordered_map>

#include "store/store.h"

struct pg_conn;
struct pg_result;

namespace bwl {

class PostgresStore final : public Store {
public:
    // Connects and brings the schema up to date, with no limit on its waits
    // (a migration waits for another's lock by design); `wait_limit`, when
    // not zero, bounds every wait after that. Throws StoreError, naming the
    // URL without its password.
    explicit PostgresStore(std::string url, std::chrono::milliseconds busy_timeout = kBusyTimeout,
                           std::chrono::milliseconds wait_limit = {});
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
    // reconnection: ClaimLost when another service holds it by then.
    bool ClaimForService() override;
    void Disconnect() noexcept override;

    class Query;
    class Result;

private:
    friend class Query;
    using Clock = std::chrono::steady_clock;
    pg_conn *Connection();  // connected, or StoreError
    // One host's connection within `limit` (zero: no limit), or null with
    // its failure added to `failures`.
    pg_conn *ConnectTo(const std::vector<const char *> &keywords, const std::vector<const char *> &values,
                       std::chrono::milliseconds limit, std::string &failures);
    Clock::time_point Deadline() const;
    // Waits until the socket is ready for `events` (POLLIN, POLLOUT), or
    // abandons the connection at the deadline.
    void Await(int socket, short events, Clock::time_point deadline);
    // The result of what was sent last: its error if any, or its last result.
    pg_result *Finish(pg_conn *conn);
    [[noreturn]] void Abandon();
    Result Run(Query &query);
    void Exec(const char *sql);
    // Exec on a connection that may have gone stale while idle: when it is
    // found closed, a new connection is tried at once.
    void ExecFresh(const char *sql);
    [[noreturn]] void Fail(const char *what, const pg_result *result);
    void Setup();
    bool TakeClaim();
    void Migrate();
    void Begin() override;
    void Commit() override;
    void Rollback() noexcept override;

    std::string url_;
    std::string shown_;  // the URL without its password
    std::chrono::milliseconds busy_timeout_;
    std::chrono::milliseconds wait_limit_{0};  // zero: none
    bool timed_out_ = false;                    // the last failure was a wait given up on
    pg_conn *conn_ = nullptr;
    std::unordered_map<std::string, std::string> prepared_;  // SQL to statement name, on this connection
    int depth_ = 0;
    bool claimed_ = false;
    int claim_backend_ = 0;  // the server process of the connection that took the claim last
};

}  // namespace bwl
