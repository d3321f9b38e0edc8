// The FLAP transport on a real loopback connection, under the sanitizers:
// what a connection that ends hands back to be kept as mail is exactly what
// its client's TCP never acknowledged. The fault this guards against: a
// batch still being written when the connection ends, part of which the
// client already has.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oscar/flap_connection.h"

namespace bwl {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A client that connects with a small receive buffer, reads nothing until
// told to, then reads every frame the server's TCP got to it.
class SlowClient {
public:
    explicit SlowClient(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int size = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            throw std::runtime_error("cannot connect");
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~SlowClient() { close(fd_); }
    SlowClient(const SlowClient &) = delete;
    SlowClient &operator=(const SlowClient &) = delete;

    // The payloads of the whole channel-2 frames received before the end
    // (the data that came before a reset is still read).
    std::vector<std::string> ReadAll() {
        std::string bytes;
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        std::vector<std::string> payloads;
        std::size_t at = 0;
        while (bytes.size() - at >= 6) {
            auto length = static_cast<std::size_t>((static_cast<unsigned char>(bytes[at + 4]) << 8) |
                                                   static_cast<unsigned char>(bytes[at + 5]));
            if (bytes.size() - at - 6 < length)
                break;  // a frame cut short is not delivered
            if (bytes[at + 1] == 2)
                payloads.push_back(bytes.substr(at + 6, length));
            at += 6 + length;
        }
        return payloads;
    }

private:
    int fd_ = -1;
};

struct BatchCase {
    std::size_t message_bytes;
    int messages;
};

class ClosedMidBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ClosedMidBatch, EachMessageIsReadOrKeptExactlyOnce) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    SlowClient client(acceptor.local_endpoint().port());
    tcp::socket accepted = acceptor.accept();
    int fd = accepted.native_handle();
    FlapLimits limits;
    limits.queue_frames = 100000;
    limits.queue_bytes = 64 << 20;
    auto conn = std::make_shared<FlapConnection>(std::move(accepted), limits);
    // A small send buffer as well, so that a batch of the writer stays in
    // flight while the client already holds its first frames.
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    conn->Start();

    const BatchCase c = GetParam();
    for (int i = 0; i < c.messages; i++) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "m%05d ", i);
        std::string text = tag + std::string(c.message_bytes, 'x');
        ASSERT_TRUE(conn->Send(OutFrame{2, std::vector<std::uint8_t>(text.begin(), text.end()), OutFrame::Im{"Alice", text}}));
    }
    // The writer takes its first batch and blocks; the client's TCP
    // acknowledges what its buffers hold.
    io.run_for(300ms);
    conn->Close(EndReason::not_reading);
    io.run_for(50ms);
    std::vector<OutFrame::Im> kept = conn->TakeUndelivered();
    std::vector<std::string> read = client.ReadAll();

    std::map<std::string, int> times;
    for (const std::string &payload : read)
        times[payload]++;
    for (const OutFrame::Im &im : kept)
        times[im.text]++;
    ASSERT_FALSE(read.empty()) << "the client held none of the messages: the case shows nothing";
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(times.size(), static_cast<std::size_t>(c.messages)) << "a message neither read nor kept";
    int twice = 0;
    for (const auto &[text, n] : times)
        twice += n > 1;
    EXPECT_EQ(twice, 0) << read.size() << " read, " << kept.size() << " kept";
}

INSTANTIATE_TEST_SUITE_P(FlapConnection, ClosedMidBatch,
                         ::testing::Values(BatchCase{300, 600}, BatchCase{1000, 300}, BatchCase{4000, 100}));

}  // namespace
}  // namespace bwl
