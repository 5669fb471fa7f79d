// ICE transports that keep their TCP candidate pairs as a fallback.
//
// libwebrtc prunes every pair of a network once a better one there (UDP on
// the same interface) is writable: a pruned pair is no longer pinged, and one
// that never answered is destroyed 10 s after it was made (30 s after its last
// answer otherwise). A session whose UDP is then blocked (a network that
// lets only TCP through, a firewall change) has nothing left to switch to:
// the UDP pair times out and the whole connection fails 15 s later. Kept
// unpruned, the TCP pairs stay checked (as backups, every 25 s once ICE has
// completed) and take the media as soon as UDP stops answering.
#pragma once

#include <memory>

#include "api/ice_transport_interface.h"

namespace orvan::internal {

// For PeerConnectionDependencies::ice_transport_factory; made and used on
// the network thread as libwebrtc's default factory is.
std::unique_ptr<webrtc::IceTransportFactory> CreateTcpFallbackIceTransportFactory();

}  // namespace orvan::internal
