#include "oscar/bos_requests.h"

namespace bwl {
namespace {

enum : std::uint32_t {
    kSnac_ClientReady = 0x00010002,
    kSnac_AddBuddy = 0x00030004,
    kSnac_SendIm = 0x00040006,
    kSnac_ListRequest = 0x00130004,
};

void HandleSnac(Hub &hub, Peer &peer, const oscar::Snac &snac) {
    switch ((static_cast<std::uint32_t>(snac.family) << 16) | snac.subtype) {
    case kSnac_ListRequest:
        hub.StoredList(peer, snac.family, snac.request_id);
        return;
    case kSnac_ClientReady:
        hub.Ready(peer);
        return;
    case kSnac_AddBuddy:
        hub.AddBuddies(peer, oscar::ParseBuddyNames(snac.data, snac.size), snac.request_id);
        return;
    case kSnac_SendIm:
        if (auto im = oscar::ParseImRequest(snac.data, snac.size))
            hub.SendIm(peer, im->recipient, im->text, snac.request_id);
        return;
    default:
        peer.Deliver(OutFrame{oscar::kChannelSnac,
                              oscar::ErrorSnac(snac.family, snac.request_id, oscar::kErrorInvalidSnac), {}});
        return;
    }
}

}  // namespace

BosAction HandleBosFrame(Hub &hub, Peer &peer, const oscar::Frame &frame) {
    switch (frame.channel) {
    case oscar::kChannelSnac:
        if (auto snac = oscar::ParseSnac(frame.payload, frame.size))
            HandleSnac(hub, peer, *snac);
        return BosAction::keep;
    case oscar::kChannelClose:
        return BosAction::close;
    default:
        return BosAction::keep;
    }
}

}  // namespace bwl
