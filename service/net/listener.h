// Opening a listening socket, for every listener of the service and its tools
// (OSCAR, web, metrics, the control socket, the baseline relay): open, bind
// (a TCP one with address reuse, so that a restart finds its ports free at
// once), then listen. A listener that cannot be opened says so in one
// wording, "cannot listen for WHAT on WHERE: WHY", which operators and the
// tests look for.
#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace bwl {

// What a listener may do between bind and listen, before anybody can connect.
struct NothingAfterBind {
    boost::system::error_code operator()() const { return {}; }
};

// The first failure's code, or none. `after_bind` runs only once the bind has
// succeeded; its failure is the listener's.
template <typename Protocol, typename AfterBind = NothingAfterBind>
boost::system::error_code OpenListener(boost::asio::basic_socket_acceptor<Protocol> &acceptor,
                                       const typename Protocol::endpoint &endpoint, AfterBind after_bind = {}) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if constexpr (std::is_same_v<Protocol, boost::asio::ip::tcp>) {
        if (!ec)
            acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        ec = after_bind();
    if (!ec)
        acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    return ec;
}

// Where a listener is, as its failure names it: "ADDRESS:PORT", or the path.
inline std::string ListenerPlace(const boost::asio::ip::tcp::endpoint &endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}
inline std::string ListenerPlace(const boost::asio::local::stream_protocol::endpoint &endpoint) {
    return endpoint.path();
}

// The one wording of a listener that could not be opened.
inline std::runtime_error ListenFailure(std::string_view what, std::string_view where,
                                        const boost::system::error_code &ec) {
    return std::runtime_error("cannot listen for " + std::string(what) + " on " + std::string(where) + ": " +
                              ec.message());
}

// Opens the listener or throws ListenFailure naming `what` it is for.
template <typename Protocol, typename AfterBind = NothingAfterBind>
void Listen(boost::asio::basic_socket_acceptor<Protocol> &acceptor, const typename Protocol::endpoint &endpoint,
            std::string_view what, AfterBind after_bind = {}) {
    if (boost::system::error_code ec = OpenListener(acceptor, endpoint, std::move(after_bind)))
        throw ListenFailure(what, ListenerPlace(endpoint), ec);
}

}  // namespace bwl
