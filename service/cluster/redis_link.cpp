/*
 * Keeps a connection to one redis server open and pipelines commands over it. Run connects,
 * reports the link up and stays in ReadReplies until the connection ends; Lost then fails the
 * waiting callers, and Run tries again after a pause. Command adds bytes to out_ and a callback to
 * waiting_, Flush writes the bytes, and ReadReplies hands replies to those callbacks in sending
 * order, or to the push handler if Start was given one. Nothing here takes a lock, so calls must
 * come from the thread that runs the executor.
 */
#include "cluster/redis_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>

#include "base/as_tuple.h"
#include "base/log_text.h"
#include "base/spawn.h"

namespace bwl {

namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<RedisAddress> RedisAddress::Parse(std::string_view url) {
    constexpr std::string_view scheme = "redis://";
    if (url.substr(0, scheme.size()) != scheme)
        return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    RedisAddress a;
    // The last '@' ends the password, so one that holds '@' survives: ":a@b@db" gives "a@b" and
    // "db". The first ':' starts it, and a name before that colon is dropped; with no colon the
    // whole part is the password.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view user_info = rest.substr(0, at);
        rest = rest.substr(at + 1);
        auto colon = user_info.find(':');
        a.password = std::string(colon == std::string_view::npos ? user_info : user_info.substr(colon + 1));
    }
    std::string_view port;
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    // One trailing slash was taken off above, so a slash still here means a path such as "db/0",
    // which is refused rather than ignored.
    if (rest.empty() || rest.find('/') != std::string_view::npos)
        return std::nullopt;
    a.host = std::string(rest);
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole text must be digits ("6379x" stops early and is refused), and the range is
        // checked before the cast, which would turn 70000 into 4464.
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::nullopt;
        a.port = static_cast<std::uint16_t>(value);
    }
    return a;
}

std::string RedisAddress::Shown() const { return "redis://" + host + ":" + std::to_string(port); }

// Lengths go along with the pointers, so an argument may hold spaces, line ends or zero bytes. The
// pointers refer into `args`, which outlives the call.
std::string FormatRedisCommand(const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    std::vector<std::size_t> lengths;
    for (const std::string &a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    char *formatted = nullptr;
    int n = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (n < 0 || formatted == nullptr)
        throw std::bad_alloc();
    std::string out(formatted, static_cast<std::size_t>(n));
    redisFreeCommand(formatted);
    return out;
}

namespace {

// Makes a deep copy, nested arrays included, so the caller can free hiredis's reply at once. A nil
// reply and any type not listed become nil.
RedisReply Convert(const redisReply &r) {
    RedisReply out;
    switch (r.type) {
    case REDIS_REPLY_STRING:
        out.type = RedisReply::Type::string;
        out.str.assign(r.str, r.len);
        break;
    case REDIS_REPLY_STATUS:
        out.type = RedisReply::Type::status;
        out.str.assign(r.str, r.len);
        break;
    case REDIS_REPLY_ERROR:
        out.type = RedisReply::Type::error;
        out.str.assign(r.str, r.len);
        break;
    case REDIS_REPLY_INTEGER:
        out.type = RedisReply::Type::integer;
        out.integer = r.integer;
        break;
    case REDIS_REPLY_ARRAY:
        out.type = RedisReply::Type::array;
        for (std::size_t i = 0; i < r.elements; i++)
            out.elements.push_back(Convert(*r.element[i]));
        break;
    default:
        out.type = RedisReply::Type::nil;
    }
    return out;
}

struct ReaderFree {
    void operator()(redisReader *r) const { redisReaderFree(r); }
};

}  // namespace

RedisLink::RedisLink(asio::any_io_executor executor, RedisAddress address, Logger log)
    : executor_(std::move(executor)), address_(std::move(address)), log_(std::move(log)), socket_(executor_),
      wake_(executor_) {}

RedisLink::~RedisLink() = default;

// The handlers are stored before Run is spawned. Whether `push` is set decides for the link's
// whole life how replies are delivered. Run calls shared_from_this, so the link must already be
// held by a shared_ptr.
void RedisLink::Start(std::function<void()> up, std::function<void()> down, std::function<void(const RedisReply &)> push) {
    on_up_ = std::move(up);
    on_down_ = std::move(down);
    on_push_ = std::move(push);
    Spawn(executor_, Run(), log_ ? log_ : [](std::string_view) {}, "the link to " + address_.Shown());
}

void RedisLink::Stop() {
    stopped_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    wake_.cancel();
}

void RedisLink::Command(std::vector<std::string> args, Done done) {
    if (!up_) {
        // Posted, not called, so that `done` does not run inside the caller's own call even when
        // the link is down.
        if (done)
            asio::post(executor_, [done = std::move(done)] { done(std::nullopt); });
        return;
    }
    out_ += FormatRedisCommand(args);
    // Bytes and callback are queued together, which keeps waiting_ in the order of the replies.
    // With a push handler nothing is queued: `done` is dropped without being run, and the answer
    // goes to that handler.
    if (!on_push_)
        waiting_.push_back({std::move(done), std::chrono::steady_clock::now()});
    Flush();
}

// Turns a callback-style send into something to await: no reply throws RedisUnavailable, an error
// reply throws runtime_error with its text. `send` must run its callback once at most, since the
// handler is moved out by the call.
asio::awaitable<RedisReply> AwaitReply(std::function<void(std::function<void(std::optional<RedisReply>)>)> send) {
    auto initiate = [send = std::move(send)](auto handler) mutable {
        // The completion handler can only be moved, while std::function needs a copyable target,
        // hence the shared_ptr.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        send([h](std::optional<RedisReply> r) { std::move(*h)(std::move(r)); });
    };
    auto answer = asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<RedisReply>)>(
        std::move(initiate), asio::use_awaitable);
    std::optional<RedisReply> reply = co_await std::move(answer);
    if (!reply)
        throw RedisUnavailable("redis is unreachable");
    if (reply->IsError())
        throw std::runtime_error("redis: " + reply->str);
    co_return std::move(*reply);
}

asio::awaitable<RedisReply> RedisLink::Call(std::vector<std::string> args) {
    // The lambda holds the link and the arguments until the coroutine is awaited, as nothing is
    // sent before then.
    return AwaitReply([self = shared_from_this(), args = std::move(args)](Done done) mutable {
        self->Command(std::move(args), std::move(done));
    });
}

void RedisLink::Flush() {
    // One write at a time, since overlapping async_write calls could mix their bytes. Commands
    // that arrive meanwhile gather in out_: three queued during a write leave together in the next
    // one.
    if (writing_ || out_.empty() || !up_)
        return;
    writing_ = true;
    auto buffer = std::make_shared<std::string>(std::move(out_));
    out_.clear();
    asio::async_write(socket_, asio::buffer(*buffer),
                      [self = shared_from_this(), buffer, generation = generation_](boost::system::error_code ec,
                                                                                      std::size_t) {
                          // A write from an earlier connection may complete after a new one is up;
                          // it must not clear writing_ while the new connection has a write of its
                          // own under way.
                          if (generation != self->generation_)
                              return;
                          self->writing_ = false;
                          if (ec) {
                              boost::system::error_code ignored;
                              self->socket_.close(ignored);  // the reader ends the connection
                              return;
                          }
                          self->Flush();
                      });
}

// up_ goes false first, so a callback that sends again is answered with nothing instead of being
// queued on the dead connection. Unsent bytes are dropped, not carried over to the next
// connection. A caller that gets nothing cannot tell whether the server ran its command.
void RedisLink::Lost() {
    up_ = false;
    writing_ = false;
    generation_++;
    out_.clear();
    boost::system::error_code ignored;
    socket_.close(ignored);
    std::deque<Waiting> failed;
    failed.swap(waiting_);
    for (Waiting &w : failed)
        if (w.done)
            w.done(std::nullopt);
    // Stopped: whoever owns the link may be gone already.
    if (on_down_ && !stopped_)
        on_down_();
}

asio::awaitable<std::string> RedisLink::ReadReplies() {
    std::unique_ptr<redisReader, ReaderFree> reader(redisReaderCreate());
    if (!reader)
        throw std::bad_alloc();
    // Shared with Watch, which may still be waiting on its timer when this coroutine has ended.
    auto last_heard = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    Spawn(executor_, Watch(generation_, last_heard), log_ ? log_ : [](std::string_view) {}, "watching " + address_.Shown());
    std::vector<char> buffer(64 * 1024);
    std::string why;
    for (;;) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kAsTuple);
        if (ec) {
            why = ec == asio::error::eof ? "connection closed by the server" : ec.message();
            break;
        }
        *last_heard = std::chrono::steady_clock::now();
        bytes_read_ += n;
        if (redisReaderFeed(reader.get(), buffer.data(), n) != REDIS_OK) {
            why = "unreadable reply";
            break;
        }
        bool broken = false;
        // One read may bring several replies, or part of one. With two and a half, the loop runs
        // twice, then gets a null reply and leaves; the reader keeps the half until more bytes
        // come.
        for (;;) {
            void *raw = nullptr;
            if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
                broken = true;
                break;
            }
            if (raw == nullptr)
                break;
            RedisReply reply = Convert(*static_cast<redisReply *>(raw));
            freeReplyObject(raw);
            if (on_push_) {
                on_push_(reply);
            } else if (!waiting_.empty()) {
                // Taken off the queue before it runs, because the callback may send a command and
                // so change waiting_.
                Waiting w = std::move(waiting_.front());
                waiting_.pop_front();
                if (w.done)
                    w.done(std::move(reply));
            }
            if (!up_)
                co_return "stopped";
        }
        if (broken) {
            why = "unreadable reply";
            break;
        }
    }
    co_return why;
}

// A server that stops answering (frozen, or a connection that went half-open)
// ends the connection like a lost one, instead of holding commands forever.
asio::awaitable<void> RedisLink::Watch(std::uint64_t generation,
                                       std::shared_ptr<std::chrono::steady_clock::time_point> last_heard) {
    auto self = shared_from_this();
    asio::steady_timer timer(executor_);
    // Each connection has its own Watch, which ends once the generation has moved on.
    while (generation == generation_ && up_) {
        auto due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        timer.expires_at(due);
        co_await timer.async_wait(kAsTuple);
        if (generation != generation_ || !up_)
            break;
        auto now = std::chrono::steady_clock::now();
        // Woken late: this process was the one stalled (stopped, swapped
        // out), and what the server sent meanwhile is still to be read.
        if (now - due > std::chrono::seconds(1)) {
            *last_heard = now;
            // The waiting commands get a fresh start too. With the timer due at 11.0 s and woken
            // at 12.5 s, the delay is over a second, so the answer time counts again from 12.5.
            for (Waiting &w : waiting_)
                w.sent = std::max(w.sent, now);
            continue;
        }
        if (on_push_)
            Command({"PING"});  // a subscriber hears the answer like any message
        // The wait counts from the later of the two times. After an idle minute a new command
        // counts from its sending, not from the last byte heard; in a long pipeline each arriving
        // read gives the front command more time.
        bool silent = on_push_ ? now - *last_heard > kAnswerTime
                               : !waiting_.empty() && now - std::max(waiting_.front().sent, *last_heard) > kAnswerTime;
        if (silent) {
            if (log_)
                log_("redis at " + address_.Shown() + " did not answer for " +
                     std::to_string(kAnswerTime.count() / 1000) + " s");
            boost::system::error_code ignored;
            // Closing makes the pending read fail, so ReadReplies returns and Run does the
            // clean-up through Lost.
            socket_.close(ignored);
            break;
        }
    }
}

asio::awaitable<void> RedisLink::Run() {
    auto self = shared_from_this();
    auto pause = kFirstPause;
    bool said = false;
    std::chrono::steady_clock::time_point unreachable_since;
    // Logs only the first failure of an outage; `said` holds back the rest until a connection
    // succeeds.
    auto unreachable = [&](const std::string &why) {
        if (said)
            return;
        said = true;
        unreachable_since = std::chrono::steady_clock::now();
        if (log_)
            log_("redis at " + address_.Shown() + " is unreachable: " + LogText(why));
    };
    while (!stopped_) {
        tcp::resolver resolver(executor_);
        auto [rec, results] = co_await resolver.async_resolve(address_.host, std::to_string(address_.port),
                                                             kAsTuple);
        boost::system::error_code ec = rec;
        if (!ec) {
            socket_ = tcp::socket(executor_);
            auto [cec, endpoint] = co_await asio::async_connect(socket_, results, kAsTuple);
            ec = cec;
        }
        // Stop may have come during the resolve or the connect, so this is checked before the link
        // is declared up.
        if (stopped_)
            break;
        if (ec) {
            unreachable("cannot connect: " + ec.message());
        } else {
            socket_.set_option(tcp::no_delay(true), ec);
            socket_.set_option(asio::socket_base::keep_alive(true), ec);
            // Both are set before the first Command, which refuses while up_ is false, and whose
            // write remembers the generation.
            up_ = true;
            generation_++;
            // Before anything else on this connection (replies come in order;
            // a subscriber's goes to its handler, which passes over it).
            if (!address_.password.empty())
                Command({"AUTH", address_.password}, [this](std::optional<RedisReply> r) {
                    if (r && r->IsError() && log_)
                        log_("redis at " + address_.Shown() + " refused the password: " + LogText(r->str));
                });
            if (said && log_) {
                auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - unreachable_since).count();
                char text[32];
                std::snprintf(text, sizeof text, "%.1f", seconds);
                log_("redis at " + address_.Shown() + " is reachable again after " + text + " s");
            }
            said = false;
            pause = kFirstPause;
            // Runs before reading starts. Commands sent from here queue behind AUTH, and their
            // replies wait in the socket.
            if (on_up_)
                on_up_();
            std::string why = co_await ReadReplies();
            // Comes before the check for a stop, so that callers still waiting get their answer of
            // nothing then too.
            Lost();
            if (stopped_)
                break;
            unreachable("lost the connection: " + why);
        }
        // Nothing suspends between the last check of stopped_ and this wait, so a later Stop finds
        // the timer pending and its cancel ends the pause at once. The pause doubles after each
        // failure up to kLongestPause, and a successful connection resets it.
        wake_.expires_after(pause);
        co_await wake_.async_wait(kAsTuple);
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace bwl
