// The store as the network thread uses it: never directly. Each call is a job
// handed to a store thread, which owns a connection of its own, and whose
// answer comes back to the network thread as a completion (a callback, or the
// value of a co_await). The network thread never waits for the database.
//
// Jobs with the same key (a member's normal name) go to the same thread and
// run in the order they were handed over; a thread runs what has gathered in
// its queue in one transaction, each job in a savepoint of its own, and
// answers once that transaction is committed: a job that succeeded is on
// disk when its answer comes.
//
// A store that has become unreachable (a PostgreSQL server stopped, hung or
// restarted) is said so in the log once; the jobs that come meanwhile fail at
// once with StoreUnreachable instead of each waiting for a connection, and a
// new connection is tried, by one batch at a time (the first thread makes
// one of its own when no job comes), with a pause that grows from a tenth of
// a second to one second until one succeeds.
//
// The first store may hold the service's claim on the database: it is then
// probed every few seconds (a round trip, which after a reconnection takes
// the claim again), and a claim that another service holds by then is told
// to the network thread once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "store/store.h"
#include "base/log_text.h"

namespace bwl {

class StoreWorkers {
public:
    // What a job returns, with void as monostate.
    template <typename F>
    using ResultOf = std::conditional_t<std::is_void_v<std::invoke_result_t<F &, Store &>>, std::monostate,
                                        std::invoke_result_t<F &, Store &>>;

    // One thread per store given; each store is used by its thread only.
    // `log`, `on_job` and `on_claim_lost` run on `net` (the network thread):
    // `on_job` hears of every job's time on its thread and whether it failed.
    // With `claim_probe` not zero the first store, which holds the claim, is
    // probed that often when it has nothing else to do; `on_claim_lost`
    // hears, once, that the claim could not be taken again.
    StoreWorkers(boost::asio::any_io_executor net, std::vector<std::unique_ptr<Store>> stores, Logger log,
                 std::function<void(double seconds, bool failed)> on_job = {},
                 std::chrono::milliseconds claim_probe = {},
                 std::function<void(std::string_view why)> on_claim_lost = {});
    ~StoreWorkers();
    StoreWorkers(const StoreWorkers &) = delete;
    StoreWorkers &operator=(const StoreWorkers &) = delete;

    // Runs `work(store)` on the key's thread; `done(error, result)` runs on
    // the network thread afterwards (error null when it succeeded). Jobs not
    // yet run when the workers stop are dropped without an answer.
    template <typename F, typename Done>
    void Submit(std::string_view key, F work, Done done) {
        Enqueue(key, std::make_unique<JobOf<F, Done>>(std::move(work), std::move(done), net_));
    }

    // The coroutine form: the result, or the job's StoreError thrown.
    // The key is taken by value: the coroutine keeps its own copy however
    // long it is awaited later. Name the awaitable before awaiting it (GCC 12
    // destroys the captures of temporaries inside a co_await wrongly); `work`
    // holds copies, never views of what the caller owns.
    template <typename F>
    boost::asio::awaitable<ResultOf<F>> Call(std::string key, F work) {
        auto initiate = [self = this, key = std::move(key), work = std::move(work)](auto handler) mutable {
            self->Submit(key, std::move(work),
                   [handler = std::move(handler)](std::exception_ptr e, ResultOf<F> r) mutable {
                       std::move(handler)(e, std::move(r));
                   });
        };
        auto answer = boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                  void(std::exception_ptr, ResultOf<F>)>(std::move(initiate),
                                                                                        boost::asio::use_awaitable);
        co_return co_await std::move(answer);
    }

    // How long the oldest job not yet begun has waited: a store that falls
    // behind shows here first.
    std::chrono::milliseconds Lag() const;
    std::size_t Waiting() const { return waiting_.load(); }
    bool Reachable() const { return !outage_.load(); }
    // Stops every thread after its running batch; what is still queued is
    // dropped here, on the calling thread.
    void Stop();

private:
    struct Job {
        virtual ~Job() = default;
        virtual void Run(Store &store) = 0;  // keeps the result or the error
        virtual void Fail(std::exception_ptr e) = 0;
        virtual bool Failed() const = 0;
        virtual void Answer() = 0;  // posts the completion to the network thread
        std::chrono::steady_clock::time_point queued = std::chrono::steady_clock::now();
        double seconds = 0;
        bool probe = false;  // the claim's probe, not a job anyone handed over
    };

    template <typename F, typename Done>
    struct JobOf final : Job {
        JobOf(F w, Done d, boost::asio::any_io_executor ex)
            : work(std::move(w)), done(std::move(d)), guard(boost::asio::make_work_guard(ex)) {}
        void Run(Store &store) override {
            if constexpr (std::is_void_v<std::invoke_result_t<F &, Store &>>)
                work(store);
            else
                result = work(store);
        }
        void Fail(std::exception_ptr e) override { error = e; }
        bool Failed() const override { return error != nullptr; }
        void Answer() override {
            boost::asio::post(guard.get_executor(), [done = std::move(done), error = error,
                                                     result = std::move(result)]() mutable {
                done(error, std::move(result));
            });
        }
        F work;
        Done done;
        boost::asio::executor_work_guard<boost::asio::any_io_executor> guard;
        std::exception_ptr error;
        ResultOf<F> result{};
    };

    struct Lane;
    void Enqueue(std::string_view key, std::unique_ptr<Job> job);
    void Work(Lane &lane);
    void RunBatch(Lane &lane, std::vector<std::unique_ptr<Job>> &batch);
    enum class Turn { run, try_again, held_off };
    Turn HeldOff(std::exception_ptr &error);
    void Unreachable(const std::string &why, bool tried);
    void ReachedAgain();
    void TryEnded();
    void LogLine(std::string line);

    boost::asio::any_io_executor net_;
    Logger log_;
    std::function<void(double, bool)> on_job_;
    std::chrono::milliseconds claim_probe_;
    std::function<void(std::string_view)> on_claim_lost_;
    std::atomic<bool> claim_lost_{false};
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::atomic<std::size_t> waiting_{0};
    std::atomic<bool> outage_{false};
    std::atomic<std::size_t> next_lane_{0};
    std::atomic<std::uint64_t> outages_{0};  // how many began
    // The outage's state, shared by every thread.
    std::mutex outage_mutex_;
    std::chrono::steady_clock::time_point outage_began_, next_try_;
    std::chrono::milliseconds pause_{0};
    bool trying_ = false;  // a batch is trying a new connection
};

}  // namespace bwl
