#include "rtc/ice_servers.h"

#include <algorithm>
#include <utility>

#include "p2p/base/p2p_constants.h"

namespace orvan::internal {

void ScaleIceTiming(webrtc::PeerConnectionInterface::RTCConfiguration& config, double speed) {
  if (!(speed > 1.0)) return;
  const auto scaled = [speed](int defaultMs) {
    return std::max(1, static_cast<int>(static_cast<double>(defaultMs) / speed));
  };
  config.ice_connection_receiving_timeout = scaled(cricket::RECEIVING_TIMEOUT);
  config.ice_unwritable_timeout = scaled(cricket::CONNECTION_WRITE_CONNECT_TIMEOUT);
  config.ice_inactive_timeout = scaled(cricket::CONNECTION_WRITE_TIMEOUT);
  config.ice_check_interval_strong_connectivity = scaled(cricket::STRONG_PING_INTERVAL);
  config.ice_check_interval_weak_connectivity = scaled(cricket::WEAK_PING_INTERVAL);
  config.stable_writable_connection_ping_interval_ms =
      scaled(cricket::STRONG_AND_STABLE_WRITABLE_CONNECTION_PING_INTERVAL);
}

webrtc::PeerConnectionInterface::IceServers BuildIceServers(
    const std::vector<ConfiguredIceServer>& configured, const TurnServer& turn) {
  webrtc::PeerConnectionInterface::IceServers servers;
  for (const ConfiguredIceServer& entry : configured) {
    if (entry.url.empty()) continue;
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = {entry.url};
    if (!entry.username.empty()) server.username = entry.username;
    if (!entry.credential.empty()) server.password = entry.credential;
    servers.push_back(std::move(server));
  }
  if (!turn.uris.empty()) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = turn.uris;
    if (!turn.username.empty()) server.username = turn.username;
    if (!turn.credential.empty()) server.password = turn.credential;
    servers.push_back(std::move(server));
  }
  return servers;
}

}  // namespace orvan::internal
