// What the service's unit tests and fuzzers share: a scratch directory, a
// peer that records what the hub hands it, and the client's own reading of
// those frames.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hub.h"
#include "wire/oscar_frames.h"
#include "session/wire.h"

namespace bwl::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bwl-service-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a temporary directory");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline const std::uint8_t *Bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t *>(s.data()); }
inline std::string Text(const std::vector<std::uint8_t> &v) { return std::string(v.begin(), v.end()); }

// What a client makes of one frame: the event that ParseIncomingSnac reads
// from a channel-2 payload, or, for SNACs the client drops, the family and
// subtype (error SNACs also carry their code).
struct Seen {
    int kind = 0;  // a SessionEventKind, 0 for a SNAC the client drops
    std::string name;
    std::string text;
    int value = 0;
    unsigned family = 0, subtype = 0;
    std::uint32_t request_id = 0;
    unsigned code = 0;  // error SNACs

    bool operator==(const Seen &) const = default;
};

inline Seen Online(std::string name) { return Seen{EVT_BUDDY_ONLINE, std::move(name), "", 0, 0x0003, 0x000B}; }
inline Seen Offline(std::string name) { return Seen{EVT_BUDDY_OFFLINE, std::move(name), "", 0, 0x0003, 0x000C}; }
inline Seen Im(std::string from, std::string text) { return Seen{EVT_IM_RECEIVED, std::move(from), std::move(text), 0, 0x0004, 0x0007}; }
inline Seen MailNotice(int count) { return Seen{EVT_MAIL_NOTICE, "BWL Mail", "Postchime!", count, 0x0018, 0x0007}; }
inline Seen Error(unsigned family, std::uint32_t request_id, unsigned code) {
    return Seen{0, "", "", 0, family, 0x0001, request_id, code};
}

inline void PrintTo(const Seen &s, std::ostream *os) {
    *os << "{kind " << s.kind << ", name \"" << s.name << "\", text \"" << s.text.substr(0, 80) << "\", value "
        << s.value << ", snac " << std::hex << s.family << "/" << s.subtype << std::dec << " id " << s.request_id
        << " code " << s.code << "}";
}

// Reads a channel-2 payload the way the client's reader loop does.
inline Seen Read(const std::vector<std::uint8_t> &payload) {
    Seen seen;
    if (payload.size() >= SNAC_HEADER_SIZE) {
        seen.family = GetU16BE(payload.data());
        seen.subtype = GetU16BE(payload.data() + 2);
    }
    IncomingEvent ev;
    if (ParseIncomingSnac(payload.data(), static_cast<int>(payload.size()), &ev)) {
        seen.kind = ev.kind;
        seen.name = ev.name;
        seen.text = ev.text;
        seen.value = ev.value;
        return seen;
    }
    if (seen.subtype == 0x0001 && payload.size() >= SNAC_HEADER_SIZE + 2) {
        seen.request_id = (static_cast<std::uint32_t>(GetU16BE(payload.data() + 6)) << 16) | GetU16BE(payload.data() + 8);
        seen.code = GetU16BE(payload.data() + SNAC_HEADER_SIZE);
    }
    return seen;
}

// A signed-on connection as the hub sees it: it records every frame, and
// refuses them (a full queue) while `accepting` is false.
class RecordingPeer : public Peer {
public:
    bool Deliver(OutFrame frame) override {
        if (!accepting)
            return false;
        frames.push_back(std::move(frame));
        return true;
    }
    void End(EndReason reason) override {
        ended++;
        ended_by = reason;
    }
    bool HasUndelivered() override { return undelivered; }

    // What the client read from the frames since the last call (after
    // `before_take`, which lets what is under way finish).
    std::vector<Seen> Take() {
        if (before_take)
            before_take();
        std::vector<Seen> out;
        for (const OutFrame &f : frames)
            if (f.channel == oscar::kChannelSnac)
                out.push_back(Read(f.payload));
        frames.clear();
        return out;
    }

    std::vector<OutFrame> frames;
    bool accepting = true;
    bool undelivered = false;  // what it was sent is not all acknowledged yet
    int ended = 0;
    std::optional<EndReason> ended_by;  // the last reason
    std::function<void()> before_take;
};

// The name generator of a parameterised suite whose cases carry a `what`:
// each case is named by its words, with every character a test name may not
// hold made an underscore.
struct NamedByWhat {
    template <typename Info>
    std::string operator()(const Info &info) const {
        std::string name = info.param.what;
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    }
};

}  // namespace bwl::testing
