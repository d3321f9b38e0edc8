// bwl-load: signs on many clients the way the desktop client does, makes them
// buddies in pairs and has every client message its partner as fast as the
// server lets it, then prints throughput and delivery times.
//
// Each client keeps at most --window messages in flight (sent, not yet seen by
// its partner) and sends the next one as soon as one arrives. The window keeps
// the figures a measure of throughput: an open loop would only fill the
// server's outgoing queues until it disconnects the slowest readers. With the
// default of 16 and 200 clients, 3200 messages are under way at any time, and
// the delivery times are those of a server with that much work queued.
//
// A message's text carries the sender's number, a sequence number and the send
// time, so the receiver (in this process, on the same clock) can time it and
// tell duplicates and strays from deliveries. messages/s is the number of
// messages delivered divided by the sending time; messages still outstanding
// after the drain period count as lost.
//
// With --offline the clients message members who are not signed on instead:
// the accounts after the clients' lines, which this process never signs on.
// The service keeps each such message as mail, which is a write to its store,
// and answers only when it refuses one, so the clients send at a set total
// rate (--rate) without waiting for anything: an open loop, the way members
// writing to absent friends load a store. Every text is unique (sender and
// sequence number), so whoever counts the mail rows afterwards can tell lost
// and doubled messages. The tool itself sees only what was sent and what was
// refused; the rows are counted by whoever can read the store.
//
// With --idle the clients sign on, go ready and stay for --seconds without a
// message, answering keep-alives: what a crowd of quiet members costs a
// server, in memory above all, which whoever started the server measures
// while they are there (the sign-on line is written out at once).
//
// With --threads N the clients are dealt out to N threads in whole pairs,
// each thread with an io_context and a Bench of its own, so that a server
// that has more than one core to answer with is not measured against a
// single-threaded client. Partners share a thread, so no frame crosses
// threads. The threads meet between the steps (signed on, paired, finished)
// without blocking their io_contexts, and thread 0 prints what all of them
// came to, merged: the lines are those of one thread with every client.
//
// With --presence the clients are members who watch each other: each adds
// --buddies others to its buddy list, drawn with a fixed seed either from
// the members its sign-on placed on the same node (--graph own) or from
// everyone (--graph random), and waits to see them online. They then stay
// for --seconds without a change, and then --churn of them, drawn with the
// same seed, one at a time, sign off and on again, each time waiting until
// every watcher has heard the departure and then the arrival. A line is
// written at each of these points and the tool waits a moment after it, so
// that whoever measures the servers (what they read from Redis, above all)
// samples them between the steps: the quiet stretch is the baseline that the
// churn's figures are read against. One thread only: the graph spans every
// client.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <CLI/CLI.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/names.h"
#include "link.h"
#include "session/wire.h"

namespace bwl::load {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    std::string host;
    unsigned port = 0;
    std::string accounts;
    int clients = 0;
    double seconds = 0;
    int window = 16;
    int text_bytes = 64;
    double drain = 2.0;
    double signon_timeout = 60.0;
    int signon_parallel = 8;
    double pair_timeout = 10.0;
    bool offline = false;
    double rate = 0;             // messages a second, all clients together
    int offline_recipients = 0;  // accounts after the clients' lines
    bool idle = false;
    int threads = 1;
    bool presence = false;
    std::string graph = "random";  // whom a member watches: "own" (its node's members) or "random"
    int buddies = 20;
    int churn = 200;  // departures, each followed by the same member's arrival
    unsigned seed = 1;
};

struct Account {
    std::string name;
    std::string password;
};

// A sign-on step that went wrong, in words for the user.
struct SignOnError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string Hex16(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
    return buf;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t Micros(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// "NAME:PASSWORD" lines; blank lines are skipped. The password may hold colons.
bool ReadAccounts(const std::string &path, std::vector<Account> &out, std::string &why) {
    std::ifstream in(path);
    if (!in) {
        why = "cannot read " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || colon > REQUEST_NAME_MAX ||
            line.size() - colon - 1 > SCREEN_NAME_SIZE - 1) {
            why = path + ":" + std::to_string(number) +
                  ": not NAME:PASSWORD with a name of 1 to 48 bytes and a password of at most 63";
            return false;
        }
        out.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    return true;
}

struct Client {
    int index = 0;    // among all clients: the number in its texts and lines
    int partner = 0;  // in its own thread's clients
    Account account;
    std::string normal;

    std::shared_ptr<Link> auth;
    std::shared_ptr<Link> bos;
    std::string node;  // the BOS address its last sign-on was handed
    const char *step = "waiting to start";
    bool signon_done = false;
    bool timed_out = false;
    bool signed_on = false;
    double signon_seconds = 0;
    bool partner_online = false;
    bool gone = false;         // the BOS connection ended before the run was over
    std::string failure;

    // Messages this client sent; arrived[seq] is set when its partner got seq.
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
    int in_flight = 0;
    std::vector<std::uint8_t> arrived;

    std::uint64_t refused = 0;     // error SNACs in family 4
    std::uint64_t strays = 0;      // messages not from the partner or not ours
    std::uint64_t duplicates = 0;
    std::uint64_t keepalives = 0;
    std::uint64_t departures = 0;  // the partner reported gone

    // Offline mode: messages that could not even be queued (the connection
    // had ended or its queue was full), and whether the request sent after
    // the last message has been answered.
    std::uint64_t unsent = 0;
    bool answered = false;

    // Presence mode: which of its buddies (their numbers) it has seen online.
    std::set<int> buddies_seen;
};

// The request id of the request sent after the last offline message, and the
// name it goes to: one with no account, so the service answers it with an
// error, after those to every earlier message from the same connection.
constexpr std::uint32_t kLastRequest = 0x424C4F44;
constexpr const char *kNoSuchMember = "Bwl Load Nobody";

// Where a thread's clients stood at the end of a run, summed over clients.
struct Totals {
    std::uint64_t sent = 0, delivered = 0, refused = 0, strays = 0, duplicates = 0, keepalives = 0,
                  departures = 0, unsent = 0;
    int gone = 0;
    int unanswered = 0;
    std::string first_gone;  // "client N (NAME): why", of the lowest-numbered

    Totals &operator+=(const Totals &o) {
        sent += o.sent;
        delivered += o.delivered;
        refused += o.refused;
        strays += o.strays;
        duplicates += o.duplicates;
        keepalives += o.keepalives;
        departures += o.departures;
        unsent += o.unsent;
        gone += o.gone;
        unanswered += o.unanswered;
        if (first_gone.empty())
            first_gone = o.first_gone;
        return *this;
    }
};

// What one thread's clients came to at each step. A thread fills in a step's
// fields before it arrives at that step and leaves them alone afterwards, so
// thread 0 reads them without a lock once every thread has arrived.
struct Share {
    // signed on
    Clock::time_point signed_on_at{};
    int failed = 0;
    std::vector<std::string> failures;  // the first ten, in client order
    std::vector<double> signon_ms;
    // paired
    Clock::time_point paired_at{};
    Clock::duration pairing{};
    int unpaired = 0;
    std::vector<std::string> unpaired_lines;  // the first ten, in client order
    // finished
    double sending_seconds = 0;
    Clock::duration drain{};
    Totals totals;
    std::vector<std::uint32_t> latencies_us;
    std::map<unsigned, std::uint64_t> refused_codes;
    Clock::time_point last_answer{};
};

enum Step { kSignedOn, kPaired, kFinished, kClosing, kSteps };

// The threads' meeting points. Arriving is an atomic count, and a thread
// waits for the others on its own timer, so its io_context goes on serving
// its connections (keep-alives, late frames) meanwhile. A thread that fails
// breaks the meeting, and the others give up instead of waiting for ever.
class Rendezvous {
public:
    explicit Rendezvous(int threads) : threads_(threads), shares_(threads) {}

    int Threads() const { return threads_; }
    Share &Of(int thread) { return shares_[thread]; }
    const std::vector<Share> &Shares() const { return shares_; }

    void Arrive(Step step) { arrived_[step].fetch_add(1, std::memory_order_release); }
    bool AllThere(Step step) const { return arrived_[step].load(std::memory_order_acquire) == threads_; }

    void Break(const std::string &why) {
        std::lock_guard lock(mutex_);
        if (why_.empty())
            why_ = why;
        broken_.store(true, std::memory_order_release);
    }
    bool Broken() const { return broken_.load(std::memory_order_acquire); }
    std::string Why() {
        std::lock_guard lock(mutex_);
        return why_;
    }

private:
    const int threads_;
    std::vector<Share> shares_;
    std::array<std::atomic<int>, kSteps> arrived_{};
    std::atomic<bool> broken_{false};
    std::mutex mutex_;
    std::string why_;
};

// The latest of a time point over every thread's share.
template <typename Field>
Clock::time_point Latest(const std::vector<Share> &shares, Field field) {
    Clock::time_point t{};
    for (const Share &s : shares)
        t = std::max(t, s.*field);
    return t;
}

// Whom each member watches: `buddies` others, drawn with `seed` from the
// members on its own node (`own`, by nodes[i]) or from everyone; a member
// with fewer others to draw from watches them all. mt19937's sequence is
// fixed by the standard, so the same placement gives the same graph anywhere.
std::vector<std::vector<int>> ChooseBuddies(const std::vector<std::string> &nodes, bool own, int buddies,
                                            unsigned seed) {
    std::mt19937 random(seed);
    std::map<std::string, std::vector<int>> pools;
    for (std::size_t i = 0; i < nodes.size(); i++)
        pools[own ? nodes[i] : std::string()].push_back(static_cast<int>(i));
    std::vector<std::vector<int>> graph(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); i++) {
        std::vector<int> pool = pools[own ? nodes[i] : std::string()];
        std::erase(pool, static_cast<int>(i));
        std::size_t take = std::min(pool.size(), static_cast<std::size_t>(buddies));
        for (std::size_t k = 0; k < take; k++)
            std::swap(pool[k], pool[k + random() % (pool.size() - k)]);
        pool.resize(take);
        graph[i] = std::move(pool);
    }
    return graph;
}

// What the churn came to: departures and arrivals made, and of what their
// watchers should have heard, what they did.
struct Churned {
    int departures = 0, arrivals = 0, moved = 0, unheard = 0;
    std::uint64_t departures_due = 0, departures_told = 0, arrivals_due = 0, arrivals_told = 0;
    std::string failure;
};

class Bench {
public:
    // One thread's clients: accounts[i] is client first + i. recipients are
    // the members offline messages go to, the same for every thread.
    Bench(asio::io_context &io, const Options &options, Rendezvous &together, int thread, int first,
          std::vector<Account> accounts, std::vector<std::string> recipients, Clock::time_point t0)
        : io_(io), opt_(options), together_(together), thread_(thread), mine_(together.Of(thread)),
          clients_(accounts.size()), recipients_(std::move(recipients)), t0_(t0) {
        for (std::size_t i = 0; i < clients_.size(); i++) {
            Client &c = clients_[i];
            c.index = first + static_cast<int>(i);
            c.partner = static_cast<int>(i ^ 1);
            c.account = std::move(accounts[i]);
            c.normal = NormalName(c.account.name);
        }
    }

    asio::awaitable<void> Run() {
        exit_code_ = co_await Phases();
        // No thread hangs up before every thread has its figures: sign-offs
        // would load the server while others still measure.
        co_await Meet(kClosing);
        closing_ = true;
        for (Client &c : clients_) {
            if (c.auth)
                c.auth->Close();
            if (c.bos)
                c.bos->Close();
        }
    }

    int ExitCode() const { return exit_code_; }

private:
    // Thread 0 prints; every thread takes the same turns, since each reads
    // the same merged figures.
    bool Printer() const { return thread_ == 0; }

    // The run's steps, each ending at a meeting of every thread. A run ends
    // with 1 when some client could not sign on or be paired.
    asio::awaitable<int> Phases() {
        // Each step's result is awaited into a variable of its own: GCC 12
        // built `if (!co_await ...)` here into an illegal instruction.
        const bool signed_on = co_await SignOnAll();
        if (!signed_on)
            co_return 1;
        if (opt_.offline)
            co_return co_await Offline();
        if (opt_.idle)
            co_return co_await Idle();
        if (opt_.presence)
            co_return co_await Presence();
        const bool paired = co_await PairAll();
        if (!paired)
            co_return 1;
        co_await MessageAll();
        co_return 0;
    }

    // Sign-on, a bounded number of clients at a time (in all threads
    // together), as users arriving. False when any client failed.
    asio::awaitable<bool> SignOnAll() {
        const std::vector<Share> &all = together_.Shares();
        int parallel = (opt_.signon_parallel + together_.Threads() - 1) / together_.Threads();
        int workers = std::min(parallel, static_cast<int>(clients_.size()));
        for (int w = 0; w < workers; w++)
            asio::co_spawn(io_, SignOnWorker(), asio::detached);
        co_await WaitUntil([&] { return workers_done_ == workers; }, Clock::time_point::max());
        mine_.signed_on_at = Clock::now();
        for (const Client &c : clients_) {
            mine_.signon_ms.push_back(c.signon_seconds * 1000.0);
            if (!c.signed_on && mine_.failed++ < 10)
                mine_.failures.push_back(Named(c) + ": sign-on failed: " + c.failure);
        }
        co_await Meet(kSignedOn);
        int failed = 0;
        for (const Share &s : all)
            failed += s.failed;
        if (failed > 0) {
            if (Printer()) {
                PrintFirstTen(&Share::failures);
                std::printf("sign-on failed for %d of %d clients\n", failed, opt_.clients);
            }
            co_return false;
        }
        if (Printer()) {
            std::vector<double> times;
            for (const Share &s : all)
                times.insert(times.end(), s.signon_ms.begin(), s.signon_ms.end());
            std::sort(times.begin(), times.end());
            std::printf("signed on %d clients in %.2f s; per client median %.1f ms, slowest %.1f ms\n",
                        opt_.clients, Seconds(Latest(all, &Share::signed_on_at) - t0_),
                        times[times.size() / 2], times.back());
            // Whoever measures the server while the clients are on reads this at once.
            std::fflush(stdout);
        }
        co_return true;
    }

    // Pairs: 2k adds 2k+1 and the reverse; each waits to see its partner
    // arrive. False when any pair did not see each other in time.
    asio::awaitable<bool> PairAll() {
        const std::vector<Share> &all = together_.Shares();
        auto t1 = Clock::now();
        for (Client &c : clients_) {
            std::uint8_t data[1 + REQUEST_NAME_MAX];
            int n = BuildAddBuddySnacData(clients_[c.partner].account.name.c_str(), data);
            c.bos->SendSnac(0x0003, 0x0004, REQID_ADD_BUDDY, data, n);
        }
        auto paired = [&] {
            return std::all_of(clients_.begin(), clients_.end(),
                               [](const Client &c) { return c.partner_online || c.gone; });
        };
        co_await WaitUntil(paired, t1 + Dur(opt_.pair_timeout));
        mine_.paired_at = Clock::now();
        mine_.pairing = mine_.paired_at - t1;
        for (const Client &c : clients_)
            if ((!c.partner_online || c.gone) && mine_.unpaired++ < 10)
                mine_.unpaired_lines.push_back(Named(c) + ": " +
                                               (c.gone ? "connection ended: " + c.failure
                                                       : std::string("never saw its partner arrive")));
        co_await Meet(kPaired);
        int unpaired = 0;
        Clock::duration pairing{};
        for (const Share &s : all) {
            unpaired += s.unpaired;
            pairing = std::max(pairing, s.pairing);
        }
        if (unpaired > 0) {
            if (Printer()) {
                PrintFirstTen(&Share::unpaired_lines);
                std::printf("%d of %d clients were not paired within %.1f s\n", unpaired, opt_.clients,
                            opt_.pair_timeout);
            }
            co_return false;
        }
        if (Printer()) {
            std::printf("buddies paired in %.1f ms\n", Seconds(pairing) * 1000.0);
            std::fflush(stdout);
        }
        co_return true;
    }

    // Messages at full speed, then a drain without new sends. Every thread
    // counts its time from the moment the last one was paired.
    asio::awaitable<void> MessageAll() {
        const std::vector<Share> &all = together_.Shares();
        sending_ = true;
        auto start = Latest(all, &Share::paired_at);
        for (Client &c : clients_)
            Pump(c);
        asio::steady_timer timer(io_);
        timer.expires_at(start + Dur(opt_.seconds));
        co_await timer.async_wait(asio::use_awaitable);
        sending_ = false;
        mine_.sending_seconds = Seconds(Clock::now() - start);
        auto drain_start = Clock::now();
        co_await WaitUntil(
            [&] {
                return std::all_of(clients_.begin(), clients_.end(), [](const Client &c) {
                    return c.in_flight == 0 || c.gone;
                });
            },
            drain_start + Dur(opt_.drain));
        mine_.drain = Clock::now() - drain_start;
        mine_.totals = Tally();
        mine_.latencies_us = std::move(latencies_us_);
        co_await Meet(kFinished);

        if (Printer()) {
            Clock::duration drain{};
            double sending_seconds = 0;
            Totals totals;
            std::vector<std::uint32_t> latencies;
            for (const Share &s : all) {
                drain = std::max(drain, s.drain);
                sending_seconds = std::max(sending_seconds, s.sending_seconds);
                totals += s.totals;
                latencies.insert(latencies.end(), s.latencies_us.begin(), s.latencies_us.end());
            }
            std::printf("drained in %.1f ms\n", Seconds(drain) * 1000.0);
            Report(totals, sending_seconds, latencies);
        }
    }

    // Message k of the run goes from client k mod CLIENTS, so every client
    // sends at the same share of the rate, and the sends are spread over each
    // millisecond's tick rather than bunched per client. A tick that comes
    // late sends what fell due meanwhile: the number sent stays that of the
    // rate times the time, and the time it took shows whether this process
    // kept up. Each thread walks the whole sequence and sends the messages
    // of its own clients, so the threads together send what one would.
    asio::awaitable<int> Offline() {
        const std::vector<Share> &all = together_.Shares();
        const std::uint64_t total = static_cast<std::uint64_t>(std::llround(opt_.rate * opt_.seconds));
        const std::uint64_t everyone = static_cast<std::uint64_t>(opt_.clients);
        const std::uint64_t first = static_cast<std::uint64_t>(clients_.front().index);
        std::uint64_t k = 0;
        asio::steady_timer timer(io_);
        auto start = Latest(all, &Share::signed_on_at);
        auto tick = start;
        for (;;) {
            double elapsed = Seconds(Clock::now() - start);
            std::uint64_t due = std::min<std::uint64_t>(
                total, static_cast<std::uint64_t>(std::floor(elapsed * opt_.rate)) + 1);
            for (; k < due; k++) {
                std::uint64_t who = k % everyone;
                if (who >= first && who - first < clients_.size())
                    SendOffline(clients_[who - first]);
            }
            if (k >= total)
                break;
            tick += 1ms;
            timer.expires_at(tick);
            co_await timer.async_wait(asio::use_awaitable);
        }
        mine_.sending_seconds = Seconds(Clock::now() - start);

        std::uint8_t data[IM_SNAC_DATA_MAX];
        int len = BuildImSnacData(kNoSuchMember, "bwl-load end", data);
        for (Client &c : clients_)
            if (!c.gone && c.bos->IsOpen())
                c.bos->SendSnac(0x0004, 0x0006, kLastRequest, data, len);
        co_await WaitUntil(
            [&] {
                return std::all_of(clients_.begin(), clients_.end(),
                                   [](const Client &c) { return c.answered || c.gone; });
            },
            Clock::now() + Dur(opt_.drain));
        mine_.totals = Tally();
        mine_.refused_codes = refused_codes_;
        mine_.last_answer = last_answer_;
        co_await Meet(kFinished);

        if (!Printer())
            co_return 0;
        double sending_seconds = 0;
        Totals totals;
        std::map<unsigned, std::uint64_t> codes;
        for (const Share &s : all) {
            sending_seconds = std::max(sending_seconds, s.sending_seconds);
            totals += s.totals;
            for (const auto &[code, count] : s.refused_codes)
                codes[code] += count;
        }
        auto last_answer = Latest(all, &Share::last_answer);
        double answered_seconds = last_answer > start ? Seconds(last_answer - start) : 0.0;
        co_return ReportOffline(totals, codes, sending_seconds, answered_seconds);
    }

    void SendOffline(Client &c) {
        if (c.gone || !c.bos->IsOpen()) {
            c.unsent++;
            return;
        }
        const std::string &to = recipients_[(c.index + c.sent) % recipients_.size()];
        char text[IM_TEXT_MAX + 1];
        std::uint8_t data[IM_SNAC_DATA_MAX];
        int n = std::snprintf(text, sizeof text, "bwl-load offline %d %" PRIu64 " ", c.index, c.sent);
        for (; n < opt_.text_bytes; n++)
            text[n] = static_cast<char>('a' + n % 26);
        text[n] = '\0';
        int len = BuildImSnacData(to.c_str(), text, data);
        if (len < 0 || !c.bos->SendSnac(0x0004, 0x0006, REQID_IM, data, len)) {
            c.unsent++;
            return;
        }
        c.sent++;
    }

    int ReportOffline(const Totals &t, const std::map<unsigned, std::uint64_t> &refused_codes,
                      double sending_seconds, double answered_seconds) {
        if (t.gone > 0)
            std::printf("%d clients lost their connection during the run; %s\n", t.gone, t.first_gone.c_str());
        if (t.unanswered > 0)
            std::printf("%d clients had no answer to the request after their last message within %.1f s: "
                        "refusals still to come are not counted\n",
                        t.unanswered, opt_.drain);
        if (t.unsent > 0)
            std::printf("messages that could not be sent (connection ended or its queue full): %" PRIu64 "\n",
                        t.unsent);
        if (t.keepalives > 0)
            std::printf("keep-alives answered: %" PRIu64 "\n", t.keepalives);

        std::string codes;
        for (const auto &[code, count] : refused_codes)
            codes += (codes.empty() ? " (" : ", ") + Hex16(code) + ": " + std::to_string(count);
        if (!codes.empty())
            codes += ")";
        std::printf("offline: sent %" PRIu64 " in %.2f s (%.1f msg/s), refused %" PRIu64 "%s, "
                    "last answer after %.2f s\n",
                    t.sent, sending_seconds, sending_seconds > 0 ? static_cast<double>(t.sent) / sending_seconds : 0.0,
                    t.refused, codes.c_str(), answered_seconds);
        std::fflush(stdout);
        return t.gone > 0 || t.unanswered > 0 || t.unsent > 0 ? 1 : 0;
    }

    // Signed on and ready, the clients only answer keep-alives until the
    // time is up.
    asio::awaitable<int> Idle() {
        const std::vector<Share> &all = together_.Shares();
        auto start = Latest(all, &Share::signed_on_at);
        asio::steady_timer timer(io_);
        timer.expires_at(start + Dur(opt_.seconds));
        co_await timer.async_wait(asio::use_awaitable);
        mine_.sending_seconds = Seconds(Clock::now() - start);
        mine_.totals = Tally();
        co_await Meet(kFinished);

        if (!Printer())
            co_return 0;
        double held = 0;
        Totals t;
        for (const Share &s : all) {
            held = std::max(held, s.sending_seconds);
            t += s.totals;
        }
        if (t.gone > 0)
            std::printf("%d clients lost their connection during the run; %s\n", t.gone, t.first_gone.c_str());
        if (t.keepalives > 0)
            std::printf("keep-alives answered: %" PRIu64 "\n", t.keepalives);
        std::printf("idle: %d clients signed on for %.1f s, %d lost their connection\n", opt_.clients, held,
                    t.gone);
        std::fflush(stdout);
        co_return t.gone > 0 ? 1 : 0;
    }

    // Watching, a quiet stretch, then the churn; 1 when a step fell short.
    asio::awaitable<int> Presence() {
        const bool watching = co_await WatchAll();
        if (!watching)
            co_return 1;
        co_await Pause(Dur(opt_.seconds));
        std::printf("presence: idle over after %.1f s\n", opt_.seconds);
        co_await Mark();
        const Churned churned = co_await Churn();
        const int code = ReportChurn(churned);
        // Before the sign-offs at the end.
        co_await Mark();
        co_return code;
    }

    // Every member adds its buddies, one SNAC each as a user adding them one
    // by one, and waits to see them all online. False when some did not in
    // time.
    asio::awaitable<bool> WatchAll() {
        auto t1 = Clock::now();
        std::vector<std::string> nodes;
        for (std::size_t i = 0; i < clients_.size(); i++) {
            nodes.push_back(clients_[i].node);
            index_of_[clients_[i].normal] = static_cast<int>(i);
        }
        graph_ = ChooseBuddies(nodes, opt_.graph == "own", opt_.buddies, opt_.seed);
        watchers_.assign(clients_.size(), {});
        std::size_t watches = 0, across = 0;
        for (std::size_t i = 0; i < clients_.size(); i++)
            for (int b : graph_[i]) {
                watchers_[b].push_back(static_cast<int>(i));
                watches++;
                across += nodes[b] != nodes[i];
                std::uint8_t data[1 + REQUEST_NAME_MAX];
                int n = BuildAddBuddySnacData(clients_[b].account.name.c_str(), data);
                clients_[i].bos->SendSnac(0x0003, 0x0004, REQID_ADD_BUDDY, data, n);
            }
        auto settled = [&](std::size_t i) {
            return clients_[i].buddies_seen.size() == graph_[i].size() || clients_[i].gone;
        };
        co_await WaitUntil([&] {
            for (std::size_t i = 0; i < clients_.size(); i++)
                if (!settled(i))
                    return false;
            return true;
        }, t1 + Dur(opt_.pair_timeout));
        double took = Seconds(Clock::now() - t1);
        int unsettled = 0;
        for (std::size_t i = 0; i < clients_.size(); i++) {
            const Client &c = clients_[i];
            if ((!settled(i) || c.gone) && unsettled++ < 10)
                std::printf("%s: %s\n", Named(c).c_str(),
                            c.gone ? ("connection ended: " + c.failure).c_str()
                                   : ("saw " + std::to_string(c.buddies_seen.size()) + " of its " +
                                      std::to_string(graph_[i].size()) + " buddies online").c_str());
        }
        if (unsettled > 0) {
            std::printf("%d of %d members did not see their buddies online within %.1f s\n", unsettled,
                        opt_.clients, opt_.pair_timeout);
            co_return false;
        }
        // A member of its own node shows online at once; the node's
        // subscription to its presence may still be on its way.
        co_await Pause(1s);
        std::map<std::string, int> per_node;
        for (const std::string &n : nodes)
            per_node[n]++;
        std::string placed;
        for (const auto &[n, count] : per_node)
            placed += (placed.empty() ? "" : ", ") + n + " " + std::to_string(count);
        std::printf("presence: watching: %d members on %zu nodes (%s), %zu watches, %zu of a member on "
                    "another node, seen online in %.1f ms\n",
                    opt_.clients, per_node.size(), placed.c_str(), watches, across, took * 1000.0);
        co_await Mark();
        co_return true;
    }

    // --churn members, drawn with the seed, one at a time: each signs off
    // (its connection closed, as a client quits) and on again, and every
    // watcher must hear both before the next. Five departures or arrivals
    // that some watcher did not hear within 5 s end it early.
    asio::awaitable<Churned> Churn() {
        Churned r;
        std::mt19937 random(opt_.seed + 1);
        auto start = Clock::now();
        for (int k = 0; k < opt_.churn && r.unheard < 5; k++) {
            int who = static_cast<int>(random() % clients_.size());
            Client &c = clients_[who];
            Expect(who, false);
            // Taken out first, so that its reader's end is not the member's.
            std::shared_ptr<Link> old = std::move(c.bos);
            old->Close();
            r.departures++;
            const bool departed = co_await HeardBy(who, r.departures_due, r.departures_told);
            r.unheard += !departed;
            Expect(who, true);
            const std::string before = c.node;
            const bool again = co_await SignOnAgain(c);
            if (!again) {
                r.failure = Named(c) + ": signing on again failed: " + c.failure;
                break;
            }
            r.arrivals++;
            r.moved += c.node != before;
            const bool arrived = co_await HeardBy(who, r.arrivals_due, r.arrivals_told);
            r.unheard += !arrived;
        }
        cycling_ = -1;
        churn_seconds_ = Seconds(Clock::now() - start);
        co_return r;
    }

    // From now on, the watchers of `who` are to hear it go online or offline.
    void Expect(int who, bool online) {
        cycling_ = who;
        cycle_online_ = online;
        told_.clear();
    }

    // Waits, 5 s at most, until every watcher of `who` still connected has
    // heard what was expected of it; adds up how many should have and did.
    asio::awaitable<bool> HeardBy(int who, std::uint64_t &due, std::uint64_t &told) {
        const std::vector<int> &watchers = watchers_[who];
        auto all = [&] {
            return std::all_of(watchers.begin(), watchers.end(),
                               [&](int w) { return told_.contains(w) || clients_[w].gone; });
        };
        co_await WaitUntil(all, Clock::now() + 5s);
        due += watchers.size();
        told += std::count_if(watchers.begin(), watchers.end(), [&](int w) { return told_.contains(w); });
        co_return all();
    }

    // A member's sign-on once more, on a client whose connection was closed.
    asio::awaitable<bool> SignOnAgain(Client &c) {
        c.signon_done = c.timed_out = c.signed_on = c.gone = false;
        c.failure.clear();
        c.buddies_seen.clear();
        co_await SignOn(c);
        if (c.signed_on)
            asio::co_spawn(io_, Read(c), asio::detached);
        co_return c.signed_on;
    }

    int ReportChurn(const Churned &r) {
        int gone = 0;
        for (const Client &c : clients_)
            gone += c.gone;
        if (!r.failure.empty())
            std::printf("%s\n", r.failure.c_str());
        if (gone > 0)
            std::printf("%d members lost their connection during the churn\n", gone);
        std::printf("presence: churn: %d departures and %d arrivals in %.2f s; watchers told of %" PRIu64
                    " of %" PRIu64 " departures and %" PRIu64 " of %" PRIu64
                    " arrivals; %d arrivals placed on another node than before\n",
                    r.departures, r.arrivals, churn_seconds_, r.departures_told, r.departures_due,
                    r.arrivals_told, r.arrivals_due, r.moved);
        bool whole = r.failure.empty() && gone == 0 && r.departures == opt_.churn && r.arrivals == opt_.churn &&
                     r.departures_told == r.departures_due && r.arrivals_told == r.arrivals_due;
        return whole ? 0 : 1;
    }

    // A buddy of this member went online or offline.
    void HandlePresence(Client &c, const IncomingEvent &ev) {
        if (ev.kind != EVT_BUDDY_ONLINE && ev.kind != EVT_BUDDY_OFFLINE)
            return;
        auto it = index_of_.find(NormalName(ev.name));
        int me = static_cast<int>(&c - clients_.data());
        if (it == index_of_.end() || static_cast<std::size_t>(me) >= graph_.size())
            return;
        const int who = it->second;
        const std::vector<int> &mine = graph_[me];
        if (std::find(mine.begin(), mine.end(), who) == mine.end())
            return;
        const bool online = ev.kind == EVT_BUDDY_ONLINE;
        if (online)
            c.buddies_seen.insert(who);
        else
            c.buddies_seen.erase(who);
        if (who == cycling_ && online == cycle_online_)
            told_.insert(me);
    }

    asio::awaitable<void> Pause(Clock::duration d) {
        asio::steady_timer timer(io_, d);
        co_await timer.async_wait(asio::use_awaitable);
    }

    // After a line that marks a step: a moment for whoever samples the
    // servers at that line, before anything changes.
    asio::awaitable<void> Mark() {
        std::fflush(stdout);
        co_await Pause(250ms);
    }

    // This thread's clients summed; called once, when its run is over.
    Totals Tally() const {
        Totals t;
        for (const Client &c : clients_) {
            t.sent += c.sent;
            t.delivered += c.delivered;
            t.refused += c.refused;
            t.strays += c.strays;
            t.duplicates += c.duplicates;
            t.keepalives += c.keepalives;
            t.departures += c.departures;
            t.unsent += c.unsent;
            if (c.gone) {
                if (t.gone++ == 0)
                    t.first_gone = Named(c) + ": " + c.failure;
            } else if (opt_.offline && !c.answered) {
                t.unanswered++;
            }
        }
        return t;
    }

    static std::string Named(const Client &c) {
        return "client " + std::to_string(c.index) + " (" + c.account.name + ")";
    }

    // The first ten lines of every thread together, in client order.
    void PrintFirstTen(std::vector<std::string> Share::*lines) {
        int printed = 0;
        for (const Share &s : together_.Shares())
            for (const std::string &line : s.*lines)
                if (printed++ < 10)
                    std::printf("%s\n", line.c_str());
    }

    // Arrives at the step and waits, serving this thread's connections, until
    // every thread has.
    asio::awaitable<void> Meet(Step step) {
        together_.Arrive(step);
        co_await WaitUntil([&] { return together_.AllThere(step) || together_.Broken(); },
                           Clock::time_point::max());
        if (!together_.AllThere(step))
            throw std::runtime_error("stopped because another thread failed");
    }

    static Clock::duration Dur(double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    template <typename Pred>
    asio::awaitable<void> WaitUntil(Pred pred, Clock::time_point deadline) {
        asio::steady_timer timer(io_);
        while (!pred() && Clock::now() < deadline) {
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    asio::awaitable<void> SignOnWorker() {
        while (next_ < static_cast<int>(clients_.size())) {
            Client &c = clients_[next_++];
            co_await SignOn(c);
            if (c.signed_on)
                asio::co_spawn(io_, Read(c), asio::detached);
        }
        workers_done_++;
    }

    asio::awaitable<void> SignOn(Client &c) {
        asio::steady_timer watchdog(io_);
        watchdog.expires_after(Dur(opt_.signon_timeout));
        watchdog.async_wait([&c](const boost::system::error_code &ec) {
            if (ec || c.signon_done)
                return;
            c.timed_out = true;
            if (c.auth)
                c.auth->Close();
            if (c.bos)
                c.bos->Close();
        });
        auto start = Clock::now();
        try {
            co_await SignOnSteps(c);
            c.signed_on = true;
        } catch (const SignOnError &e) {
            c.failure = e.what();
        } catch (const FrameError &e) {
            c.failure = std::string(c.step) + ": " + e.what();
        } catch (const boost::system::system_error &e) {
            c.failure = std::string(c.step) + ": " + e.code().message();
        }
        c.signon_done = true;
        watchdog.cancel();
        if (c.timed_out) {
            c.signed_on = false;
            c.failure = "no progress within " + std::to_string(static_cast<int>(opt_.signon_timeout)) +
                        " s while " + c.step;
        }
        c.signon_seconds = Seconds(Clock::now() - start);
        if (c.auth)
            c.auth->Close();
        if (!c.signed_on && c.bos)
            c.bos->Close();
    }

    asio::awaitable<void> Connect(Link &link, const std::string &host, unsigned port) {
        tcp::resolver resolver(io_);
        auto results = co_await resolver.async_resolve(tcp::v4(), host, std::to_string(port),
                                                       asio::use_awaitable);
        co_await asio::async_connect(link.Socket(), results, asio::use_awaitable);
        link.Socket().set_option(tcp::no_delay(true));
    }

    // The desktop client's sign-on, step for step: greeting, login frame,
    // reply, then the BOS connection wherever TLV 0x0005 points.
    asio::awaitable<void> SignOnSteps(Client &c) {
        const std::string where = opt_.host + ":" + std::to_string(opt_.port);
        c.step = "connecting to the authorization server";
        c.auth = std::make_shared<Link>(tcp::socket(io_));
        co_await Connect(*c.auth, opt_.host, opt_.port);

        c.step = "reading the authorization server's greeting";
        FrameRef f = co_await c.auth->ReadFrame();
        if (f.channel != CHANNEL_SIGNON)
            throw SignOnError("the authorization server's greeting came on channel " +
                              std::to_string(f.channel) + ", not 1");

        c.step = "sending the login frame";
        std::uint8_t login[LOGIN_PAYLOAD_MAX];
        int login_len = BuildLoginPayload(c.account.name.c_str(), c.account.password.c_str(), login);
        c.auth->Send(CHANNEL_SIGNON, login, login_len);

        c.step = "reading the authorization reply";
        f = co_await c.auth->ReadFrame();
        if (f.len == 0)
            throw SignOnError("the authorization reply is empty");
        int addr_len = 0;
        int cookie_len = 0;
        const std::uint8_t *addr = TlvFind(f.payload, f.len, 0x0005, &addr_len);
        const std::uint8_t *cookie = TlvFind(f.payload, f.len, 0x0006, &cookie_len);
        if (addr == nullptr || cookie == nullptr) {
            int code_len = 0;
            const std::uint8_t *code = TlvFind(f.payload, f.len, 0x0008, &code_len);
            throw SignOnError("refused by " + where +
                              (code != nullptr && code_len >= 2
                                   ? " with error code " + Hex16(GetU16BE(code))
                                   : std::string(" without a BOS address and cookie")));
        }
        char host[BOS_ADDRESS_MAX + 1];
        int bos_port = 0;
        if (ParseBosAddress(addr, addr_len, host, &bos_port) < 0)
            throw SignOnError("the BOS address in the reply is " + std::to_string(addr_len) +
                              " bytes long, not 1 to 127");
        if (bos_port < 1 || bos_port > 65535)
            throw SignOnError("the BOS address names port " + std::to_string(bos_port));
        std::vector<std::uint8_t> cookie_frame(COOKIE_PAYLOAD_MAX);
        int cookie_frame_len = BuildCookiePayload(cookie, cookie_len, cookie_frame.data());
        if (cookie_frame_len < 0)
            throw SignOnError("the cookie is too long to send back");
        std::uint16_t sequence = c.auth->sequence;
        c.auth->Close();

        const std::string bos_where = std::string(host) + ":" + std::to_string(bos_port);
        c.node = bos_where;
        c.step = "connecting to BOS";
        c.bos = std::make_shared<Link>(tcp::socket(io_));
        c.bos->sequence = sequence;
        try {
            co_await Connect(*c.bos, host, static_cast<unsigned>(bos_port));
        } catch (const boost::system::system_error &e) {
            throw SignOnError("cannot reach BOS at " + bos_where + ": " + e.code().message());
        }

        c.step = "reading the BOS greeting";
        f = co_await c.bos->ReadFrame();
        if (f.channel != CHANNEL_SIGNON)
            throw SignOnError("the BOS greeting came on channel " + std::to_string(f.channel) +
                              ", not 1");

        c.bos->Send(CHANNEL_SIGNON, cookie_frame.data(), cookie_frame_len);
        c.bos->SendSnac(0x0013, 0x0004, REQID_STORED_LIST, nullptr, 0);
        c.bos->SendSnac(0x0001, 0x0002, REQID_CLIENT_READY, nullptr, 0);
        c.step = "signed on";
    }

    // The reader loop, with the client's own classification of every frame.
    asio::awaitable<void> Read(Client &c) {
        std::shared_ptr<Link> link = c.bos;
        std::string why;
        try {
            for (;;) {
                FrameRef f = co_await link->ReadFrame();
                IncomingEvent ev;
                ReaderAction action = ReaderClassifyFrame(f.channel, f.payload, f.len, &ev);
                if (action == READER_END) {
                    why = "the server sent a channel-4 frame";
                    break;
                }
                if (action == READER_KEEPALIVE) {
                    c.keepalives++;
                    link->Send(CHANNEL_KEEPALIVE, nullptr, 0);
                } else if (action == READER_EVENT) {
                    Handle(c, ev);
                } else if (f.channel == CHANNEL_SNAC && f.len >= SNAC_HEADER_SIZE &&
                           GetU16BE(f.payload) == 0x0004 && GetU16BE(f.payload + 2) == 0x0001) {
                    std::uint32_t request = static_cast<std::uint32_t>(GetU16BE(f.payload + 6)) << 16 |
                                            GetU16BE(f.payload + 8);
                    if (opt_.offline && request == kLastRequest) {
                        c.answered = true;
                        last_answer_ = Clock::now();
                    } else {
                        c.refused++;
                        refused_codes_[f.len >= SNAC_HEADER_SIZE + 2 ? GetU16BE(f.payload + SNAC_HEADER_SIZE)
                                                                     : 0]++;
                    }
                }
            }
        } catch (const FrameError &e) {
            why = e.what();
        } catch (const boost::system::system_error &e) {
            why = e.code().message();
        }
        link->Close();
        // A connection the churn closed is no longer the client's.
        if (!closing_ && link == c.bos) {
            c.gone = true;
            c.failure = why;
        }
    }

    void Handle(Client &c, const IncomingEvent &ev) {
        if (opt_.presence) {
            HandlePresence(c, ev);
            return;
        }
        // Offline and idle runs may deal a thread an odd number of clients.
        if (static_cast<std::size_t>(c.partner) >= clients_.size()) {
            if (ev.kind == EVT_IM_RECEIVED)
                c.strays++;
            return;
        }
        Client &partner = clients_[c.partner];
        switch (ev.kind) {
        case EVT_BUDDY_ONLINE:
            if (NormalName(ev.name) == partner.normal)
                c.partner_online = true;
            break;
        case EVT_BUDDY_OFFLINE:
            if (NormalName(ev.name) == partner.normal)
                c.departures++;
            break;
        case EVT_IM_RECEIVED: {
            int from = -1;
            std::uint64_t seq = 0;
            std::int64_t sent_us = 0;
            if (std::sscanf(ev.text, "bwl-load %d %" SCNu64 " %" SCNd64, &from, &seq, &sent_us) != 3 ||
                from != partner.index || NormalName(ev.name) != partner.normal || seq >= partner.sent) {
                c.strays++;
                break;
            }
            if (partner.arrived[seq]) {
                c.duplicates++;
                break;
            }
            partner.arrived[seq] = 1;
            partner.delivered++;
            partner.in_flight--;
            std::int64_t latency = Micros(Clock::now()) - sent_us;
            latencies_us_.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(latency, 0, UINT32_MAX)));
            if (sending_)
                Pump(partner);
            break;
        }
        default:
            break;
        }
    }

    // Fills the client's window with messages to its partner.
    void Pump(Client &c) {
        const std::string &to = clients_[c.partner].account.name;
        char text[IM_TEXT_MAX + 1];
        std::uint8_t data[IM_SNAC_DATA_MAX];
        while (sending_ && c.in_flight < opt_.window && !c.gone && c.bos->IsOpen()) {
            int n = std::snprintf(text, sizeof text, "bwl-load %d %" PRIu64 " %" PRId64 " ", c.index,
                                  c.sent, Micros(Clock::now()));
            for (; n < opt_.text_bytes; n++)
                text[n] = static_cast<char>('a' + n % 26);
            text[n] = '\0';
            int len = BuildImSnacData(to.c_str(), text, data);
            if (len < 0 || !c.bos->SendSnac(0x0004, 0x0006, REQID_IM, data, len))
                break;
            c.sent++;
            c.in_flight++;
            c.arrived.push_back(0);
        }
    }

    void Report(const Totals &t, double sending_seconds, std::vector<std::uint32_t> &latencies_us) {
        if (t.gone > 0)
            std::printf("%d clients lost their connection during the run; %s\n", t.gone, t.first_gone.c_str());
        if (t.refused > 0)
            std::printf("the server refused %" PRIu64 " messages\n", t.refused);
        if (t.strays > 0 || t.duplicates > 0)
            std::printf("messages not ours: %" PRIu64 ", duplicates: %" PRIu64 "\n", t.strays, t.duplicates);
        if (t.departures > 0)
            std::printf("partners reported gone: %" PRIu64 "\n", t.departures);
        if (t.keepalives > 0)
            std::printf("keep-alives answered: %" PRIu64 "\n", t.keepalives);

        double p50 = Percentile(latencies_us, 0.50);
        double p99 = Percentile(latencies_us, 0.99);
        std::printf("messages/s %.1f p50_ms %.3f p99_ms %.3f sent %" PRIu64 " delivered %" PRIu64
                    " lost %" PRIu64 "\n",
                    sending_seconds > 0 ? static_cast<double>(t.delivered) / sending_seconds : 0.0, p50,
                    p99, t.sent, t.delivered, t.sent - t.delivered);
        std::fflush(stdout);
    }

    // Nearest rank, in milliseconds; 0 without any delivery.
    static double Percentile(std::vector<std::uint32_t> &latencies_us, double p) {
        if (latencies_us.empty())
            return 0.0;
        std::size_t rank = static_cast<std::size_t>(std::ceil(p * latencies_us.size()));
        std::size_t k = rank == 0 ? 0 : rank - 1;
        std::nth_element(latencies_us.begin(), latencies_us.begin() + k, latencies_us.end());
        return latencies_us[k] / 1000.0;
    }

    asio::io_context &io_;
    const Options &opt_;
    Rendezvous &together_;
    const int thread_;
    Share &mine_;
    std::vector<Client> clients_;
    std::vector<std::string> recipients_;  // offline mode's members, never signed on
    const Clock::time_point t0_;           // when every thread began to sign on
    int next_ = 0;
    int workers_done_ = 0;
    bool sending_ = false;
    bool closing_ = false;
    int exit_code_ = 1;
    std::vector<std::uint32_t> latencies_us_;
    std::map<unsigned, std::uint64_t> refused_codes_;
    Clock::time_point last_answer_{};
    // Presence mode: whom each member watches and who watches it, by number,
    // and the member whose departure or arrival its watchers are to hear now.
    std::map<std::string, int> index_of_;  // normal name -> number
    std::vector<std::vector<int>> graph_, watchers_;
    int cycling_ = -1;
    bool cycle_online_ = false;
    std::set<int> told_;  // watchers that heard it
    double churn_seconds_ = 0;
};

// Room for every client's connections beside the process's own descriptors.
void RaiseDescriptorLimit(int clients) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    rlim_t want = static_cast<rlim_t>(clients) * 2 + 64;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min(want, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// One thread's share of the run. Whatever escapes its io_context stops the
// others at their next meeting, and main reports the first such failure.
void RunThread(asio::io_context &io, Bench &bench, Rendezvous &together) {
    asio::co_spawn(io, bench.Run(), [](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e);
    });
    try {
        io.run();
    } catch (const std::exception &e) {
        together.Break(e.what());
    }
}

// The command line, into `opt`; the --drain option, whose default depends on
// --offline.
CLI::Option *DescribeOptions(CLI::App &app, Options &opt) {
    app.add_option("--host", opt.host, "Authorization server host")->required();
    app.add_option("--port", opt.port, "Authorization server port")->required()->check(CLI::Range(1u, 65535u));
    app.add_option("--accounts", opt.accounts,
                   "File of NAME:PASSWORD lines; client i uses line i, and with --offline the lines after the "
                   "clients' are the members messaged")->required();
    app.add_option("--clients", opt.clients, "Number of clients, even unless --offline, --idle or --presence")
        ->required()->check(CLI::Range(1, 100000));
    app.add_option("--seconds", opt.seconds, "Seconds of messages (with --idle: of staying signed on; with --presence: of the quiet "
                   "stretch before the churn)")->required()->check(CLI::Range(0.1, 3600.0));
    app.add_option("--window", opt.window, "Messages in flight per client")->check(CLI::Range(1, 1024));
    app.add_option("--text-bytes", opt.text_bytes, "Length of each message text")->check(CLI::Range(48, static_cast<int>(IM_TEXT_MAX)));
    CLI::Option *drain = app.add_option("--drain", opt.drain,
                                        "Seconds to wait for outstanding messages (with --offline: for the answer "
                                        "to the request after each client's last message; default 120)")
                             ->check(CLI::Range(0.0, 600.0));
    app.add_option("--signon-timeout", opt.signon_timeout, "Seconds allowed for one client's sign-on")->check(CLI::Range(1.0, 3600.0));
    app.add_option("--signon-parallel", opt.signon_parallel, "Clients signing on at the same time")->check(CLI::Range(1, 100000));
    app.add_option("--pair-timeout", opt.pair_timeout, "Seconds to wait for every partner to arrive")->check(CLI::Range(0.1, 3600.0));
    auto *offline = app.add_flag("--offline", opt.offline,
                                 "Message members who are not signed on, at --rate, without waiting for anything");
    app.add_option("--rate", opt.rate, "With --offline: messages a second, all clients together")
        ->check(CLI::Range(0.1, 1e7))->needs(offline);
    app.add_option("--offline-recipients", opt.offline_recipients,
                   "With --offline: how many accounts after the clients' lines to message "
                   "(default: all of them)")
        ->check(CLI::Range(1, 10000000))->needs(offline);
    auto *idle = app.add_flag("--idle", opt.idle, "Sign on, go ready and stay for --seconds without a message")
                     ->excludes(offline);
    app.add_option("--threads", opt.threads,
                   "Threads to spread the clients over, in whole pairs (unless --offline or --idle), "
                   "each with its own event loop")
        ->check(CLI::Range(1, 256));
    auto *presence = app.add_flag("--presence", opt.presence,
                                  "Members watch each other (--graph, --buddies), stay --seconds, then --churn of "
                                  "them sign off and on again")
                         ->excludes(offline)->excludes(idle);
    app.add_option("--graph", opt.graph,
                   "With --presence: whom each member watches, members on its own node (own) or anyone (random)")
        ->check(CLI::IsMember({"own", "random"}))->needs(presence);
    app.add_option("--buddies", opt.buddies, "With --presence: buddies per member")
        ->check(CLI::Range(1, 200))->needs(presence);
    app.add_option("--churn", opt.churn, "With --presence: members that sign off and on again, one at a time")
        ->check(CLI::Range(0, 1000000))->needs(presence);
    app.add_option("--seed", opt.seed, "With --presence: the seed of the graph and of the churn")->needs(presence);
    return drain;
}

// Defaults that depend on other options, and what the options cannot say
// together; 0, or the exit code after the complaint.
int SettleOptions(Options &opt, bool drain_given) {
    if (opt.offline && opt.rate <= 0) {
        std::cerr << "bwl-load: --offline needs --rate\n";
        return 2;
    }
    // The offline backlog of a slow store can take far longer to be answered
    // than messages between clients take to arrive.
    if (opt.offline && !drain_given)
        opt.drain = 120.0;
    if (!opt.offline && !opt.idle && !opt.presence && opt.clients % 2 != 0) {
        std::cerr << "bwl-load: --clients must be even: clients message each other in pairs\n";
        return 2;
    }
    return 0;
}

// The clients' accounts and, with --offline, the members they message after
// them; 0, or the exit code after the complaint.
int TakeAccounts(const Options &opt, std::vector<Account> &accounts) {
    std::string why;
    if (!ReadAccounts(opt.accounts, accounts, why)) {
        std::cerr << "bwl-load: " << why << "\n";
        return 2;
    }
    if (static_cast<int>(accounts.size()) < opt.clients) {
        std::cerr << "bwl-load: " << opt.accounts << " holds " << accounts.size() << " accounts, "
                  << opt.clients << " needed\n";
        return 2;
    }
    std::size_t keep = static_cast<std::size_t>(opt.clients);
    if (opt.offline) {
        std::size_t rest = accounts.size() - keep;
        std::size_t wanted = opt.offline_recipients > 0 ? static_cast<std::size_t>(opt.offline_recipients) : rest;
        if (rest == 0 || wanted > rest) {
            std::cerr << "bwl-load: " << opt.accounts << " holds " << accounts.size() << " accounts, "
                      << opt.clients << " clients and " << std::max<std::size_t>(wanted, 1)
                      << " members to message needed\n";
            return 2;
        }
        keep += wanted;
        for (std::size_t i = 0; i < keep; i++)
            if (NormalName(accounts[i].name) == NormalName(kNoSuchMember)) {
                std::cerr << "bwl-load: " << opt.accounts << " holds " << kNoSuchMember
                          << ", the name this tool relies on having no account\n";
                return 2;
            }
    }
    accounts.resize(keep);
    return 0;
}

// Partners share a thread: messaging runs deal out pairs, the others clients.
bool DealsPairs(const Options &opt) { return !opt.offline && !opt.idle && !opt.presence; }
int Units(const Options &opt) { return DealsPairs(opt) ? opt.clients / 2 : opt.clients; }

// 0 when every thread gets a pair or client of its own, or the exit code
// after the complaint.
int CheckThreads(const Options &opt) {
    const bool pairs = DealsPairs(opt);
    const int units = Units(opt);
    if (opt.presence && opt.threads != 1) {
        std::cerr << "bwl-load: --presence runs on one thread: its graph spans every client\n";
        return 2;
    }
    if (opt.threads > units) {
        std::cerr << "bwl-load: --threads is at most the number of " << (pairs ? "pairs" : "clients") << ", "
                  << units << "\n";
        return 2;
    }
    return 0;
}

// The members offline messages go to: the accounts after the clients'.
std::vector<std::string> Recipients(const Options &opt, const std::vector<Account> &accounts) {
    std::vector<std::string> recipients;
    for (std::size_t i = opt.clients; i < accounts.size(); i++)
        recipients.push_back(accounts[i].name);
    return recipients;
}

// The first line: what is about to be measured.
void PrintHeadline(const Options &opt, std::size_t recipients) {
    std::string threads_note = opt.threads > 1 ? ", " + std::to_string(opt.threads) + " threads" : "";
    if (opt.offline)
        std::printf("bwl-load: %d clients against %s:%u, %.1f messages/s in all to %zu members "
                    "not signed on, %d-byte texts, %.1f s of messages%s\n",
                    opt.clients, opt.host.c_str(), opt.port, opt.rate, recipients, opt.text_bytes,
                    opt.seconds, threads_note.c_str());
    else if (opt.idle)
        std::printf("bwl-load: %d clients against %s:%u, signed on without messages for %.1f s%s\n",
                    opt.clients, opt.host.c_str(), opt.port, opt.seconds, threads_note.c_str());
    else if (opt.presence)
        std::printf("bwl-load: %d members against %s:%u, each watching %d (graph %s, seed %u), %.1f s "
                    "quiet, then %d departures, each followed by its arrival\n",
                    opt.clients, opt.host.c_str(), opt.port, opt.buddies, opt.graph.c_str(), opt.seed,
                    opt.seconds, opt.churn);
    else
        std::printf("bwl-load: %d clients against %s:%u, %d messages in flight per client, "
                    "%d-byte texts, %.1f s of messages%s\n",
                    opt.clients, opt.host.c_str(), opt.port, opt.window, opt.text_bytes, opt.seconds,
                    threads_note.c_str());
    std::fflush(stdout);
}

// Deals the clients out to the threads, runs them and reports the first
// failure that stopped them; the exit code.
int RunBenches(const Options &opt, std::vector<Account> accounts, const std::vector<std::string> &recipients) {
    const bool pairs = DealsPairs(opt);
    const int units = Units(opt);
    Rendezvous together(opt.threads);
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<std::unique_ptr<Bench>> benches;
    const auto t0 = Clock::now();
    for (int t = 0; t < opt.threads; t++) {
        int per = pairs ? 2 : 1;
        int first = per * static_cast<int>(static_cast<long long>(units) * t / opt.threads);
        int end = per * static_cast<int>(static_cast<long long>(units) * (t + 1) / opt.threads);
        std::vector<Account> mine(std::make_move_iterator(accounts.begin() + first),
                                  std::make_move_iterator(accounts.begin() + end));
        ios.push_back(std::make_unique<asio::io_context>(1));
        benches.push_back(std::make_unique<Bench>(*ios.back(), opt, together, t, first, std::move(mine),
                                                  recipients, t0));
    }
    std::vector<std::thread> threads;
    for (int t = 1; t < opt.threads; t++)
        threads.emplace_back(RunThread, std::ref(*ios[t]), std::ref(*benches[t]), std::ref(together));
    RunThread(*ios[0], *benches[0], together);
    for (std::thread &t : threads)
        t.join();
    if (together.Broken()) {
        std::printf("bwl-load: %s\n", together.Why().c_str());
        return 1;
    }
    return benches[0]->ExitCode();
}

}  // namespace
}  // namespace bwl::load

int main(int argc, char **argv) {
    using namespace bwl::load;
    Options opt;
    CLI::App app{"Signs on N clients, pairs them as buddies and measures instant messages between them; "
                 "with --offline, has them message members who are not signed on at a set rate; "
                 "with --idle, keeps them signed on without a message; "
                 "with --presence, has them watch each other and some sign off and on again"};
    CLI::Option *drain = DescribeOptions(app, opt);
    CLI11_PARSE(app, argc, argv);
    if (int code = SettleOptions(opt, drain->count() > 0))
        return code;
    std::vector<Account> accounts;
    if (int code = TakeAccounts(opt, accounts))
        return code;
    RaiseDescriptorLimit(opt.clients);
    if (int code = CheckThreads(opt))
        return code;
    const std::vector<std::string> recipients = Recipients(opt, accounts);
    PrintHeadline(opt, recipients.size());
    return RunBenches(opt, std::move(accounts), recipients);
}
