// ICE settings of peer connections: servers and timing.
#pragma once

#include <string>
#include <vector>

#include "api/peer_connection_interface.h"

namespace orvan::internal {

// One server the application configured.
struct ConfiguredIceServer {
  std::string url;
  std::string username;
  std::string credential;  // never logged
};

// The TURN servers signaling handed out, with their one set of credentials.
struct TurnServer {
  std::vector<std::string> uris;
  std::string username;
  std::string credential;  // never logged
};

// Divides libwebrtc's default ICE timeouts and check intervals by `speed`
// (> 1 for tests); nothing changes at 1.
void ScaleIceTiming(webrtc::PeerConnectionInterface::RTCConfiguration& config, double speed);

// One server per configured entry with a url, then one with every TURN uri
// when there is any; empty usernames and credentials are left out.
webrtc::PeerConnectionInterface::IceServers BuildIceServers(
    const std::vector<ConfiguredIceServer>& configured, const TurnServer& turn);

}  // namespace orvan::internal
