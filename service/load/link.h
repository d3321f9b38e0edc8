// One FLAP connection on the io_context, shared by the load generator and its
// baseline relay. Frames are read through a buffer, one at a time, and their
// lengths are checked with the client's wire code before anything is read into
// place; frames are sent through one queue, so that writes never interleave and
// everything queued while a write is under way goes out in the next one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace bwl::load {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A frame that cannot be read: a bad start byte or a payload over 8192 bytes.
// The connection is of no further use.
struct FrameError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One frame as read; the payload lives in the link's buffer until the next read.
struct FrameRef {
    unsigned channel = 0;
    const std::uint8_t *payload = nullptr;
    int len = 0;
};

class Link : public std::enable_shared_from_this<Link> {
public:
    // max_pending bounds the bytes queued and not yet written.
    explicit Link(tcp::socket socket, std::size_t max_pending = 1 << 20);

    tcp::socket &Socket() { return socket_; }

    // The next frame. Throws FrameError for a frame that cannot be read, and
    // boost::system::system_error when the connection fails or ends.
    asio::awaitable<FrameRef> ReadFrame();

    // Queues one frame with the next sequence number. False, with nothing
    // queued, when the link is closed, the payload is over 8192 bytes or the
    // queue would grow past its bound.
    bool Send(unsigned channel, const std::uint8_t *payload, int len);
    // One SNAC on channel 2, built with the client's SNAC code (so at most
    // 2048 bytes); false when it does not fit or Send refuses it.
    bool SendSnac(unsigned family, unsigned subtype, std::uint32_t request_id,
                  const std::uint8_t *data, int data_len);

    // Closes once everything queued has been written.
    void CloseWhenSent();
    void Close();
    bool IsOpen() const { return !closed_; }

    // The frame counter: the number of the last frame sent. The load generator
    // carries it from a client's first connection to its second.
    std::uint16_t sequence = 0;

private:
    asio::awaitable<void> Fill(std::size_t wanted);
    // Writes everything queued, then whatever was queued meanwhile, until the
    // queue is empty.
    void StartWrite();

    tcp::socket socket_;
    std::size_t max_pending_;
    std::vector<std::uint8_t> in_;
    std::size_t in_start_ = 0;    // first unread byte
    std::size_t in_end_ = 0;      // end of the bytes received
    std::size_t consumed_ = 0;    // size of the frame handed out last
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint8_t> writing_;
    bool write_running_ = false;
    bool close_when_sent_ = false;
    bool closed_ = false;
};

}  // namespace bwl::load
