// bwl-load: signs on many clients the way the desktop client does, makes them
// buddies in pairs and has every client message its partner as fast as the
// server lets it, then prints throughput and delivery times.
//
// Each client keeps at most --window messages in flight (sent, not yet seen by
// its partner) and sends the next one as soon as one arrives. The window keeps
// the figures a measure of throughput: an open loop would only fill the
// server's outgoing queues until it disconnects the slowest readers. With the
// default of 16 and 200 clients, 3200 messages are under way at any time, and
// the delivery times are those of a server with that much work queued.
//
// A message's text carries the sender's number, a sequence number and the send
// time, so the receiver (in this process, on the same clock) can time it and
// tell duplicates and strays from deliveries. messages/s is the number of
// messages delivered divided by the sending time; messages still outstanding
// after the drain period count as lost.
//
// With --offline the clients message members who are not signed on instead:
// the accounts after the clients' lines, which this process never signs on.
// The service keeps each such message as mail, which is a write to its store,
// and answers only when it refuses one, so the clients send at a set total
// rate (--rate) without waiting for anything: an open loop, the way members
// writing to absent friends load a store. Every text is unique (sender and
// sequence number), so whoever counts the mail rows afterwards can tell lost
// and doubled messages. The tool itself sees only what was sent and what was
// refused; the rows are counted by whoever can read the store.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <CLI/CLI.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "link.h"
#include "session/wire.h"

namespace bwl::load {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    std::string host;
    unsigned port = 0;
    std::string accounts;
    int clients = 0;
    double seconds = 0;
    int window = 16;
    int text_bytes = 64;
    double drain = 2.0;
    double signon_timeout = 60.0;
    int signon_parallel = 8;
    double pair_timeout = 10.0;
    bool offline = false;
    double rate = 0;             // messages a second, all clients together
    int offline_recipients = 0;  // accounts after the clients' lines
};

struct Account {
    std::string name;
    std::string password;
};

// A sign-on step that went wrong, in words for the user.
struct SignOnError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string Normal(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != ' ')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Hex16(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
    return buf;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t Micros(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// "NAME:PASSWORD" lines; blank lines are skipped. The password may hold colons.
bool ReadAccounts(const std::string &path, std::vector<Account> &out, std::string &why) {
    std::ifstream in(path);
    if (!in) {
        why = "cannot read " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || colon > REQUEST_NAME_MAX ||
            line.size() - colon - 1 > SCREEN_NAME_SIZE - 1) {
            why = path + ":" + std::to_string(number) +
                  ": not NAME:PASSWORD with a name of 1 to 48 bytes and a password of at most 63";
            return false;
        }
        out.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    return true;
}

struct Client {
    int index = 0;
    int partner = 0;
    Account account;
    std::string normal;

    std::shared_ptr<Link> auth;
    std::shared_ptr<Link> bos;
    const char *step = "waiting to start";
    bool signon_done = false;
    bool timed_out = false;
    bool signed_on = false;
    double signon_seconds = 0;
    bool partner_online = false;
    bool gone = false;         // the BOS connection ended before the run was over
    std::string failure;

    // Messages this client sent; arrived[seq] is set when its partner got seq.
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
    int in_flight = 0;
    std::vector<std::uint8_t> arrived;

    std::uint64_t refused = 0;     // error SNACs in family 4
    std::uint64_t strays = 0;      // messages not from the partner or not ours
    std::uint64_t duplicates = 0;
    std::uint64_t keepalives = 0;
    std::uint64_t departures = 0;  // the partner reported gone

    // Offline mode: messages that could not even be queued (the connection
    // had ended or its queue was full), and whether the request sent after
    // the last message has been answered.
    std::uint64_t unsent = 0;
    bool answered = false;
};

// The request id of the request sent after the last offline message, and the
// name it goes to: one with no account, so the service answers it with an
// error, after those to every earlier message from the same connection.
constexpr std::uint32_t kLastRequest = 0x424C4F44;
constexpr const char *kNoSuchMember = "Bwl Load Nobody";

class Bench {
public:
    Bench(asio::io_context &io, Options options, std::vector<Account> accounts)
        : io_(io), opt_(std::move(options)), clients_(opt_.clients) {
        for (int i = 0; i < opt_.clients; i++) {
            Client &c = clients_[i];
            c.index = i;
            c.partner = i ^ 1;
            c.account = std::move(accounts[i]);
            c.normal = Normal(c.account.name);
        }
        for (std::size_t i = opt_.clients; i < accounts.size(); i++)
            recipients_.push_back(std::move(accounts[i].name));
    }

    asio::awaitable<void> Run() {
        exit_code_ = co_await Phases();
        closing_ = true;
        for (Client &c : clients_) {
            if (c.auth)
                c.auth->Close();
            if (c.bos)
                c.bos->Close();
        }
    }

    int ExitCode() const { return exit_code_; }

private:
    asio::awaitable<int> Phases() {
        if (opt_.offline)
            std::printf("bwl-load: %d clients against %s:%u, %.1f messages/s in all to %zu members "
                        "not signed on, %d-byte texts, %.1f s of messages\n",
                        opt_.clients, opt_.host.c_str(), opt_.port, opt_.rate, recipients_.size(),
                        opt_.text_bytes, opt_.seconds);
        else
            std::printf("bwl-load: %d clients against %s:%u, %d messages in flight per client, "
                        "%d-byte texts, %.1f s of messages\n",
                        opt_.clients, opt_.host.c_str(), opt_.port, opt_.window, opt_.text_bytes,
                        opt_.seconds);

        // Sign-on, a bounded number of clients at a time, as users arriving.
        auto t0 = Clock::now();
        int workers = std::min(opt_.signon_parallel, opt_.clients);
        for (int w = 0; w < workers; w++)
            asio::co_spawn(io_, SignOnWorker(), asio::detached);
        co_await WaitUntil([&] { return workers_done_ == workers; }, Clock::time_point::max());
        int failed = 0;
        for (const Client &c : clients_)
            if (!c.signed_on) {
                if (failed++ < 10)
                    std::printf("client %d (%s): sign-on failed: %s\n", c.index,
                                c.account.name.c_str(), c.failure.c_str());
            }
        if (failed > 0) {
            std::printf("sign-on failed for %d of %d clients\n", failed, opt_.clients);
            co_return 1;
        }
        std::vector<double> times;
        for (const Client &c : clients_)
            times.push_back(c.signon_seconds * 1000.0);
        std::sort(times.begin(), times.end());
        std::printf("signed on %d clients in %.2f s; per client median %.1f ms, slowest %.1f ms\n",
                    opt_.clients, Seconds(Clock::now() - t0), times[times.size() / 2], times.back());
        if (opt_.offline)
            co_return co_await Offline();

        // Pairs: 2k adds 2k+1 and the reverse; each waits to see its partner arrive.
        auto t1 = Clock::now();
        for (Client &c : clients_) {
            std::uint8_t data[1 + REQUEST_NAME_MAX];
            int n = BuildAddBuddySnacData(clients_[c.partner].account.name.c_str(), data);
            c.bos->SendSnac(0x0003, 0x0004, REQID_ADD_BUDDY, data, n);
        }
        auto paired = [&] {
            return std::all_of(clients_.begin(), clients_.end(),
                               [](const Client &c) { return c.partner_online || c.gone; });
        };
        co_await WaitUntil(paired, t1 + Dur(opt_.pair_timeout));
        int unpaired = 0;
        for (const Client &c : clients_)
            if (!c.partner_online || c.gone) {
                if (unpaired++ < 10)
                    std::printf("client %d (%s): %s\n", c.index, c.account.name.c_str(),
                                c.gone ? ("connection ended: " + c.failure).c_str()
                                       : "never saw its partner arrive");
            }
        if (unpaired > 0) {
            std::printf("%d of %d clients were not paired within %.1f s\n", unpaired,
                        opt_.clients, opt_.pair_timeout);
            co_return 1;
        }
        std::printf("buddies paired in %.1f ms\n", Seconds(Clock::now() - t1) * 1000.0);

        // Messages at full speed, then a drain without new sends.
        sending_ = true;
        auto start = Clock::now();
        for (Client &c : clients_)
            Pump(c);
        asio::steady_timer timer(io_);
        timer.expires_at(start + Dur(opt_.seconds));
        co_await timer.async_wait(asio::use_awaitable);
        sending_ = false;
        double sending_seconds = Seconds(Clock::now() - start);
        auto drain_start = Clock::now();
        co_await WaitUntil(
            [&] {
                return std::all_of(clients_.begin(), clients_.end(), [](const Client &c) {
                    return c.in_flight == 0 || c.gone;
                });
            },
            drain_start + Dur(opt_.drain));
        std::printf("drained in %.1f ms\n", Seconds(Clock::now() - drain_start) * 1000.0);

        Report(sending_seconds);
        co_return 0;
    }

    // Message k of the run goes from client k mod CLIENTS, so every client
    // sends at the same share of the rate, and the sends are spread over each
    // millisecond's tick rather than bunched per client. A tick that comes
    // late sends what fell due meanwhile: the number sent stays that of the
    // rate times the time, and the time it took shows whether this process
    // kept up.
    asio::awaitable<int> Offline() {
        const std::uint64_t total = static_cast<std::uint64_t>(std::llround(opt_.rate * opt_.seconds));
        std::uint64_t k = 0;
        asio::steady_timer timer(io_);
        auto start = Clock::now();
        auto tick = start;
        for (;;) {
            double elapsed = Seconds(Clock::now() - start);
            std::uint64_t due = std::min<std::uint64_t>(
                total, static_cast<std::uint64_t>(std::floor(elapsed * opt_.rate)) + 1);
            for (; k < due; k++)
                SendOffline(clients_[k % clients_.size()]);
            if (k >= total)
                break;
            tick += 1ms;
            timer.expires_at(tick);
            co_await timer.async_wait(asio::use_awaitable);
        }
        double sending_seconds = Seconds(Clock::now() - start);

        std::uint8_t data[IM_SNAC_DATA_MAX];
        int len = BuildImSnacData(kNoSuchMember, "bwl-load end", data);
        for (Client &c : clients_)
            if (!c.gone && c.bos->IsOpen())
                c.bos->SendSnac(0x0004, 0x0006, kLastRequest, data, len);
        co_await WaitUntil(
            [&] {
                return std::all_of(clients_.begin(), clients_.end(),
                                   [](const Client &c) { return c.answered || c.gone; });
            },
            Clock::now() + Dur(opt_.drain));
        double answered_seconds = last_answer_ > start ? Seconds(last_answer_ - start) : 0.0;
        co_return ReportOffline(sending_seconds, answered_seconds);
    }

    void SendOffline(Client &c) {
        if (c.gone || !c.bos->IsOpen()) {
            c.unsent++;
            return;
        }
        const std::string &to = recipients_[(c.index + c.sent) % recipients_.size()];
        char text[IM_TEXT_MAX + 1];
        std::uint8_t data[IM_SNAC_DATA_MAX];
        int n = std::snprintf(text, sizeof text, "bwl-load offline %d %" PRIu64 " ", c.index, c.sent);
        for (; n < opt_.text_bytes; n++)
            text[n] = static_cast<char>('a' + n % 26);
        text[n] = '\0';
        int len = BuildImSnacData(to.c_str(), text, data);
        if (len < 0 || !c.bos->SendSnac(0x0004, 0x0006, REQID_IM, data, len)) {
            c.unsent++;
            return;
        }
        c.sent++;
    }

    int ReportOffline(double sending_seconds, double answered_seconds) {
        std::uint64_t sent = 0, unsent = 0, refused = 0, keepalives = 0;
        int gone = 0, unanswered = 0;
        const Client *first_gone = nullptr;
        for (const Client &c : clients_) {
            sent += c.sent;
            unsent += c.unsent;
            refused += c.refused;
            keepalives += c.keepalives;
            if (c.gone) {
                gone++;
                if (first_gone == nullptr)
                    first_gone = &c;
            } else if (!c.answered) {
                unanswered++;
            }
        }
        if (gone > 0)
            std::printf("%d clients lost their connection during the run; client %d (%s): %s\n", gone,
                        first_gone->index, first_gone->account.name.c_str(), first_gone->failure.c_str());
        if (unanswered > 0)
            std::printf("%d clients had no answer to the request after their last message within %.1f s: "
                        "refusals still to come are not counted\n",
                        unanswered, opt_.drain);
        if (unsent > 0)
            std::printf("messages that could not be sent (connection ended or its queue full): %" PRIu64 "\n",
                        unsent);
        if (keepalives > 0)
            std::printf("keep-alives answered: %" PRIu64 "\n", keepalives);

        std::string codes;
        for (const auto &[code, count] : refused_codes_)
            codes += (codes.empty() ? " (" : ", ") + Hex16(code) + ": " + std::to_string(count);
        if (!codes.empty())
            codes += ")";
        std::printf("offline: sent %" PRIu64 " in %.2f s (%.1f msg/s), refused %" PRIu64 "%s, "
                    "last answer after %.2f s\n",
                    sent, sending_seconds, sending_seconds > 0 ? static_cast<double>(sent) / sending_seconds : 0.0,
                    refused, codes.c_str(), answered_seconds);
        std::fflush(stdout);
        return gone > 0 || unanswered > 0 || unsent > 0 ? 1 : 0;
    }

    static Clock::duration Dur(double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    template <typename Pred>
    asio::awaitable<void> WaitUntil(Pred pred, Clock::time_point deadline) {
        asio::steady_timer timer(io_);
        while (!pred() && Clock::now() < deadline) {
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    asio::awaitable<void> SignOnWorker() {
        while (next_ < opt_.clients) {
            Client &c = clients_[next_++];
            co_await SignOn(c);
            if (c.signed_on)
                asio::co_spawn(io_, Read(c), asio::detached);
        }
        workers_done_++;
    }

    asio::awaitable<void> SignOn(Client &c) {
        asio::steady_timer watchdog(io_);
        watchdog.expires_after(Dur(opt_.signon_timeout));
        watchdog.async_wait([&c](const boost::system::error_code &ec) {
            if (ec || c.signon_done)
                return;
            c.timed_out = true;
            if (c.auth)
                c.auth->Close();
            if (c.bos)
                c.bos->Close();
        });
        auto start = Clock::now();
        try {
            co_await SignOnSteps(c);
            c.signed_on = true;
        } catch (const SignOnError &e) {
            c.failure = e.what();
        } catch (const FrameError &e) {
            c.failure = std::string(c.step) + ": " + e.what();
        } catch (const boost::system::system_error &e) {
            c.failure = std::string(c.step) + ": " + e.code().message();
        }
        c.signon_done = true;
        watchdog.cancel();
        if (c.timed_out) {
            c.signed_on = false;
            c.failure = "no progress within " + std::to_string(static_cast<int>(opt_.signon_timeout)) +
                        " s while " + c.step;
        }
        c.signon_seconds = Seconds(Clock::now() - start);
        if (c.auth)
            c.auth->Close();
        if (!c.signed_on && c.bos)
            c.bos->Close();
    }

    asio::awaitable<void> Connect(Link &link, const std::string &host, unsigned port) {
        tcp::resolver resolver(io_);
        auto results = co_await resolver.async_resolve(tcp::v4(), host, std::to_string(port),
                                                       asio::use_awaitable);
        co_await asio::async_connect(link.Socket(), results, asio::use_awaitable);
        link.Socket().set_option(tcp::no_delay(true));
    }

    // The desktop client's sign-on, step for step: greeting, login frame,
    // reply, then the BOS connection wherever TLV 0x0005 points.
    asio::awaitable<void> SignOnSteps(Client &c) {
        const std::string where = opt_.host + ":" + std::to_string(opt_.port);
        c.step = "connecting to the authorization server";
        c.auth = std::make_shared<Link>(tcp::socket(io_));
        co_await Connect(*c.auth, opt_.host, opt_.port);

        c.step = "reading the authorization server's greeting";
        FrameRef f = co_await c.auth->ReadFrame();
        if (f.channel != CHANNEL_SIGNON)
            throw SignOnError("the authorization server's greeting came on channel " +
                              std::to_string(f.channel) + ", not 1");

        c.step = "sending the login frame";
        std::uint8_t login[LOGIN_PAYLOAD_MAX];
        int login_len = BuildLoginPayload(c.account.name.c_str(), c.account.password.c_str(), login);
        c.auth->Send(CHANNEL_SIGNON, login, login_len);

        c.step = "reading the authorization reply";
        f = co_await c.auth->ReadFrame();
        if (f.len == 0)
            throw SignOnError("the authorization reply is empty");
        int addr_len = 0;
        int cookie_len = 0;
        const std::uint8_t *addr = TlvFind(f.payload, f.len, 0x0005, &addr_len);
        const std::uint8_t *cookie = TlvFind(f.payload, f.len, 0x0006, &cookie_len);
        if (addr == nullptr || cookie == nullptr) {
            int code_len = 0;
            const std::uint8_t *code = TlvFind(f.payload, f.len, 0x0008, &code_len);
            throw SignOnError("refused by " + where +
                              (code != nullptr && code_len >= 2
                                   ? " with error code " + Hex16(GetU16BE(code))
                                   : std::string(" without a BOS address and cookie")));
        }
        char host[BOS_ADDRESS_MAX + 1];
        int bos_port = 0;
        if (ParseBosAddress(addr, addr_len, host, &bos_port) < 0)
            throw SignOnError("the BOS address in the reply is " + std::to_string(addr_len) +
                              " bytes long, not 1 to 127");
        if (bos_port < 1 || bos_port > 65535)
            throw SignOnError("the BOS address names port " + std::to_string(bos_port));
        std::vector<std::uint8_t> cookie_frame(COOKIE_PAYLOAD_MAX);
        int cookie_frame_len = BuildCookiePayload(cookie, cookie_len, cookie_frame.data());
        if (cookie_frame_len < 0)
            throw SignOnError("the cookie is too long to send back");
        std::uint16_t sequence = c.auth->sequence;
        c.auth->Close();

        const std::string bos_where = std::string(host) + ":" + std::to_string(bos_port);
        c.step = "connecting to BOS";
        c.bos = std::make_shared<Link>(tcp::socket(io_));
        c.bos->sequence = sequence;
        try {
            co_await Connect(*c.bos, host, static_cast<unsigned>(bos_port));
        } catch (const boost::system::system_error &e) {
            throw SignOnError("cannot reach BOS at " + bos_where + ": " + e.code().message());
        }

        c.step = "reading the BOS greeting";
        f = co_await c.bos->ReadFrame();
        if (f.channel != CHANNEL_SIGNON)
            throw SignOnError("the BOS greeting came on channel " + std::to_string(f.channel) +
                              ", not 1");

        c.bos->Send(CHANNEL_SIGNON, cookie_frame.data(), cookie_frame_len);
        c.bos->SendSnac(0x0013, 0x0004, REQID_STORED_LIST, nullptr, 0);
        c.bos->SendSnac(0x0001, 0x0002, REQID_CLIENT_READY, nullptr, 0);
        c.step = "signed on";
    }

    // The reader loop, with the client's own classification of every frame.
    asio::awaitable<void> Read(Client &c) {
        std::shared_ptr<Link> link = c.bos;
        std::string why;
        try {
            for (;;) {
                FrameRef f = co_await link->ReadFrame();
                IncomingEvent ev;
                ReaderAction action = ReaderClassifyFrame(f.channel, f.payload, f.len, &ev);
                if (action == READER_END) {
                    why = "the server sent a channel-4 frame";
                    break;
                }
                if (action == READER_KEEPALIVE) {
                    c.keepalives++;
                    link->Send(CHANNEL_KEEPALIVE, nullptr, 0);
                } else if (action == READER_EVENT) {
                    Handle(c, ev);
                } else if (f.channel == CHANNEL_SNAC && f.len >= SNAC_HEADER_SIZE &&
                           GetU16BE(f.payload) == 0x0004 && GetU16BE(f.payload + 2) == 0x0001) {
                    std::uint32_t request = static_cast<std::uint32_t>(GetU16BE(f.payload + 6)) << 16 |
                                            GetU16BE(f.payload + 8);
                    if (opt_.offline && request == kLastRequest) {
                        c.answered = true;
                        last_answer_ = Clock::now();
                    } else {
                        c.refused++;
                        refused_codes_[f.len >= SNAC_HEADER_SIZE + 2 ? GetU16BE(f.payload + SNAC_HEADER_SIZE)
                                                                     : 0]++;
                    }
                }
            }
        } catch (const FrameError &e) {
            why = e.what();
        } catch (const boost::system::system_error &e) {
            why = e.code().message();
        }
        link->Close();
        if (!closing_) {
            c.gone = true;
            c.failure = why;
        }
    }

    void Handle(Client &c, const IncomingEvent &ev) {
        Client &partner = clients_[c.partner];
        switch (ev.kind) {
        case EVT_BUDDY_ONLINE:
            if (Normal(ev.name) == partner.normal)
                c.partner_online = true;
            break;
        case EVT_BUDDY_OFFLINE:
            if (Normal(ev.name) == partner.normal)
                c.departures++;
            break;
        case EVT_IM_RECEIVED: {
            int from = -1;
            std::uint64_t seq = 0;
            std::int64_t sent_us = 0;
            if (std::sscanf(ev.text, "bwl-load %d %" SCNu64 " %" SCNd64, &from, &seq, &sent_us) != 3 ||
                from != c.partner || Normal(ev.name) != partner.normal || seq >= partner.sent) {
                c.strays++;
                break;
            }
            if (partner.arrived[seq]) {
                c.duplicates++;
                break;
            }
            partner.arrived[seq] = 1;
            partner.delivered++;
            partner.in_flight--;
            std::int64_t latency = Micros(Clock::now()) - sent_us;
            latencies_us_.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(latency, 0, UINT32_MAX)));
            if (sending_)
                Pump(partner);
            break;
        }
        default:
            break;
        }
    }

    // Fills the client's window with messages to its partner.
    void Pump(Client &c) {
        const std::string &to = clients_[c.partner].account.name;
        char text[IM_TEXT_MAX + 1];
        std::uint8_t data[IM_SNAC_DATA_MAX];
        while (sending_ && c.in_flight < opt_.window && !c.gone && c.bos->IsOpen()) {
            int n = std::snprintf(text, sizeof text, "bwl-load %d %" PRIu64 " %" PRId64 " ", c.index,
                                  c.sent, Micros(Clock::now()));
            for (; n < opt_.text_bytes; n++)
                text[n] = static_cast<char>('a' + n % 26);
            text[n] = '\0';
            int len = BuildImSnacData(to.c_str(), text, data);
            if (len < 0 || !c.bos->SendSnac(0x0004, 0x0006, REQID_IM, data, len))
                break;
            c.sent++;
            c.in_flight++;
            c.arrived.push_back(0);
        }
    }

    void Report(double sending_seconds) {
        std::uint64_t sent = 0, delivered = 0, refused = 0, strays = 0, duplicates = 0,
                      keepalives = 0, departures = 0;
        int gone = 0;
        const Client *first_gone = nullptr;
        for (const Client &c : clients_) {
            sent += c.sent;
            delivered += c.delivered;
            refused += c.refused;
            strays += c.strays;
            duplicates += c.duplicates;
            keepalives += c.keepalives;
            departures += c.departures;
            if (c.gone) {
                gone++;
                if (first_gone == nullptr)
                    first_gone = &c;
            }
        }
        if (gone > 0)
            std::printf("%d clients lost their connection during the run; client %d (%s): %s\n", gone,
                        first_gone->index, first_gone->account.name.c_str(), first_gone->failure.c_str());
        if (refused > 0)
            std::printf("the server refused %" PRIu64 " messages\n", refused);
        if (strays > 0 || duplicates > 0)
            std::printf("messages not ours: %" PRIu64 ", duplicates: %" PRIu64 "\n", strays, duplicates);
        if (departures > 0)
            std::printf("partners reported gone: %" PRIu64 "\n", departures);
        if (keepalives > 0)
            std::printf("keep-alives answered: %" PRIu64 "\n", keepalives);

        double p50 = Percentile(0.50);
        double p99 = Percentile(0.99);
        std::printf("messages/s %.1f p50_ms %.3f p99_ms %.3f sent %" PRIu64 " delivered %" PRIu64
                    " lost %" PRIu64 "\n",
                    sending_seconds > 0 ? static_cast<double>(delivered) / sending_seconds : 0.0, p50,
                    p99, sent, delivered, sent - delivered);
        std::fflush(stdout);
    }

    // Nearest rank, in milliseconds; 0 without any delivery.
    double Percentile(double p) {
        if (latencies_us_.empty())
            return 0.0;
        std::size_t rank = static_cast<std::size_t>(std::ceil(p * latencies_us_.size()));
        std::size_t k = rank == 0 ? 0 : rank - 1;
        std::nth_element(latencies_us_.begin(), latencies_us_.begin() + k, latencies_us_.end());
        return latencies_us_[k] / 1000.0;
    }

    asio::io_context &io_;
    Options opt_;
    std::vector<Client> clients_;
    int next_ = 0;
    int workers_done_ = 0;
    bool sending_ = false;
    bool closing_ = false;
    int exit_code_ = 1;
    std::vector<std::uint32_t> latencies_us_;
    std::vector<std::string> recipients_;  // offline mode's members, never signed on
    std::map<unsigned, std::uint64_t> refused_codes_;
    Clock::time_point last_answer_{};
};

// Room for every client's connections beside the process's own descriptors.
void RaiseDescriptorLimit(int clients) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    rlim_t want = static_cast<rlim_t>(clients) * 2 + 64;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min(want, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace
}  // namespace bwl::load

int main(int argc, char **argv) {
    using namespace bwl::load;
    Options opt;
    CLI::App app{"Signs on N clients, pairs them as buddies and measures instant messages between them; "
                 "with --offline, has them message members who are not signed on at a set rate"};
    app.add_option("--host", opt.host, "Authorization server host")->required();
    app.add_option("--port", opt.port, "Authorization server port")->required()->check(CLI::Range(1u, 65535u));
    app.add_option("--accounts", opt.accounts,
                   "File of NAME:PASSWORD lines; client i uses line i, and with --offline the lines after the "
                   "clients' are the members messaged")->required();
    app.add_option("--clients", opt.clients, "Number of clients, even unless --offline")
        ->required()->check(CLI::Range(1, 100000));
    app.add_option("--seconds", opt.seconds, "Seconds of messages")->required()->check(CLI::Range(0.1, 3600.0));
    app.add_option("--window", opt.window, "Messages in flight per client")->check(CLI::Range(1, 1024));
    app.add_option("--text-bytes", opt.text_bytes, "Length of each message text")->check(CLI::Range(48, static_cast<int>(IM_TEXT_MAX)));
    auto *drain = app.add_option("--drain", opt.drain,
                                 "Seconds to wait for outstanding messages (with --offline: for the answer to "
                                 "the request after each client's last message; default 120)")
                      ->check(CLI::Range(0.0, 600.0));
    app.add_option("--signon-timeout", opt.signon_timeout, "Seconds allowed for one client's sign-on")->check(CLI::Range(1.0, 3600.0));
    app.add_option("--signon-parallel", opt.signon_parallel, "Clients signing on at the same time")->check(CLI::Range(1, 100000));
    app.add_option("--pair-timeout", opt.pair_timeout, "Seconds to wait for every partner to arrive")->check(CLI::Range(0.1, 3600.0));
    auto *offline = app.add_flag("--offline", opt.offline,
                                 "Message members who are not signed on, at --rate, without waiting for anything");
    app.add_option("--rate", opt.rate, "With --offline: messages a second, all clients together")
        ->check(CLI::Range(0.1, 1e7))->needs(offline);
    app.add_option("--offline-recipients", opt.offline_recipients,
                   "With --offline: how many accounts after the clients' lines to message "
                   "(default: all of them)")
        ->check(CLI::Range(1, 10000000))->needs(offline);
    CLI11_PARSE(app, argc, argv);
    if (opt.offline && opt.rate <= 0) {
        std::cerr << "bwl-load: --offline needs --rate\n";
        return 2;
    }
    // The offline backlog of a slow store can take far longer to be answered
    // than messages between clients take to arrive.
    if (opt.offline && drain->count() == 0)
        opt.drain = 120.0;
    if (!opt.offline && opt.clients % 2 != 0) {
        std::cerr << "bwl-load: --clients must be even: clients message each other in pairs\n";
        return 2;
    }
    std::vector<Account> accounts;
    std::string why;
    if (!ReadAccounts(opt.accounts, accounts, why)) {
        std::cerr << "bwl-load: " << why << "\n";
        return 2;
    }
    if (static_cast<int>(accounts.size()) < opt.clients) {
        std::cerr << "bwl-load: " << opt.accounts << " holds " << accounts.size() << " accounts, "
                  << opt.clients << " needed\n";
        return 2;
    }
    std::size_t keep = static_cast<std::size_t>(opt.clients);
    if (opt.offline) {
        std::size_t rest = accounts.size() - keep;
        std::size_t wanted = opt.offline_recipients > 0 ? static_cast<std::size_t>(opt.offline_recipients) : rest;
        if (rest == 0 || wanted > rest) {
            std::cerr << "bwl-load: " << opt.accounts << " holds " << accounts.size() << " accounts, "
                      << opt.clients << " clients and " << std::max<std::size_t>(wanted, 1)
                      << " members to message needed\n";
            return 2;
        }
        keep += wanted;
        for (std::size_t i = 0; i < keep; i++)
            if (Normal(accounts[i].name) == Normal(kNoSuchMember)) {
                std::cerr << "bwl-load: " << opt.accounts << " holds " << kNoSuchMember
                          << ", the name this tool relies on having no account\n";
                return 2;
            }
    }
    accounts.resize(keep);
    RaiseDescriptorLimit(opt.clients);

    asio::io_context io(1);
    Bench bench(io, opt, std::move(accounts));
    asio::co_spawn(io, bench.Run(), [](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e);
    });
    try {
        io.run();
    } catch (const std::exception &e) {
        std::printf("bwl-load: %s\n", e.what());
        return 1;
    }
    return bench.ExitCode();
}
