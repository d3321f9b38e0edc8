// The queue of password checks (sign-on, web sign-in, web sign-up) in front
// of the worker pool. Argon2id is slow on purpose, so whoever sends many
// requests at once must neither learn more than the throttle allows nor
// hold up everybody else:
//
// - A check counts against its address from the moment it starts
//   (Throttle::Begin), so an address never has more checks running than
//   failures it has left; its other requests wait in order (FIFO per
//   address and throttle). Once the address is held off, they are refused.
// - At most `running_max` checks run at once (as many as the pool has
//   threads), so the order is this queue's, not the pool's: the next check
//   goes to the address served least recently, and an address that has
//   never been served comes first.
// - At most `waiting_max` requests wait. A request beyond that is refused as
//   busy at once, never left to time out; when another address is waiting
//   with more, it is that address's newest request that goes instead.
//
// Everything but the jobs runs on the network thread (`home`).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/throttle.h"

namespace bwl {

class PasswordChecks {
public:
    enum class Verdict {
        done,      // the job ran
        held_off,  // the address is held off: the job did not run
        busy,      // the queue is full: the job did not run; try again in a moment
    };
    static constexpr std::size_t kWaitingMax = 256;

    PasswordChecks(boost::asio::any_io_executor home, boost::asio::thread_pool &pool, std::size_t running_max,
                   std::size_t waiting_max = kWaitingMax);
    ~PasswordChecks();
    PasswordChecks(const PasswordChecks &) = delete;
    PasswordChecks &operator=(const PasswordChecks &) = delete;

    // Runs `job` on the pool when its turn comes; it returns whether its
    // outcome counts against `address` in `throttle` (a wrong password, a
    // new account). Called and resumed on the home thread; rethrows what the
    // job throws (the check then counts as nothing).
    boost::asio::awaitable<Verdict> Run(Throttle &throttle, std::string address, std::function<bool()> job) {
        // Not a coroutine itself: the request travels as a plain handler.
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, Verdict)>(
            [this](auto handler, Throttle *throttle, std::string address, std::function<bool()> job) {
                Enqueue(*throttle, std::move(address), std::move(job), Handler(std::move(handler)));
            },
            boost::asio::use_awaitable, &throttle, std::move(address), std::move(job));
    }

    std::size_t Running() const { return running_; }
    std::size_t Waiting() const { return waiting_; }
    // Told, for every check that ran, the seconds from its request to its answer.
    std::function<void(double seconds)> on_checked;

private:
    using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, Verdict)>;
    using Key = std::pair<Throttle *, std::string>;  // one line per throttle and address
    struct Request {
        std::function<bool()> job;
        Handler done;
        std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
    };
    struct Line {
        std::deque<Request> waiting;
        std::size_t running = 0;
        std::uint64_t served = 0;   // when it last started a check; 0: never
        std::uint64_t arrived = 0;  // order among lines never served
        bool blocked = false;       // no room until one of its checks ends
    };
    using Turn = std::tuple<std::uint64_t, std::uint64_t, const Key *>;  // (served, arrived, line)

    void Enqueue(Throttle &throttle, std::string address, std::function<bool()> job, Handler done);
    void Pump();
    void Start(const Key &key, Request request);
    void Finished(const Key &key, bool counted);
    void RefuseAll(std::map<Key, Line>::iterator line, Verdict verdict);
    void Tidy(std::map<Key, Line>::iterator line);
    void Answer(Handler done, std::exception_ptr error, Verdict verdict);
    Turn TurnOf(const std::map<Key, Line>::value_type &line) const;

    boost::asio::any_io_executor home_;
    boost::asio::thread_pool &pool_;
    std::size_t running_max_;
    std::size_t waiting_max_;
    std::size_t running_ = 0;
    std::size_t waiting_ = 0;
    std::uint64_t clock_ = 0;           // stamps for `served` and `arrived`
    std::map<Key, Line> lines_;         // lines with requests waiting or running
    std::set<Turn> turns_;              // lines that may start a check, next first
};

}  // namespace bwl
