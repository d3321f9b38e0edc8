#include "core/password_checks.h"

#include <boost/asio/post.hpp>

namespace bwl {

namespace asio = boost::asio;

PasswordChecks::PasswordChecks(asio::any_io_executor home, asio::thread_pool &pool, std::size_t running_max,
                               std::size_t waiting_max)
    : home_(std::move(home)), pool_(pool), running_max_(running_max == 0 ? 1 : running_max),
      waiting_max_(waiting_max) {}

PasswordChecks::~PasswordChecks() = default;

PasswordChecks::Turn PasswordChecks::TurnOf(const std::map<Key, Line>::value_type &line) const {
    return {line.second.served, line.second.arrived, &line.first};
}

void PasswordChecks::Enqueue(Throttle &throttle, std::string address, std::function<bool()> job, Handler done) {
    if (throttle.Refused(address)) {
        Answer(std::move(done), nullptr, Verdict::held_off);
        return;
    }
    Key key{&throttle, std::move(address)};
    auto [it, fresh] = lines_.try_emplace(key);
    Line &line = it->second;
    if (fresh)
        line.arrived = ++clock_;
    if (line.waiting.empty()) {
        line.blocked = false;  // Pump looks at its room again
        turns_.insert(TurnOf(*it));
    }
    line.waiting.push_back(Request{std::move(job), std::move(done)});
    ++waiting_;
    Pump();
    if (waiting_ <= waiting_max_)
        return;
    // Full: the longest line gives up its newest request, the newcomer's own
    // when no other line is longer than its.
    auto longest = lines_.find(key);
    for (auto l = lines_.begin(); l != lines_.end(); ++l)
        if (longest == lines_.end() || l->second.waiting.size() > longest->second.waiting.size())
            longest = l;
    Request last = std::move(longest->second.waiting.back());
    longest->second.waiting.pop_back();
    --waiting_;
    Tidy(longest);
    Answer(std::move(last.done), nullptr, Verdict::busy);
}

void PasswordChecks::Pump() {
    while (running_ < running_max_ && !turns_.empty()) {
        auto it = lines_.find(*std::get<2>(*turns_.begin()));
        turns_.erase(turns_.begin());
        Throttle &throttle = *it->first.first;
        const std::string &address = it->first.second;
        if (throttle.Refused(address)) {
            RefuseAll(it, Verdict::held_off);
            Tidy(it);
            continue;
        }
        if (throttle.Room(address) == 0) {
            // Waits for one of its checks to end (Finished), which either
            // gives the room back or holds the address off.
            it->second.blocked = true;
            continue;
        }
        Request request = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
        --waiting_;
        it->second.served = ++clock_;
        it->second.running++;
        if (!it->second.waiting.empty())
            turns_.insert(TurnOf(*it));
        Key key = it->first;
        Start(key, std::move(request));
    }
}

void PasswordChecks::Start(const Key &key, Request request) {
    key.first->Begin(key.second);
    ++running_;
    asio::post(pool_, [this, key, request = std::move(request)]() mutable {
        std::exception_ptr error;
        bool counted = false;
        try {
            counted = request.job();
        } catch (...) {
            error = std::current_exception();
        }
        request.job = nullptr;  // what it holds (a password) goes here, on the worker
        asio::post(home_, [this, key = std::move(key), counted, error, done = std::move(request.done),
                           asked = request.asked]() mutable {
            Finished(key, counted);
            if (on_checked)
                on_checked(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
            Answer(std::move(done), error, Verdict::done);
        });
    });
}

void PasswordChecks::Finished(const Key &key, bool counted) {
    --running_;
    Throttle &throttle = *key.first;
    throttle.End(key.second, counted);
    auto it = lines_.find(key);
    if (it != lines_.end()) {
        it->second.running--;
        if (throttle.Refused(key.second)) {
            RefuseAll(it, Verdict::held_off);
        } else if (it->second.blocked) {
            it->second.blocked = false;
            turns_.insert(TurnOf(*it));
        }
        Tidy(it);
    }
    Pump();
}

// Refuses what waits; the line stays while checks of it run.
void PasswordChecks::RefuseAll(std::map<Key, Line>::iterator line, Verdict verdict) {
    turns_.erase(TurnOf(*line));
    line->second.blocked = false;
    waiting_ -= line->second.waiting.size();
    for (Request &r : line->second.waiting)
        Answer(std::move(r.done), nullptr, verdict);
    line->second.waiting.clear();
}

// A line goes when nothing of it waits or runs; while its checks run it
// keeps its place in the turns (served recently), even when it empties.
void PasswordChecks::Tidy(std::map<Key, Line>::iterator line) {
    if (line->second.waiting.empty()) {
        turns_.erase(TurnOf(*line));
        if (line->second.running == 0)
            lines_.erase(line);
    }
}

// Always through the queue of the home executor, never from inside the
// bookkeeping: a caller resumed here may call Run again at once.
void PasswordChecks::Answer(Handler done, std::exception_ptr error, Verdict verdict) {
    asio::post(home_, [done = std::move(done), error, verdict]() mutable { std::move(done)(error, verdict); });
}

}  // namespace bwl
