#include "store/store_workers.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "base/log_text.h"

namespace bwl {

namespace {

// A batch is what has gathered while the last one ran, up to this many jobs:
// one commit for all of them, but no answer waits behind too long a batch.
constexpr std::size_t kBatchMax = 256;
// Between two tries of a new connection while the store is unreachable: each
// try costs one connection attempt per host, so a short pause costs little,
// and the service is back within a second of its database (a standby
// promoted, a server restarted).
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{1000};

}  // namespace

struct StoreWorkers::Lane {
    std::unique_ptr<Store> store;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Job>> jobs;
    bool stopping = false;
    std::uint64_t outages_seen = 0;  // by this lane's store thread
    std::thread thread;
};

StoreWorkers::StoreWorkers(boost::asio::any_io_executor net, std::vector<std::unique_ptr<Store>> stores, Logger log,
                           std::function<void(double, bool)> on_job, std::chrono::milliseconds claim_probe,
                           std::function<void(std::string_view)> on_claim_lost)
    : net_(std::move(net)), log_(std::move(log)), on_job_(std::move(on_job)), claim_probe_(claim_probe),
      on_claim_lost_(std::move(on_claim_lost)) {
    for (auto &store : stores) {
        auto lane = std::make_unique<Lane>();
        lane->store = std::move(store);
        lanes_.push_back(std::move(lane));
    }
    for (auto &lane : lanes_)
        lane->thread = std::thread([this, l = lane.get()] { Work(*l); });
}

StoreWorkers::~StoreWorkers() { Stop(); }

void StoreWorkers::Stop() {
    std::vector<std::unique_ptr<Job>> dropped;
    for (auto &lane : lanes_) {
        {
            std::lock_guard lock(lane->mutex);
            lane->stopping = true;
            for (auto &job : lane->jobs)
                dropped.push_back(std::move(job));
            lane->jobs.clear();
        }
        lane->wake.notify_all();
    }
    for (auto &lane : lanes_)
        if (lane->thread.joinable())
            lane->thread.join();
    waiting_ -= std::min(waiting_.load(), dropped.size());
}

void StoreWorkers::Enqueue(std::string_view key, std::unique_ptr<Job> job) {
    std::size_t index = key.empty() ? next_lane_++ : std::hash<std::string_view>{}(key);
    Lane &lane = *lanes_[index % lanes_.size()];
    {
        std::lock_guard lock(lane.mutex);
        if (lane.stopping)
            return;  // shutting down: the job is dropped with its completion
        lane.jobs.push_back(std::move(job));
    }
    waiting_++;
    lane.wake.notify_one();
}

std::chrono::milliseconds StoreWorkers::Lag() const {
    auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration oldest{0};
    for (const auto &lane : lanes_) {
        std::lock_guard lock(lane->mutex);
        if (!lane->jobs.empty())
            oldest = std::max(oldest, now - lane->jobs.front()->queued);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(oldest);
}

void StoreWorkers::Work(Lane &lane) {
    // The claim's connection is probed when it has been idle this long: a
    // round trip shows a connection that was lost meanwhile, and the
    // reconnection that follows takes the claim again at once.
    bool first = &lane == lanes_.front().get();
    bool watching = claim_probe_.count() > 0 && first;
    auto next_probe = std::chrono::steady_clock::now() + claim_probe_;
    for (;;) {
        std::vector<std::unique_ptr<Job>> batch;
        bool in_outage = false;
        {
            std::unique_lock lock(lane.mutex);
            auto ready = [&] { return lane.stopping || !lane.jobs.empty(); };
            // During an outage the first thread tries a new connection as
            // soon as the pause allows, without waiting for a job to do it:
            // while the store is unreachable few jobs come (messages are
            // refused before they become jobs), and the first that does
            // would wait for the try.
            auto wake = std::chrono::steady_clock::time_point::max();
            if (watching)
                wake = next_probe;
            if (first && outage_.load())
                wake = std::min(wake, std::chrono::steady_clock::now() + kFirstPause);
            if (wake == std::chrono::steady_clock::time_point::max())
                lane.wake.wait(lock, ready);
            else
                lane.wake.wait_until(lock, wake, ready);
            if (lane.stopping)
                return;
            while (!lane.jobs.empty() && batch.size() < kBatchMax) {
                batch.push_back(std::move(lane.jobs.front()));
                lane.jobs.pop_front();
            }
            in_outage = first && outage_.load();
        }
        waiting_ -= batch.size();
        auto now = std::chrono::steady_clock::now();
        if (watching && !batch.empty()) {
            next_probe = now + claim_probe_;  // the batch is the probe
        } else if ((watching && now >= next_probe) || in_outage) {
            auto probe = std::make_unique<JobOf<void (*)(Store &), void (*)(std::exception_ptr, std::monostate)>>(
                [](Store &) {}, [](std::exception_ptr, std::monostate) {}, net_);
            probe->probe = true;
            batch.push_back(std::move(probe));
            next_probe = now + claim_probe_;
        }
        if (batch.empty())
            continue;
        RunBatch(lane, batch);
        for (auto &job : batch) {
            if (on_job_ && !job->probe) {
                boost::asio::post(net_, [this, seconds = job->seconds, failed = job->Failed()] {
                    on_job_(seconds, failed);
                });
            }
            job->Answer();
        }
    }
}

// During an outage the jobs fail at once, except for one batch at a time once
// the pause is over: that batch tries a new connection.
StoreWorkers::Turn StoreWorkers::HeldOff(std::exception_ptr &error) {
    if (!outage_.load())
        return Turn::run;
    std::lock_guard lock(outage_mutex_);
    if (!outage_.load())
        return Turn::run;
    if (!trying_ && std::chrono::steady_clock::now() >= next_try_) {
        trying_ = true;
        return Turn::try_again;
    }
    error = std::make_exception_ptr(StoreUnreachable("the store is unreachable; trying again"));
    return Turn::held_off;
}

void StoreWorkers::RunBatch(Lane &lane, std::vector<std::unique_ptr<Job>> &batch) {
    std::exception_ptr held;
    Turn turn = HeldOff(held);
    if (turn == Turn::held_off) {
        for (auto &job : batch)
            job->Fail(held);
        return;
    }
    bool tried = turn == Turn::try_again;
    Store &store = *lane.store;
    // After an outage began, a connection that looks sound may be to a server
    // that hangs (one that another connection waited for in vain, or a
    // primary lost to its standby): it is not trusted again.
    if (std::uint64_t outages = outages_.load(); outages != lane.outages_seen) {
        lane.outages_seen = outages;
        store.Disconnect();
    }
    bool reached = false;
    try {
        Store::Transaction all(store);
        for (auto &job : batch) {
            auto began = std::chrono::steady_clock::now();
            try {
                // Alone, a job needs no savepoint of its own.
                std::optional<Store::Transaction> one;
                if (batch.size() > 1)
                    one.emplace(store);
                job->Run(store);
                if (one)
                    one->Commit();
            } catch (const StoreUnreachable &) {
                throw;  // the rest of the batch cannot go on either
            } catch (const ClaimLost &) {
                throw;
            } catch (const std::exception &) {
                job->Fail(std::current_exception());
            }
            job->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        }
        // A lone job that failed leaves nothing behind: its transaction is
        // rolled back rather than committed.
        if (batch.size() > 1 || !batch.front()->Failed())
            all.Commit();
        reached = true;
    } catch (const StoreUnreachable &e) {
        Unreachable(e.what(), tried);
        tried = false;
        for (auto &job : batch)
            job->Fail(std::current_exception());
    } catch (const ClaimLost &e) {
        if (!claim_lost_.exchange(true) && on_claim_lost_)
            boost::asio::post(net_, [this, why = std::string(e.what())] { on_claim_lost_(why); });
        for (auto &job : batch)
            job->Fail(std::current_exception());
    } catch (const std::exception &) {
        // The commit failed: nothing of the batch is kept.
        for (auto &job : batch)
            job->Fail(std::current_exception());
    }
    if (reached && outage_.load())
        ReachedAgain();
    else if (tried)
        TryEnded();
}

void StoreWorkers::Unreachable(const std::string &why, bool tried) {
    std::lock_guard lock(outage_mutex_);
    auto now = std::chrono::steady_clock::now();
    if (outage_.exchange(true)) {
        // The pause is counted from the end of a failed try: a try that
        // waited for a server that did not answer is not followed at once by
        // another that waits as long.
        if (tried) {
            trying_ = false;
            next_try_ = now + pause_;
            pause_ = std::min(pause_ * 2, kLongestPause);
        }
        return;
    }
    outage_began_ = now;
    outages_++;
    pause_ = kFirstPause;
    next_try_ = outage_began_ + pause_;
    trying_ = false;
    LogLine("the store is unreachable: " + LogText(why) + "; failing its requests until a new connection succeeds");
}

void StoreWorkers::TryEnded() {
    std::lock_guard lock(outage_mutex_);
    trying_ = false;
}

void StoreWorkers::ReachedAgain() {
    std::lock_guard lock(outage_mutex_);
    trying_ = false;
    if (!outage_.exchange(false))
        return;
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - outage_began_).count();
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.1f", seconds);
    LogLine(std::string("the store is reachable again after ") + shown + " s");
}

void StoreWorkers::LogLine(std::string line) {
    boost::asio::post(net_, [this, line = std::move(line)] { log_(line); });
}

}  // namespace bwl
