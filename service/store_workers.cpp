/*
 * Runs store jobs on one thread per store and hands their answers to the network thread. Enqueue
 * picks a lane by key, the lane's thread takes a batch in Work, RunBatch runs it in one
 * transaction, and only then are times and answers posted to net_. Each lane guards its queue with
 * its own mutex, while the outage state is shared by the lanes under outage_mutex_: Unreachable
 * opens an outage, HeldOff decides which batches may try the store during it, and ReachedAgain
 * closes it once a batch gets through.
 */
#include "store_workers.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "log_text.h"

namespace bwl {

namespace {

// A batch is what has gathered while the last one ran, up to this many jobs:
// one commit for all of them, but no answer waits behind too long a batch.
constexpr std::size_t kBatchMax = 256;
// The first try comes no sooner than 250 ms after the outage began. While tries keep failing, the
// next ones are held back 250, 500, 1000 and 2000 ms, then 4000 ms each time, counted from the
// start of the try before.
constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kLongestPause{4000};

}  // namespace

// The mutex guards jobs and stopping. The store needs no lock, as only the lane's own thread uses
// it once started.
struct StoreWorkers::Lane {
    std::unique_ptr<Store> store;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Job>> jobs;
    bool stopping = false;
    std::thread thread;
};

StoreWorkers::StoreWorkers(boost::asio::any_io_executor net, std::vector<std::unique_ptr<Store>> stores, Logger log,
                           std::function<void(double, bool)> on_job)
    : net_(std::move(net)), log_(std::move(log)), on_job_(std::move(on_job)) {
    for (auto &store : stores) {
        auto lane = std::make_unique<Lane>();
        lane->store = std::move(store);
        lanes_.push_back(std::move(lane));
    }
    for (auto &lane : lanes_)
        lane->thread = std::thread([this, l = lane.get()] { Work(*l); });
}

StoreWorkers::~StoreWorkers() { Stop(); }

// May be called again: a second call finds empty queues and no thread to join. The lanes are all
// told to stop before the first join, so their last batches finish side by side. The dropped jobs
// are destroyed on return, outside the lane locks.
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
    // Jobs without a key take the lanes in turn and have no order among themselves: with three
    // lanes, counts 3, 4 and 5 give lanes 0, 1 and 2. A key is hashed byte for byte, so two
    // spellings of a name may land on different lanes. At least one lane must exist for the
    // modulo.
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
        // The front job stands for its lane, since jobs are appended at the back. One queued after
        // `now` was read gives a negative wait, which the maximum with zero discards.
        if (!lane->jobs.empty())
            oldest = std::max(oldest, now - lane->jobs.front()->queued);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(oldest);
}

void StoreWorkers::Work(Lane &lane) {
    for (;;) {
        std::vector<std::unique_ptr<Job>> batch;
        {
            std::unique_lock lock(lane.mutex);
            lane.wake.wait(lock, [&] { return lane.stopping || !lane.jobs.empty(); });
            if (lane.stopping)
                return;
            // With 600 jobs queued and no more coming, the rounds take 256, 256 and 88. The batch
            // is never empty here, which RunBatch relies on when it looks at the front job.
            while (!lane.jobs.empty() && batch.size() < kBatchMax) {
                batch.push_back(std::move(lane.jobs.front()));
                lane.jobs.pop_front();
            }
        }
        waiting_ -= batch.size();
        RunBatch(lane, batch);
        for (auto &job : batch) {
            if (on_job_) {
                boost::asio::post(net_, [this, seconds = job->seconds, failed = job->Failed()] {
                    on_job_(seconds, failed);
                });
            }
            job->Answer();
        }
    }
}

// During an outage the jobs fail at once, except when the pause is over:
// then this batch is the one that tries a new connection.
bool StoreWorkers::HeldOff(std::exception_ptr &error) {
    // The usual case costs no lock. When an outage has just been flagged, the lock below waits
    // until Unreachable has set next_try_ as well.
    if (!outage_.load())
        return false;
    std::lock_guard lock(outage_mutex_);
    auto now = std::chrono::steady_clock::now();
    if (now >= next_try_) {
        // Moved on before the try begins, so that batches of other lanes arriving meanwhile are
        // held off until then.
        next_try_ = now + pause_;
        pause_ = std::min(pause_ * 2, kLongestPause);
        return false;
    }
    error = std::make_exception_ptr(StoreUnreachable("the store is unreachable; trying again"));
    return true;
}

void StoreWorkers::RunBatch(Lane &lane, std::vector<std::unique_ptr<Job>> &batch) {
    std::exception_ptr held;
    if (HeldOff(held)) {
        for (auto &job : batch)
            job->Fail(held);
        return;
    }
    Store &store = *lane.store;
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
                // If this throws, the savepoint is destroyed before the handler below runs, so the
                // job's changes are undone and the batch can go on.
                job->Run(store);
                if (one)
                    one->Commit();
            } catch (const StoreUnreachable &) {
                throw;  // the rest of the batch cannot go on either
            } catch (const std::exception &) {
                job->Fail(std::current_exception());
            }
            // Covers the job and its savepoint, not the wait in the queue or the batch's commit.
            // Jobs held off or cut short by an unreachable store keep 0.
            job->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        }
        // A lone job that failed leaves nothing behind: its transaction is
        // rolled back rather than committed.
        if (batch.size() > 1 || !batch.front()->Failed())
            all.Commit();
        // Also set when jobs failed with errors of their own: the store answered, which is enough
        // to end an outage.
        reached = true;
    } catch (const StoreUnreachable &e) {
        Unreachable(e.what());
        // Jobs that had already run without error fail too, since their work was in the same
        // uncommitted transaction.
        for (auto &job : batch)
            job->Fail(std::current_exception());
    } catch (const std::exception &) {
        // The commit failed: nothing of the batch is kept.
        for (auto &job : batch)
            job->Fail(std::current_exception());
    }
    if (reached && outage_.load())
        ReachedAgain();
}

void StoreWorkers::Unreachable(const std::string &why) {
    std::lock_guard lock(outage_mutex_);
    // A failed try during an outage stops here, so it neither logs again nor sets the grown pause
    // back to its start.
    if (outage_.exchange(true))
        return;
    outage_began_ = std::chrono::steady_clock::now();
    pause_ = kFirstPause;
    next_try_ = outage_began_ + pause_;
    LogLine("the store is unreachable: " + LogText(why) + "; failing its requests until a new connection succeeds");
}

void StoreWorkers::ReachedAgain() {
    std::lock_guard lock(outage_mutex_);
    if (!outage_.exchange(false))
        return;
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - outage_began_).count();
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.1f", seconds);
    LogLine(std::string("the store is reachable again after ") + shown + " s");
}

void StoreWorkers::LogLine(std::string line) {
    // post never runs the handler inside the call, so log_ is not called under outage_mutex_,
    // which both callers hold. The handler uses `this`, so the object must still exist when it
    // runs.
    boost::asio::post(net_, [this, line = std::move(line)] { log_(line); });
}

}  // namespace bwl
