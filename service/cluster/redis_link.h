// One connection to Redis on the network thread: hiredis formats the commands
// and parses the replies (its reader is a pure parser over the bytes given to
// it), Asio does the I/O. Commands are pipelined and answered in order.
//
// The link keeps itself connected: a lost or refused connection fails the
// commands under way and those that come meanwhile at once (the callers keep
// or refuse what they were doing), and a new connection is tried with a
// growing pause. A server that stops answering (a frozen process, a half-open
// connection) is given up after a few seconds like a lost one.
#pragma once

#include "base/log_text.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bwl {

struct RedisReply {
    enum class Type { nil, string, status, error, integer, array };
    Type type = Type::nil;
    std::string str;  // string, status and error
    long long integer = 0;
    std::vector<RedisReply> elements;

    bool IsError() const { return type == Type::error; }
};

// redis://[:PASSWORD@]HOST[:PORT]
struct RedisAddress {
    std::string host;
    std::uint16_t port = 6379;
    std::string password;

    static std::optional<RedisAddress> Parse(std::string_view url);
    // For the log: never the password.
    std::string Shown() const;
};

struct RedisUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns a command into the bytes Redis reads (hiredis's formatter).
std::string FormatRedisCommand(const std::vector<std::string> &args);

// The reply that `send` hands to the callback it is given, awaited: throws
// RedisUnavailable when there is none (the link was down or went down) and
// std::runtime_error for an error reply.
boost::asio::awaitable<RedisReply> AwaitReply(
    std::function<void(std::function<void(std::optional<RedisReply>)>)> send);

class RedisLink : public std::enable_shared_from_this<RedisLink> {
public:
    // The reply, or nothing when the link is down or went down meanwhile.
    using Done = std::function<void(std::optional<RedisReply>)>;

    // `log` (may be empty) hears when Redis becomes unreachable and reachable
    // again, once each time.
    RedisLink(boost::asio::any_io_executor executor, RedisAddress address, Logger log);
    ~RedisLink();

    // `up` runs each time the link is connected (and authenticated), `down`
    // each time it is lost. With `push` set the link is a subscriber's: every
    // reply goes there, and commands are only its subscriptions.
    void Start(std::function<void()> up, std::function<void()> down,
               std::function<void(const RedisReply &)> push = {});
    void Stop();
    bool Up() const { return up_; }
    // Over every connection so far, for the metrics.
    std::uint64_t BytesRead() const { return bytes_read_; }

    // `done` runs later, never inside the call.
    void Command(std::vector<std::string> args, Done done = {});
    // Throws RedisUnavailable when the link is down or goes down meanwhile,
    // and std::runtime_error for an error reply.
    boost::asio::awaitable<RedisReply> Call(std::vector<std::string> args);

    static constexpr std::chrono::milliseconds kFirstPause{250};
    static constexpr std::chrono::milliseconds kLongestPause{4000};
    // A command unanswered for this long means the server is gone.
    static constexpr std::chrono::milliseconds kAnswerTime{5000};

private:
    boost::asio::awaitable<void> Run();
    boost::asio::awaitable<std::string> ReadReplies();  // why it ended
    boost::asio::awaitable<void> Watch(std::uint64_t generation,
                                       std::shared_ptr<std::chrono::steady_clock::time_point> last_heard);
    void Flush();
    void Lost();

    boost::asio::any_io_executor executor_;
    RedisAddress address_;
    Logger log_;
    std::function<void()> on_up_, on_down_;
    std::function<void(const RedisReply &)> on_push_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer wake_;  // the pause between tries, and the watchdog
    bool up_ = false, stopped_ = false, writing_ = false;
    struct Waiting {
        Done done;
        std::chrono::steady_clock::time_point sent;
    };
    std::deque<Waiting> waiting_;
    std::string out_, in_flight_;
    std::uint64_t generation_ = 0;  // tells a connection's handlers from a later one's
    std::uint64_t bytes_read_ = 0;
};

}  // namespace bwl
