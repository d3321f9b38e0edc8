// bwl-relay: the load generator's baseline. A bare relay of the same frames
// on one port: it answers a login frame with an authorization reply that
// points back to itself and carries the name as the cookie, takes any name and
// password, keeps nothing on disk, hashes and throttles nothing, turns each
// instant message into the incoming form for its recipient and reports buddies
// that are online; a name's buddy list outlives its session, as the service's
// stored list does, so that a member who signs on again is watched and
// watches as before. It runs on the service's own transport (FlapConnection and
// the accept loop), so what it costs per message is what the network code
// alone costs; the service's figures are read against it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/names.h"
#include "net/accept_loop.h"
#include "net/listener.h"
#include "oscar/flap_connection.h"
#include "base/spawn.h"
#include "session/wire.h"

namespace bwl::load {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr unsigned kErrorRecipientOffline = 0x0004;
constexpr unsigned kErrorInvalid = 0x000E;
constexpr unsigned kErrorBadCredentials = 0x0005;
using Conn = std::shared_ptr<FlapConnection>;

// The payload is copied into the frame's own vector, so callers may pass stack buffers that go
// away once this returns.
bool Send(const Conn &conn, unsigned channel, const std::uint8_t *payload, int len) {
    return conn->Send(OutFrame{static_cast<std::uint8_t>(channel), std::vector<std::uint8_t>(payload, payload + len), {}});
}

// A negative length from BuildSnac means nothing is sent and the result is false.
bool SendSnac(const Conn &conn, unsigned family, unsigned subtype, std::uint32_t request_id, const std::uint8_t *data,
              int data_len) {
    std::uint8_t snac[SNAC_MAX_SIZE];
    int n = BuildSnac(family, subtype, request_id, data, data_len, snac);
    return n >= 0 && Send(conn, CHANNEL_SNAC, snac, n);
}

struct Session {
    Conn link;
    std::string name;     // as signed on
    std::string normal;
    bool online = false;  // client ready seen
};

class Relay {
public:
    explicit Relay(std::string advertise) : advertise_(std::move(advertise)) {}

    asio::awaitable<void> Serve(tcp::socket socket, Admission::Ticket ticket) {
        auto link = std::make_shared<FlapConnection>(std::move(socket), FlapLimits{});
        link->Start();
        auto f = co_await link->Read();
        // The first four payload bytes are skipped before the TLVs, so a shorter frame would give
        // a negative chain length. Exactly four bytes leave an empty chain, which ends in the last
        // branch below.
        if (!f || f->channel != CHANNEL_SIGNON || f->size < 4) {
            link->Close(EndReason::malformed_frame);
            co_return;
        }
        const std::uint8_t *chain = f->payload + 4;
        int chain_len = static_cast<int>(f->size) - 4;
        int len = 0;
        // The cookie is looked for first: a frame that carries both TLVs opens a session and is
        // not sent through authorization again.
        if (const std::uint8_t *cookie = TlvFind(chain, chain_len, 0x0006, &len)) {
            std::string name(reinterpret_cast<const char *>(cookie), len);
            ticket.SignedOn();
            co_await Bos(link, name);
        } else if (const std::uint8_t *name = TlvFind(chain, chain_len, 0x0001, &len)) {
            Authorize(link, std::string_view(reinterpret_cast<const char *>(name), len));
        } else {
            link->Close(EndReason::malformed_frame);
        }
        co_await link->Closed();
    }

private:
    // The reply carries the name as the cookie: nothing here is secret.
    void Authorize(const Conn &link, std::string_view name) {
        std::uint8_t reply[256];
        int used = 0;
        if (name.empty() || name.size() >= SCREEN_NAME_SIZE) {
            std::uint8_t code[2];
            PutU16BE(code, kErrorBadCredentials);
            used = TlvPut(reply, used, 0x0001, nullptr, 0);
            used = TlvPut(reply, used, 0x0008, code, 2);
        } else {
            used = TlvPut(reply, used, 0x0001, name.data(), static_cast<int>(name.size()));
            used = TlvPut(reply, used, 0x0005, advertise_.data(), static_cast<int>(advertise_.size()));
            used = TlvPut(reply, used, 0x0006, name.data(), static_cast<int>(name.size()));
        }
        link->End(EndReason::answered, std::vector<std::uint8_t>(reply, reply + used));
    }

    asio::awaitable<void> Bos(Conn link, std::string name) {
        if (name.empty() || name.size() >= SCREEN_NAME_SIZE) {
            link->End(EndReason::refused);
            co_return;
        }
        Session self{link, name, NormalName(name), false};
        if (auto it = by_name_.find(self.normal); it != by_name_.end()) {
            Session *old = it->second;
            old->link->End(EndReason::newer_sign_on);
            Leave(*old);
        }
        by_name_[self.normal] = &self;
        // A newer sign-on of the same name ends this one.
        while (link->IsOpen() && Current(self)) {
            auto f = co_await link->Read();
            if (!f)
                break;
            if (f->channel == CHANNEL_CLOSE) {
                link->Close(EndReason::closed_by_client);
                break;
            }
            if (f->channel == CHANNEL_SNAC && f->size >= SNAC_HEADER_SIZE)
                Dispatch(self, f->payload, static_cast<int>(f->size));
        }
        co_await link->Closed();
        Leave(self);
    }

    void Dispatch(Session &s, const std::uint8_t *snac, int len) {
        unsigned family = GetU16BE(snac);
        unsigned subtype = GetU16BE(snac + 2);
        // The id is put together from two big-endian halves: 0x0001 and 0x0002 give 0x00010002.
        // The two bytes before it are not used.
        std::uint32_t request_id = (std::uint32_t{GetU16BE(snac + 6)} << 16) | GetU16BE(snac + 8);
        const std::uint8_t *data = snac + SNAC_HEADER_SIZE;
        int d = len - SNAC_HEADER_SIZE;
        // Pairs not listed here are dropped without an error reply.
        if (family == 0x0001 && subtype == 0x0002)
            Ready(s);
        else if (family == 0x0003 && subtype == 0x0004)
            AddBuddy(s, data, d, request_id);
        else if (family == 0x0004 && subtype == 0x0006)
            Message(s, data, d, request_id);
        else if (family == 0x0013 && subtype == 0x0004)
            SendSnac(s.link, 0x0013, 0x0006, request_id, nullptr, 0);
    }

    // Subtype 0x0001 in the family of the request, with its request id, so the client can match
    // the error to what it sent.
    void Error(Session &s, unsigned family, std::uint32_t request_id, unsigned code) {
        std::uint8_t data[2];
        PutU16BE(data, code);
        SendSnac(s.link, family, 0x0001, request_id, data, 2);
    }

    // Buddy arrived or departed: the name, a warning level and no information TLVs.
    void Notify(Session &to, const Session &who, bool arrived) {
        // The zero fill supplies the four bytes after the name. "bob" goes out as 8 bytes: 03 62
        // 6F 62 00 00 00 00.
        std::uint8_t data[1 + SCREEN_NAME_SIZE + 4] = {};
        data[0] = static_cast<std::uint8_t>(who.name.size());
        std::memcpy(data + 1, who.name.data(), who.name.size());
        // Not reading: the connection ends itself and its loop ends the session.
        SendSnac(to.link, 0x0003, arrived ? 0x000B : 0x000C, 0, data, static_cast<int>(who.name.size()) + 5);
    }

    // Compares the pointer and not just the name, because a newer session may hold the same name.
    bool Current(const Session &s) const {
        auto it = by_name_.find(s.normal);
        return it != by_name_.end() && it->second == &s;
    }

    // A session that has signed on but not yet sent client ready counts as absent. The pointer
    // leads into another coroutine's frame, so use it before any suspension and don't keep it.
    Session *Online(const std::string &normal) {
        auto it = by_name_.find(normal);
        return it != by_name_.end() && it->second->online ? it->second : nullptr;
    }

    void Ready(Session &s) {
        if (s.online)
            return;
        s.online = true;
        for (const std::string &b : lists_[s.normal])
            if (Session *buddy = Online(b))
                Notify(s, *buddy, true);
        if (auto it = watchers_.find(s.normal); it != watchers_.end())
            for (const std::string &owner : it->second)
                if (Session *w = Online(owner); w && w != &s)
                    Notify(*w, s, true);
    }

    void AddBuddy(Session &s, const std::uint8_t *data, int d, std::uint32_t request_id) {
        if (d < 1 || data[0] == 0 || data[0] >= SCREEN_NAME_SIZE || data[0] + 1 > d) {
            Error(s, 0x0003, request_id, kErrorInvalid);
            return;
        }
        std::string buddy = NormalName(std::string_view(reinterpret_cast<const char *>(data + 1), data[0]));
        lists_[s.normal].insert(buddy);
        watchers_[buddy].insert(s.normal);
        if (Session *b = Online(buddy); b && s.online)
            Notify(s, *b, true);
    }

    // 0x0004/0x0006 in, 0x0004/0x0007 out: the same cookie and channel, the
    // sender instead of the recipient, a warning level and a TLV count of
    // zero, then the message TLV as it came.
    void Message(Session &s, const std::uint8_t *data, int d, std::uint32_t request_id) {
        if (d < 11 || data[10] == 0 || data[10] >= SCREEN_NAME_SIZE || 11 + data[10] > d) {
            Error(s, 0x0004, request_id, kErrorInvalid);
            return;
        }
        int name_len = data[10];
        int msg_len = 0;
        const std::uint8_t *msg = TlvFind(data + 11 + name_len, d - 11 - name_len, 0x0002, &msg_len);
        Session *to = Online(NormalName(std::string_view(reinterpret_cast<const char *>(data + 11), name_len)));
        if (msg == nullptr) {
            Error(s, 0x0004, request_id, kErrorInvalid);
            return;
        }
        if (to == nullptr || !s.online) {
            Error(s, 0x0004, request_id, kErrorRecipientOffline);
            return;
        }
        std::uint8_t out[SNAC_MAX_SIZE];
        int used = 15 + static_cast<int>(s.name.size());
        if (used + 4 + msg_len + SNAC_HEADER_SIZE > SNAC_MAX_SIZE) {
            Error(s, 0x0004, request_id, kErrorInvalid);
            return;
        }
        std::memcpy(out, data, 10);
        out[10] = static_cast<std::uint8_t>(s.name.size());
        std::memcpy(out + 11, s.name.data(), s.name.size());
        PutU16BE(out + used - 4, 0);
        PutU16BE(out + used - 2, 0);
        used = TlvPut(out, used, 0x0002, msg, msg_len);
        SendSnac(to->link, 0x0004, 0x0007, 0, out, used);  // not reading: it ends itself
    }

    void Leave(Session &s) {
        if (!Current(s))
            return;
        by_name_.erase(s.normal);
        if (s.online)
            if (auto w = watchers_.find(s.normal); w != watchers_.end())
                for (const std::string &owner : w->second)
                    if (Session *o = Online(owner))
                        Notify(*o, s, false);
        s.online = false;
    }

    std::string advertise_;
    std::map<std::string, Session *, std::less<>> by_name_;        // normal name -> session
    std::map<std::string, std::set<std::string>, std::less<>> watchers_;  // buddy -> owners
    std::map<std::string, std::set<std::string>, std::less<>> lists_;     // owner -> buddies
};

}  // namespace
}  // namespace bwl::load

int main(int argc, char **argv) {
    using namespace bwl::load;
    CLI::App app{"Baseline relay of sign-on, buddy and message frames for bwl-load"};
    std::string listen = "127.0.0.1";
    unsigned port = 0;
    app.add_option("--port", port, "Port for both sign-on steps (0: any free port)")->required();
    app.add_option("--listen", listen, "IPv4 address to listen on, also named in the authorization reply");
    CLI11_PARSE(app, argc, argv);
    if (port > 65535) {
        std::cerr << "bwl-relay: port " << port << " is out of range\n";
        return 1;
    }

    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::make_address_v4(listen, ec), static_cast<unsigned short>(port));
    if (!ec)
        ec = bwl::OpenListener(acceptor, at);
    if (ec) {
        std::cerr << "bwl-relay: " << bwl::ListenFailure("sign-on and BOS", listen + ":" + std::to_string(port), ec).what()
                  << "\n";
        return 1;
    }
    unsigned short bound = acceptor.local_endpoint().port();
    Relay relay(listen + ":" + std::to_string(bound));
    // The caps sized for a load test: every client from one address.
    bwl::Admission admission(bwl::Admission::Limits{1000000, 1000000, 1000000}, nullptr);
    auto log = [](std::string_view line) { std::cerr << "bwl-relay: " << line << "\n"; };
    bwl::Spawn(io,
               bwl::AcceptLoop(acceptor, admission, bwl::Admission::Kind::oscar,
                               [&io, &relay, log](tcp::socket socket, bwl::Admission::Ticket ticket) {
                                   bwl::Spawn(io, relay.Serve(std::move(socket), std::move(ticket)), log, "a connection");
                               }),
               log, "the listener");
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code &, int) { io.stop(); });

    std::printf("bwl-relay listening on %s:%u\n", listen.c_str(), bound);
    std::fflush(stdout);
    io.run();
    return 0;
}
