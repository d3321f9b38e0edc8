// Fuzzes what clients send to the service: the input is a connection's bytes,
// split into FLAP frames as the service splits them. Every frame goes to the
// sign-on parsers (login, cookie) and, from a peer chosen by the frame's
// sequence number, to a signed-on BOS session over a real hub and store.
// Cookie frames sign a peer on; channel 4 and a full queue sign it off.
//
// What must hold for any input, besides no crash: every frame handed to a
// peer fits in 8 KiB and is a SNAC the client reads as the service meant it
// (a message shows its sender and text, a notice its name); no peer hears
// from the hub after it has left; everyone can leave at the end.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include "oscar/bos_requests.h"
#include "core/cookies.h"
#include "core/hub.h"
#include "base/names.h"
#include "wire/oscar_frames.h"
#include "store/store_sqlite.h"
#include "store/store_workers.h"
#include "test_support.h"

using namespace bwl;

namespace {

void Check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_bos_frames: %s\n", what);
        std::abort();
    }
}

// SQLite's own allocations go to the C library's allocator directly, not
// through the sanitizer's: the system's SQLite allocates for every statement
// it prepares, which under the sanitizer made the store most of each input's
// time. The memory checked here is the service's, not SQLite's.
extern "C" void *__libc_malloc(std::size_t);
extern "C" void *__libc_realloc(void *, std::size_t);
extern "C" void __libc_free(void *);

constexpr std::size_t kSizeHeader = 16;  // keeps SQLite's 8-byte alignment

void *SqlMalloc(int n) {
    auto *block = static_cast<char *>(__libc_malloc(kSizeHeader + static_cast<std::size_t>(n)));
    if (block == nullptr)
        return nullptr;
    *reinterpret_cast<int *>(block) = n;
    return block + kSizeHeader;
}
void SqlFree(void *p) {
    if (p != nullptr)
        __libc_free(static_cast<char *>(p) - kSizeHeader);
}
void *SqlRealloc(void *p, int n) {
    auto *block = static_cast<char *>(__libc_realloc(static_cast<char *>(p) - kSizeHeader, kSizeHeader + static_cast<std::size_t>(n)));
    if (block == nullptr)
        return nullptr;
    *reinterpret_cast<int *>(block) = n;
    return block + kSizeHeader;
}
int SqlSize(void *p) { return p == nullptr ? 0 : *reinterpret_cast<int *>(static_cast<char *>(p) - kSizeHeader); }
int SqlRoundup(int n) { return (n + 7) & ~7; }
int SqlInit(void *) { return 0; }
void SqlShutdown(void *) {}

constexpr const char *kAccounts[] = {"Alice Cooper", "Bob Two", "Carol", "Dana"};
constexpr std::size_t kPeers = 4;

// The store lives on a file of its own for the whole run. Before each input
// the accounts whose lists or mailboxes the last one may have changed are
// made afresh, so that each input meets the same data.
std::vector<std::unique_ptr<Store>> OneStore(const std::filesystem::path &file) {
    std::vector<std::unique_ptr<Store>> stores;
    stores.push_back(std::make_unique<SqliteStore>(file));
    return stores;
}

struct World {
    testing::TempDir dir;
    SqliteStore store{dir.path() / "fuzz.db"};
    // The hub's store thread, on the same file.
    boost::asio::io_context io;
    StoreWorkers workers{io.get_executor(), OneStore(dir.path() / "fuzz.db"), [](std::string_view) {}};
    bool dirty[std::size(kAccounts)];

    // Every store job handed over so far has answered.
    void Settle() {
        io.restart();
        io.run();
    }

    World() { std::fill(std::begin(dirty), std::end(dirty), true); }

    // `name` may have a changed list or mailbox, if it is one of the accounts.
    void Touch(std::string_view name) {
        const std::string normal = NormalName(name);
        for (std::size_t i = 0; i < std::size(kAccounts); i++)
            if (NormalName(kAccounts[i]) == normal)
                dirty[i] = true;
    }
    void Reset() {
        for (std::size_t i = 0; i < std::size(kAccounts); i++) {
            if (!dirty[i])
                continue;
            store.RemoveAccount(kAccounts[i]);
            store.AddAccount(kAccounts[i], "no password opens this");
            dirty[i] = false;
        }
    }
};

World &TheWorld() {
    static World world;
    return world;
}

// A connection as the service keeps it: a bounded queue that the client
// drains after every frame, except for a client that never reads.
class FuzzPeer : public Peer {
public:
    bool Deliver(OutFrame frame) override {
        Check(in_hub, "a frame for a peer that has left");
        Check(frame.payload.size() <= oscar::kMaxPayload, "a frame over 8 KiB");
        if (frame.channel == oscar::kChannelSnac)
            CheckSnac(frame);
        if (closed || ended)
            return false;
        if (queue.size() >= capacity) {
            closed = true;  // disconnected for not reading
            return false;
        }
        queue.push_back(std::move(frame));
        return true;
    }

    void End(EndReason) override {
        Check(in_hub, "ended after it left");
        ended = true;
    }

    // Messages it had not received yet, as the service keeps them as mail.
    std::vector<OutFrame::Im> Undelivered() {
        std::vector<OutFrame::Im> out;
        for (OutFrame &f : queue)
            if (f.im)
                out.push_back(std::move(*f.im));
        queue.clear();
        return out;
    }

    std::string account;
    bool in_hub = false, ended = false, closed = false;
    std::size_t capacity = 64;
    bool reads = true;
    std::deque<OutFrame> queue;

private:
    static void CheckSnac(const OutFrame &frame) {
        auto snac = oscar::ParseSnac(frame.payload.data(), frame.payload.size());
        Check(snac.has_value(), "a SNAC without a header");
        const testing::Seen seen = testing::Read(frame.payload);
        if (frame.im) {
            std::string text = frame.im->text.substr(0, EVENT_TEXT_SIZE - 1);
            text = text.substr(0, text.find('\0'));
            Check(seen.kind == EVT_IM_RECEIVED, "a message the client drops");
            Check(seen.name == frame.im->from, "a message from someone else");
            Check(seen.text == text, "a message with another text");
            Check(IsValidScreenName(seen.name), "a message from a name nobody can have");
            return;
        }
        switch ((static_cast<unsigned>(snac->family) << 16) | snac->subtype) {
        case 0x0003000B:
            Check(seen.kind == EVT_BUDDY_ONLINE && IsValidScreenName(seen.name), "an arrival the client drops");
            break;
        case 0x0003000C:
            Check(seen.kind == EVT_BUDDY_OFFLINE && IsValidScreenName(seen.name), "a departure the client drops");
            break;
        case 0x00180007:
            Check(seen.kind == EVT_MAIL_NOTICE && seen.value > 0, "a mail notice without mail");
            break;
        case 0x00040007:
            Check(false, "a message without its sender and text kept");
            break;
        default:
            Check(seen.kind == 0, "an event the service did not mean");
        }
    }
};

// Marks the accounts whose data handling this frame from `sender` may
// change: the sender's list for a buddy addition with a name the hub accepts;
// for a message, the recipient's mailbox (offline or not reading), or the
// sender's when the bot answers one who is not reading.
void TouchWrites(World &world, const oscar::Frame &frame, std::string_view sender) {
    if (frame.channel != oscar::kChannelSnac)
        return;
    auto snac = oscar::ParseSnac(frame.payload, frame.size);
    if (!snac)
        return;
    if (snac->family == 0x0003 && snac->subtype == 0x0004) {
        for (const std::string &name : oscar::ParseBuddyNames(snac->data, snac->size))
            if (IsValidScreenName(name))
                world.Touch(sender);
    } else if (snac->family == 0x0004 && snac->subtype == 0x0006) {
        if (auto im = oscar::ParseImRequest(snac->data, snac->size)) {
            world.Touch(im->recipient);
            if (NormalName(im->recipient) == NormalName(kBotName))
                world.Touch(sender);
        }
    }
}

void SignOff(Hub &hub, World &world, FuzzPeer &peer) {
    hub.Leave(peer);
    peer.in_hub = false;
    std::vector<OutFrame::Im> undelivered = peer.Undelivered();
    if (!undelivered.empty()) {
        hub.KeepAsMail(peer.account, undelivered);
        world.Touch(peer.account);
    }
    peer.ended = peer.closed = false;
}

void SignOn(Hub &hub, World &world, FuzzPeer &peer, const char *account) {
    peer.account = account;
    peer.in_hub = true;
    hub.Begin(peer, account, world.store.Buddies(account));
}

// The client takes TLV 0x0005 and 0x0006 from the reply, read as a chain
// from its first byte; a refusal has neither.
void CheckAuthReplies(const oscar::Login &login, const std::string &cookie) {
    const auto ok = oscar::AuthSuccess(login.name, "192.0.2.1:5191", cookie);
    int len = 0;
    const std::uint8_t *found = TlvFind(ok.data(), static_cast<int>(ok.size()), 0x0005, &len);
    Check(found != nullptr && std::string_view(reinterpret_cast<const char *>(found), len) == "192.0.2.1:5191",
          "a sign-on reply without the BOS address");
    found = TlvFind(ok.data(), static_cast<int>(ok.size()), 0x0006, &len);
    Check(found != nullptr && std::string_view(reinterpret_cast<const char *>(found), len) == cookie,
          "a sign-on reply without the cookie");

    const auto refused = oscar::AuthFailure(login.name, "http://localhost/", oscar::kAuthBadPassword);
    const int n = static_cast<int>(refused.size());
    Check(TlvFind(refused.data(), n, 0x0005, nullptr) == nullptr && TlvFind(refused.data(), n, 0x0006, nullptr) == nullptr,
          "a refusal the client takes for a sign-on");
    found = TlvFind(refused.data(), n, 0x0008, &len);
    Check(found != nullptr && len == 2 && GetU16BE(found) == oscar::kAuthBadPassword, "a refusal without its code");
}

void CheckParsers(const oscar::Frame &frame) {
    auto login = oscar::ParseLogin(frame.payload, frame.size);
    if (login) {
        Check(!login->name.empty() && login->name.size() < SCREEN_NAME_SIZE, "a login name out of range");
        Check(login->password.size() <= kPasswordMax, "a login password over kPasswordMax bytes");
    }
    auto cookie = oscar::ParseCookie(frame.payload, frame.size);
    if (cookie)
        Check(!cookie->empty() && cookie->size() <= frame.size, "a cookie out of range");
    if (login)
        CheckAuthReplies(*login, cookie.value_or(std::string(Cookies::kBytes, '\x5a')));
    if (frame.size >= SNAC_HEADER_SIZE) {
        const std::uint8_t *data = frame.payload + SNAC_HEADER_SIZE;
        const std::size_t size = frame.size - SNAC_HEADER_SIZE;
        if (auto im = oscar::ParseImRequest(data, size)) {
            Check(!im->recipient.empty() && im->recipient.size() <= 255, "a recipient out of range");
            Check(!im->text.empty() && im->text.find('\0') == std::string::npos, "a text with a NUL");
        }
        for (const std::string &name : oscar::ParseBuddyNames(data, size))
            Check(!name.empty() && name.size() <= 255, "a buddy name out of range");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const sqlite3_mem_methods methods = {SqlMalloc, SqlFree,   SqlRealloc,  SqlSize,
                                                SqlRoundup, SqlInit, SqlShutdown, nullptr};
    Check(sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK, "SQLite refused its allocator");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    World &world = TheWorld();
    world.Reset();

    // The bot answers at once: its reply arrives while the message is handled.
    Hub hub(world.workers, [](std::chrono::milliseconds, std::function<void()> task) { task(); },
            [](std::string_view) {});
    FuzzPeer peers[kPeers];
    peers[1].capacity = 4;  // Bob never reads: his queue fills
    peers[1].reads = false;
    SignOn(hub, world, peers[0], kAccounts[0]);
    SignOn(hub, world, peers[1], kAccounts[1]);
    SignOn(hub, world, peers[2], kAccounts[2]);  // Carol is not ready until she says so
    hub.Ready(peers[0]);
    hub.Ready(peers[1]);

    std::size_t at = 0;
    for (;;) {
        oscar::Frame frame;
        std::size_t used = 0;
        if (oscar::NextFrame(data + at, size - at, frame, used) != oscar::Split::frame)
            break;
        Check(used == oscar::kFlapHeader + frame.size && used <= size - at, "a frame outside the input");
        FuzzPeer &peer = peers[data[at + 3] % kPeers];  // by the sequence number's low byte
        at += used;

        CheckParsers(frame);
        if (frame.channel == oscar::kChannelSignon && !peer.in_hub) {
            if (auto cookie = oscar::ParseCookie(frame.payload, frame.size))
                SignOn(hub, world, peer, kAccounts[static_cast<std::uint8_t>((*cookie)[0]) % std::size(kAccounts)]);
        } else if (peer.in_hub && !peer.ended && !peer.closed) {
            TouchWrites(world, frame, peer.account);
            if (HandleBosFrame(hub, peer, frame) == BosAction::close)
                SignOff(hub, world, peer);
            world.Settle();
        }

        // Sessions the hub ended and clients dropped for not reading go;
        // the others read what they were sent.
        for (FuzzPeer &p : peers) {
            if (p.in_hub && (p.ended || p.closed))
                SignOff(hub, world, p);
            else if (p.reads)
                p.queue.clear();
        }
    }

    // Half the inputs end with the service shutting down, the others with
    // every client going away.
    if (size > 0 && (data[size - 1] & 1)) {
        hub.EndAll();
        for (FuzzPeer &p : peers)
            Check(!p.in_hub || p.ended, "a session left running at shutdown");
    }
    for (FuzzPeer &p : peers)
        if (p.in_hub)
            SignOff(hub, world, p);
    world.Settle();
    Check(hub.MailWaiting() == 0, "accepted mail not written");
    Check(hub.SessionCount() == 0, "sessions left after everyone left");
    Check(hub.OnlineNames() == std::vector<std::string>{std::string(kBotName)}, "someone online after everyone left");
    return 0;
}
