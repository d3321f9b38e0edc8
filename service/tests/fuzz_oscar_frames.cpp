// Fuzzes the service's reading of what clients send, without the store: the
// input is a connection's bytes, split into FLAP frames as the service splits
// them, and every frame goes through every parser the service has for it.
// Fast, so that it reaches tens of millions of inputs; fuzz_bos_frames covers
// the same frames through the real hub and store.
//
// What must hold besides no crash: the splitter never hands out a frame over
// 8 KiB or beyond the input; a login's password is at most 60 bytes; a parsed
// message, rebuilt as the message its recipient would get, reads back with
// the client's own code as the same sender and text, or is refused as too large.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/oscar_frames.h"
#include "session/wire.h"

using namespace bwl;

namespace {

void Check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_oscar_frames: %s\n", what);
        std::abort();
    }
}

void Frame(const oscar::Frame &frame) {
    if (auto login = oscar::ParseLogin(frame.payload, frame.size))
        Check(login->password.size() <= PASSWORD_ROAST_MAX && !login->name.empty(), "login out of bounds");
    oscar::ParseCookie(frame.payload, frame.size);
    auto snac = oscar::ParseSnac(frame.payload, frame.size);
    if (!snac)
        return;
    for (const std::string &name : oscar::ParseBuddyNames(snac->data, snac->size))
        Check(!name.empty() && name.size() <= 255, "buddy name out of bounds");
    auto im = oscar::ParseImRequest(snac->data, snac->size);
    if (!im)
        return;
    Check(!im->text.empty() && im->text.find('\0') == std::string::npos, "message text with a NUL");
    // As the recipient would get it, from a sender of the longest name.
    auto out = oscar::IncomingIm("Sixteen Letters1", im->text);
    if (!out)
        return;
    Check(out->size() <= oscar::kMaxPayload, "incoming message over 8 KiB");
    IncomingEvent ev;
    Check(ParseIncomingSnac(out->data(), static_cast<int>(out->size()), &ev) == 1, "client cannot read the message");
    Check(std::strcmp(ev.name, "Sixteen Letters1") == 0, "client reads another sender");
    std::string shown = im->text.substr(0, EVENT_TEXT_SIZE - 1);
    Check(shown == ev.text, "client reads another text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::size_t pos = 0;
    while (pos < size) {
        oscar::Frame frame;
        std::size_t used = 0;
        oscar::Split split = oscar::NextFrame(data + pos, size - pos, frame, used);
        if (split != oscar::Split::frame)
            break;
        Check(used >= oscar::kFlapHeader && used <= size - pos, "frame beyond the input");
        Check(frame.size <= oscar::kMaxPayload && frame.payload + frame.size <= data + size, "frame out of bounds");
        Frame(frame);
        pos += used;
    }
    return 0;
}
