// /metrics over plain HTTP for a Prometheus server (serve --metrics
// ADDR:PORT), on the network thread. Meant for loopback or a private
// network: it answers GET /metrics and nothing else, one request per
// connection. Its connections go through the one accept loop and an
// Admission of their own: a few per address, a short wait for the request.
#pragma once

#include "base/log_text.h"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bwl {

class MetricsListener {
public:
    using Render = std::function<std::string()>;

    // Binds and starts serving; throws std::runtime_error when it cannot bind.
    MetricsListener(boost::asio::io_context &io, const boost::asio::ip::tcp::endpoint &endpoint, Render render,
                    Logger log);
    ~MetricsListener();
    MetricsListener(const MetricsListener &) = delete;
    MetricsListener &operator=(const MetricsListener &) = delete;

    void Close();
    std::uint16_t Port() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace bwl
