#include "metrics/metrics_listener.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <stdexcept>

#include "base/as_tuple.h"
#include "net/accept_loop.h"
#include "net/admission.h"
#include "net/listener.h"
#include "base/spawn.h"

namespace bwl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A scraper is one program on a short interval that sends its request at
// once: a few connections per address, a short wait for the request, and
// room enough that connections from one address that send nothing never
// keep another's scrape out. Places of its own: a full service still answers.
constexpr Admission::Limits kLimits{.pending_per_address = 1, .web_per_address = 4, .total = 256};
constexpr auto kRequestTimeout = 3s;
constexpr auto kWriteTimeout = 10s;

}  // namespace

struct MetricsListener::State {
    State(asio::io_context &io, Render render, Logger log)
        : acceptor(io), render(std::move(render)), log(std::move(log)),
          admission(kLimits, [log = this->log](std::string_view line) { log("metrics: " + std::string(line)); }) {}
    tcp::acceptor acceptor;
    Render render;
    Logger log;
    Admission admission;
};

namespace {

using State = MetricsListener::State;

awaitable<void> Answer(std::shared_ptr<State> st, tcp::socket socket, Admission::Ticket ticket) {
    (void)ticket;  // holds this connection's place until it ends
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    stream.expires_after(kRequestTimeout);
    auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, kAsTuple);
    (void)bytes;
    if (ec)
        co_return;
    const auto &req = parser.get();
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path != "/metrics") {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "only /metrics here\n";
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
        res.result(http::status::method_not_allowed);
        res.set(http::field::allow, "GET, HEAD");
    } else {
        res.result(http::status::ok);
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        res.body() = st->render();
    }
    res.prepare_payload();
    if (req.method() == http::verb::head)
        res.body().clear();
    stream.expires_after(kWriteTimeout);
    co_await http::async_write(stream, res, kAsTuple);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> Accept(std::shared_ptr<State> st) {
    // The handler borrows `st`, which this frame holds while the loop runs
    // (see the control channel's Accept: no by-value capture in a temporary
    // handed into a co_await).
    AcceptedConnection take = [&st](tcp::socket socket, Admission::Ticket ticket) {
        Spawn(st->acceptor.get_executor(), Answer(st, std::move(socket), std::move(ticket)), st->log,
              "metrics: a scrape");
    };
    co_await AcceptLoop(st->acceptor, st->admission, Admission::Kind::web, take);
}

}  // namespace

MetricsListener::MetricsListener(asio::io_context &io, const tcp::endpoint &endpoint, Render render, Logger log)
    : state_(std::make_shared<State>(io, std::move(render), std::move(log))) {
    Listen(state_->acceptor, endpoint, "metrics");
    Spawn(io, Accept(state_), state_->log, "metrics: the listener");
}

MetricsListener::~MetricsListener() {
    Close();
}

void MetricsListener::Close() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
}

std::uint16_t MetricsListener::Port() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec).port();
}

}  // namespace bwl
