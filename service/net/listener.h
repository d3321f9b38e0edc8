// Opening a listening socket, shared by the OSCAR and web listeners.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace bwl {

// Opens, binds (with address reuse, so a restart finds its ports free at once)
// and listens; the first failure's code, or none.
inline boost::system::error_code OpenListener(boost::asio::ip::tcp::acceptor &acceptor,
                                              const boost::asio::ip::tcp::endpoint &endpoint) {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace bwl
