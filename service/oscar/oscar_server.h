// The authorization server and the BOS server on the network thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/cookies.h"
#include "oscar/flap_connection.h"
#include "core/services.h"

namespace bwl {

struct OscarOptions {
    boost::asio::ip::address listen = boost::asio::ip::make_address("127.0.0.1");
    std::uint16_t auth_port = 5190;
    std::uint16_t bos_port = 5191;
    // The BOS host handed to clients; empty: the address on which each client
    // reached the authorization server.
    std::string advertise;
    FlapLimits flap;
    // The page named to a client whose sign-on failed.
    std::string signin_url;
};

class OscarServer {
public:
    // Binds both ports; throws std::runtime_error naming the one that fails.
    OscarServer(Services &services, OscarOptions options);
    ~OscarServer();
    OscarServer(const OscarServer &) = delete;
    OscarServer &operator=(const OscarServer &) = delete;

    // Stops accepting and ends every session with a channel-4 frame.
    void Shutdown();
    // The member's sign-on cookies not yet redeemed are no longer good.
    void RevokeCookies(std::string_view name);
    // Connections still open (shutdown waits for them to flush).
    std::size_t OpenConnections() const;
    // BOS sessions that redeemed their cookie and have not ended, those still
    // reading their buddy list among them.
    std::size_t Sessions() const;
    // The ports bound (the options may ask for any free one with 0).
    std::uint16_t AuthPort() const;
    std::uint16_t BosPort() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace bwl
