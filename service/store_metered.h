// The store as the service uses it, timed: every call's duration goes into
// one histogram, and every failure into a counter, whatever the backend.
#pragma once

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "metrics.h"
#include "store.h"

namespace bwl {

// Wraps another Store and passes each call on unchanged, measuring it on the way. Begin, Commit
// and the public operations other than ClaimForService go through Timed, which records the
// duration in seconds_ and counts a thrown StoreError in failures_. ClaimForService and Rollback
// go straight to the inner store and leave no trace in the metrics. Begin and Commit count as
// calls of their own, so one operation inside a transaction adds three durations. The wrapper
// takes no lock, so threads that share one get no more protection than the inner store gives.
class MeteredStore final : public Store {
public:
    // The bounds are in seconds, the unit Timed records, and rise from half a millisecond to one
    // second: a call of 3 ms lies between 0.0025 and 0.005.
    MeteredStore(Store &inner, MetricRegistry &registry)
        : inner_(inner),
          seconds_(registry.AddHistogram("bwl_store_operation_seconds", "Store calls by their duration.",
                                         {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1})),
          failures_(registry.AddCounter("bwl_store_failures_total", "Store calls that failed.")) {}

    AddResult AddAccount(std::string_view name, std::string_view hash) override {
        return Timed([&] { return inner_.AddAccount(name, hash); });
    }
    std::optional<Account> FindAccount(std::string_view name) override {
        return Timed([&] { return inner_.FindAccount(name); });
    }
    bool SetPasswordHash(std::string_view name, std::string_view hash) override {
        return Timed([&] { return inner_.SetPasswordHash(name, hash); });
    }
    bool SetSuspended(std::string_view name, bool suspended) override {
        return Timed([&] { return inner_.SetSuspended(name, suspended); });
    }
    bool RemoveAccount(std::string_view name) override { return Timed([&] { return inner_.RemoveAccount(name); }); }
    std::vector<Account> Accounts() override { return Timed([&] { return inner_.Accounts(); }); }
    bool SetProfile(std::string_view name, std::string_view profile) override {
        return Timed([&] { return inner_.SetProfile(name, profile); });
    }
    std::vector<std::string> Buddies(std::string_view owner) override {
        return Timed([&] { return inner_.Buddies(owner); });
    }
    BuddyResult AddBuddy(std::string_view owner, std::string_view buddy) override {
        return Timed([&] { return inner_.AddBuddy(owner, buddy); });
    }
    // C++ takes default arguments from the static type, and none is declared here, so a call made
    // through a MeteredStore must name its cap; the same goes for Mailbox's offset and limit.
    std::optional<std::int64_t> AddMail(std::string_view owner, std::string_view from, std::string_view subject,
                                        std::string_view body, std::size_t cap) override {
        return Timed([&] { return inner_.AddMail(owner, from, subject, body, cap); });
    }
    std::vector<Mail> Mailbox(std::string_view owner, std::size_t offset, std::size_t limit) override {
        return Timed([&] { return inner_.Mailbox(owner, offset, limit); });
    }
    std::optional<Mail> FindMail(std::string_view owner, std::int64_t id) override {
        return Timed([&] { return inner_.FindMail(owner, id); });
    }
    void MarkRead(std::string_view owner, std::int64_t id) override {
        Timed([&] { inner_.MarkRead(owner, id); });
    }
    int UnreadCount(std::string_view owner) override { return Timed([&] { return inner_.UnreadCount(owner); }); }
    int MailCount(std::string_view owner) override { return Timed([&] { return inner_.MailCount(owner); }); }
    bool DeleteMail(std::string_view owner, std::int64_t id) override {
        return Timed([&] { return inner_.DeleteMail(owner, id); });
    }
    int DeleteReadMail(std::string_view owner) override { return Timed([&] { return inner_.DeleteReadMail(owner); }); }
    std::optional<std::string> Setting(std::string_view key) override {
        return Timed([&] { return inner_.Setting(key); });
    }
    void SetSetting(std::string_view key, std::string_view value) override {
        Timed([&] { inner_.SetSetting(key, value); });
    }
    std::vector<std::pair<std::string, std::string>> Settings() override {
        return Timed([&] { return inner_.Settings(); });
    }
    AddResult PutAccount(const Account &account) override { return Timed([&] { return inner_.PutAccount(account); }); }
    std::optional<std::int64_t> PutMail(std::string_view owner, const Mail &mail) override {
        return Timed([&] { return inner_.PutMail(owner, mail); });
    }
    bool ClaimForService() override { return inner_.ClaimForService(); }

private:
    // Serves void calls too, since a void expression may be returned. A result such as false or an
    // empty optional is no failure, and an exception other than StoreError is timed but not
    // counted.
    template <typename Call>
    std::invoke_result_t<Call &> Timed(Call call) {
        auto started = std::chrono::steady_clock::now();
        // The destructor records the time, so calls that return and calls that throw are both
        // measured. It runs after the result is built, and on a StoreError after the failure is
        // counted.
        struct Observe {
            MeteredStore &self;
            std::chrono::steady_clock::time_point started;
            ~Observe() {
                self.seconds_.Observe(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            }
        } observe{*this, started};
        try {
            return call();
        } catch (const StoreError &) {
            failures_.Add();
            // Rethrows the same object, so a handler further up for a class derived from
            // StoreError still matches.
            throw;
        }
    }
    void Begin() override { Timed([&] { BeginOf(inner_); }); }
    void Commit() override { Timed([&] { CommitOf(inner_); }); }
    void Rollback() noexcept override { RollbackOf(inner_); }

    // Held by reference, like the two metrics below: the inner store and the registry's metrics
    // must outlive this object.
    Store &inner_;
    Histogram &seconds_;
    Counter &failures_;
};

}  // namespace bwl
