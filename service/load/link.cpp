/*
 * Received bytes sit in in_ between in_start_ and in_end_; ReadFrame releases the previous frame,
 * lets Fill top the range up and hands out a pointer into it. Outgoing frames collect in pending_
 * while writing_ belongs to the write under way, and StartWrite swaps the two until nothing is
 * left. The write callbacks hold shared_from_this, so a Link must be owned by a shared_ptr.
 * Nothing locks, so calls on one link must not overlap across threads.
 */
#include "link.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <string>

#include "session/wire.h"

namespace bwl::load {

namespace {
// Room for the largest frame and for several small ones per read.
constexpr std::size_t kInCapacity = 64 * 1024;
static_assert(kInCapacity >= FLAP_HEADER_SIZE + RECV_CAPACITY);
}  // namespace

Link::Link(tcp::socket socket, std::size_t max_pending)
    : socket_(std::move(socket)), max_pending_(max_pending), in_(kInCapacity) {}

asio::awaitable<void> Link::Fill(std::size_t wanted) {
    // Bytes move only when the wanted range would pass the end: with in_start_ 65000, in_end_
    // 65100 and wanted 1000, 66000 exceeds 65536, so the 100 unread bytes go to the front.
    if (in_start_ + wanted > in_.size()) {
        std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
        in_end_ -= in_start_;
        in_start_ = 0;
    }
    while (in_end_ - in_start_ < wanted) {
        std::size_t n = co_await socket_.async_read_some(
            asio::buffer(in_.data() + in_end_, in_.size() - in_end_), asio::use_awaitable);
        in_end_ += n;
    }
}

asio::awaitable<FrameRef> Link::ReadFrame() {
    in_start_ += consumed_;
    consumed_ = 0;
    if (in_start_ == in_end_)
        in_start_ = in_end_ = 0;

    if (in_end_ - in_start_ < FLAP_HEADER_SIZE)
        co_await Fill(FLAP_HEADER_SIZE);
    std::uint8_t channel = 0;
    int len = FlapParseHeader(in_.data() + in_start_, &channel);
    if (len < 0)
        throw FrameError("a frame without the start byte 0x2A");
    if (len > RECV_CAPACITY)
        throw FrameError("a frame of " + std::to_string(len) + " bytes, over " +
                         std::to_string(RECV_CAPACITY));
    std::size_t whole = FLAP_HEADER_SIZE + static_cast<std::size_t>(len);
    if (in_end_ - in_start_ < whole)
        co_await Fill(whole);
    consumed_ = whole;
    // The pointer is taken after Fill, which may have moved the frame.
    co_return FrameRef{channel, in_.data() + in_start_ + FLAP_HEADER_SIZE, len};
}

bool Link::Send(unsigned channel, const std::uint8_t *payload, int len) {
    if (closed_ || close_when_sent_ || len < 0 || len > RECV_CAPACITY)
        return false;
    std::size_t old_size = pending_.size();
    // The bound counts headers but not writing_. Refusing before the increment leaves no gap in
    // the sequence numbers, which wrap from 65535 to 0.
    if (old_size + FLAP_HEADER_SIZE + len > max_pending_)
        return false;
    sequence = static_cast<std::uint16_t>(sequence + 1);
    pending_.resize(old_size + FLAP_HEADER_SIZE + len);
    FlapBuildHeader(pending_.data() + old_size, channel, sequence, static_cast<unsigned>(len));
    if (len > 0)
        std::memcpy(pending_.data() + old_size + FLAP_HEADER_SIZE, payload, len);
    if (!write_running_) {
        // The first write waits for the end of the current handler, so that
        // frames queued meanwhile go out with it.
        write_running_ = true;
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->StartWrite(); });
    }
    return true;
}

bool Link::SendSnac(unsigned family, unsigned subtype, std::uint32_t request_id,
                    const std::uint8_t *data, int data_len) {
    std::uint8_t snac[SNAC_MAX_SIZE];
    int n = BuildSnac(family, subtype, request_id, data, data_len, snac);
    return n >= 0 && Send(CHANNEL_SNAC, snac, n);
}

void Link::StartWrite() {
    if (pending_.empty() || closed_) {
        write_running_ = false;
        if (close_when_sent_)
            Close();
        return;
    }
    writing_.clear();
    // Send may reallocate pending_ during the write, so the bytes being written need a vector of
    // their own.
    std::swap(writing_, pending_);
    asio::async_write(socket_, asio::buffer(writing_),
                      [self = shared_from_this()](const boost::system::error_code &ec, std::size_t) {
                          // Close empties the queue, so the StartWrite that follows only clears
                          // write_running_.
                          if (ec)
                              self->Close();
                          self->StartWrite();
                      });
}

void Link::CloseWhenSent() {
    close_when_sent_ = true;
    if (!write_running_)
        Close();
}

void Link::Close() {
    if (closed_)
        return;
    closed_ = true;
    // writing_ stays untouched, because an unfinished write may still refer to it.
    pending_.clear();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace bwl::load
