// One client's FLAP connection: frames read through a buffer that holds the
// largest frame, a bounded queue of frames to send written in batches, keep-
// alives out and an idle watch in, and one way to end with a reason. Used by
// the sign-on and BOS servers and by the load generator's baseline relay, so
// that what the relay measures is the service's own transport.
//
// A frame counts as delivered once the peer's TCP has acknowledged it. When
// the connection ends, the instant messages it had queued or written without
// acknowledgement are handed back (TakeUndelivered) to be kept as mail; those
// the peer acknowledged are not.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/oscar_frames.h"
#include "wire/out_frame.h"
#include "net/queue_budget.h"

namespace bwl {

// What the FLAP connections add up, read by the metrics.
struct FlapCounters {
    std::uint64_t bytes_in = 0, bytes_out = 0;
    std::uint64_t not_reading = 0;  // ended as not reading
    std::uint64_t malformed = 0;    // ended for a frame that is no FLAP frame
};

struct FlapLimits {
    std::chrono::milliseconds keepalive{std::chrono::seconds(60)};
    // A signed-on client answers every keep-alive: silence for this many
    // intervals means its network is gone. 0: never idle.
    int idle_keepalives = 3;
    // A client that lets this much pile up has stopped reading.
    std::size_t queue_frames = 4096;
    std::size_t queue_bytes = 2 << 20;
    // Where to count, when somewhere; shared by every connection.
    FlapCounters *counters = nullptr;
    // What the queues of all connections may hold together, when bounded.
    QueueBudget *budget = nullptr;
};

class FlapConnection final : public std::enable_shared_from_this<FlapConnection>, private QueueBudget::Member {
public:
    using Clock = std::chrono::steady_clock;

    FlapConnection(boost::asio::ip::tcp::socket socket, FlapLimits limits);
    ~FlapConnection();
    FlapConnection(const FlapConnection &) = delete;
    FlapConnection &operator=(const FlapConnection &) = delete;

    // Starts the writer; the greeting (FLAP version 1) goes out first.
    void Start();
    // The next frame from the client, valid until the next call; null once the
    // connection is over (Reason() says why) or ending.
    boost::asio::awaitable<std::optional<oscar::Frame>> Read();
    // Queues a frame. False when the connection is ending or over, or when the
    // queue is over its bound: the connection then ends as not reading. The
    // bound counts all the queue holds in memory: frames, the messages kept
    // beside them, and messages written but not yet acknowledged.
    bool Send(OutFrame frame);
    // Keep-alives every interval, and the idle watch (signed-on connections).
    void StartKeepAlive();
    // Closes the connection with `reason` unless it is over within `after`.
    void Deadline(std::chrono::milliseconds after, EndReason reason);
    void CancelDeadline();

    // Politely: what is queued, then a channel-4 frame (carrying `farewell`);
    // closed once the client has acknowledged them, or after a short grace.
    void End(EndReason reason, std::vector<std::uint8_t> farewell = {});
    // At once.
    void Close(EndReason reason);
    // Resumes once the connection is closed.
    boost::asio::awaitable<void> Closed();

    bool IsOpen() const { return !closed_ && !ending_; }
    bool IsClosed() const { return closed_; }
    EndReason Reason() const { return reason_; }
    const std::string &Address() const { return address_; }
    // Whether an instant message handed to this connection is still queued,
    // or written and not yet acknowledged by the client's TCP.
    bool HasUndelivered();
    // After Close: the instant messages the client never acknowledged.
    std::vector<OutFrame::Im> TakeUndelivered() { return std::move(undelivered_); }

private:
    boost::asio::awaitable<void> Writer(std::shared_ptr<FlapConnection> self);
    boost::asio::awaitable<void> KeepAlive(std::shared_ptr<FlapConnection> self);
    std::uint64_t Acknowledged();
    std::size_t Held() const override { return held_; }
    void DropForBudget() override { Close(EndReason::over_budget); }
    void Hold(std::size_t bytes);
    void Release(std::size_t bytes);

    boost::asio::ip::tcp::socket socket_;
    FlapLimits limits_;
    std::string address_;
    boost::asio::steady_timer wake_, keepalive_, deadline_, closed_signal_;
    std::vector<std::uint8_t> in_;
    std::size_t in_start_ = 0, in_end_ = 0;
    Clock::time_point last_heard_;
    std::uint16_t sequence_;
    std::deque<OutFrame> queue_;
    std::size_t held_ = 0;  // what the queue and the unacknowledged messages hold
    std::size_t queued_ims_ = 0;
    std::uint64_t written_ = 0;    // bytes of completed writes so far
    std::uint64_t in_flight_ = 0;  // bytes of the write under way, some of which may be acknowledged already
    // Messages written but maybe not yet acknowledged, with the byte count at
    // which each one's frame ends.
    std::deque<std::pair<std::uint64_t, OutFrame::Im>> unacknowledged_;
    std::vector<OutFrame::Im> undelivered_;
    EndReason reason_ = EndReason::closed_by_client;
    bool started_ = false, ending_ = false, closed_ = false;
};

}  // namespace bwl
