// What an offer's ICE candidates say about how its sender can reach the
// server, and which of the server's own an answer carries. No libwebrtc here.
#pragma once

#include <string>

namespace orvan::media {

// True when the offer carries candidates and none of them is UDP: its sender
// can reach the server only over TCP, so its answer must carry the server's
// TCP candidates (gathered a step after the UDP ones). An offer without
// candidates (its sender trickles, or, as the SDK's player, sends none at
// all) says nothing.
bool OfferReachesOnlyOverTcp(const std::string& offer);

// `sdp` without its TCP candidates: answers offer the server's TCP
// candidates only to peers that need them, as each one a peer pairs with
// may cost the server a connection.
std::string WithoutTcpCandidates(const std::string& sdp);

}  // namespace orvan::media
