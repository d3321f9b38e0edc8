// The one accept loop of every listener (OSCAR sign-on and BOS, HTTP, HTTPS,
// the baseline relay): each new connection asks Admission for a place first,
// and an accept error (out of descriptors, above all) pauses the loop instead
// of letting it spin on a listener that stays readable.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>

#include "net/admission.h"

namespace bwl {

using AcceptedConnection = std::function<void(boost::asio::ip::tcp::socket, Admission::Ticket)>;

// Runs until the acceptor is closed.
inline boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor &acceptor, Admission &admission,
                                               Admission::Kind kind, AcceptedConnection serve) {
    namespace asio = boost::asio;
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer pause(acceptor.get_executor());
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec) {
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(tuple);
            continue;
        }
        boost::system::error_code aec;
        auto remote = socket.remote_endpoint(aec);
        if (aec)
            continue;  // gone already
        std::optional<Admission::Ticket> ticket = admission.Admit(kind, remote.address().to_string());
        if (!ticket) {
            // Closed at once, without a word: a refusal costs no more than that.
            socket.close(aec);
            continue;
        }
        serve(std::move(socket), std::move(*ticket));
    }
}

}  // namespace bwl
