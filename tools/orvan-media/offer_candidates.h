// What an offer's ICE candidates say about how its sender can reach the
// server. No libwebrtc here.
#pragma once

#include <string>

namespace orvan::media {

// True when the offer carries candidates and none of them is UDP: its sender
// can reach the server only over TCP, so its answer must wait for the
// server's TCP candidates (libwebrtc gathers them about 100 ms after the UDP
// ones). An offer without candidates (its sender trickles, or, as the SDK's
// player, sends none at all) says nothing.
bool OfferReachesOnlyOverTcp(const std::string& offer);

}  // namespace orvan::media
