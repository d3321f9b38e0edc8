// What a signed-on BOS connection does with each frame its client sends.
#pragma once

#include "core/hub.h"
#include "wire/oscar_frames.h"

namespace bwl {

enum class BosAction { keep, close };

// Channel-2 SNACs go to the hub (stored list, client ready, buddy additions,
// instant messages); unknown SNACs are answered with an error SNAC, malformed
// ones dropped; keep-alive answers are ignored; channel 4 ends the connection.
BosAction HandleBosFrame(Hub &hub, Peer &peer, const oscar::Frame &frame);

}  // namespace bwl
