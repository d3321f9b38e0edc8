// The one accept loop of every listener (OSCAR sign-on and BOS, HTTP, HTTPS,
// metrics, the control socket, the baseline relay). An accept error (out of
// descriptors, above all) pauses the loop instead of letting it spin on a
// listener that stays readable; closing the acceptor ends it. TCP listeners
// ask Admission for a place for each new connection before serving it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "base/as_tuple.h"
#include "net/admission.h"

namespace bwl {

// Hands every accepted socket to `take(socket)`, which serves it, keeps it
// or lets it close. Runs until the acceptor is closed.
template <typename Protocol, typename Take>
boost::asio::awaitable<void> AcceptLoop(boost::asio::basic_socket_acceptor<Protocol> &acceptor, Take take) {
    namespace asio = boost::asio;
    asio::steady_timer pause(acceptor.get_executor());
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec) {
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(kAsTuple);
            continue;
        }
        take(std::move(socket));
    }
}

using AcceptedConnection = std::function<void(boost::asio::ip::tcp::socket, Admission::Ticket)>;

// The TCP listeners' loop: a connection Admission has no place for is closed
// at once, without a word; a refusal costs no more than that.
inline boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor &acceptor, Admission &admission,
                                               Admission::Kind kind, AcceptedConnection serve) {
    co_await AcceptLoop(acceptor, [&](boost::asio::ip::tcp::socket socket) {
        boost::system::error_code ec;
        auto remote = socket.remote_endpoint(ec);
        if (ec)
            return;  // gone already
        std::optional<Admission::Ticket> ticket = admission.Admit(kind, remote.address().to_string());
        if (!ticket) {
            socket.close(ec);
            return;
        }
        serve(std::move(socket), std::move(*ticket));
    });
}

}  // namespace bwl
