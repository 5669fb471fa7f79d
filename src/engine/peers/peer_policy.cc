#include "engine/peers/peer_policy.h"

namespace orvan::internal {

bool OffersFirst(const std::string& ownUserId, const std::string& remoteUserId) {
  return ownUserId < remoteUserId;
}

ConnectionState MeshLocalConnectionState(
    const std::map<std::string, PeerConnectionState>& peers) {
  if (peers.empty()) return CONNECTION_STATE_CONNECTED;
  bool connecting = false;
  for (const auto& [user, state] : peers) {
    if (state == PeerConnectionState::kConnected) return CONNECTION_STATE_CONNECTED;
    connecting |= state == PeerConnectionState::kNew || state == PeerConnectionState::kConnecting;
  }
  return connecting ? CONNECTION_STATE_CONNECTING : CONNECTION_STATE_RECONNECTING;
}

std::optional<ConnectionState> OneToOneLocalConnectionState(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kConnecting:
      return CONNECTION_STATE_CONNECTING;
    case PeerConnectionState::kConnected:
      return CONNECTION_STATE_CONNECTED;
    case PeerConnectionState::kDisconnected:
      return CONNECTION_STATE_RECONNECTING;
    case PeerConnectionState::kFailed:
      return CONNECTION_STATE_FAILED;
    case PeerConnectionState::kClosed:
      return CONNECTION_STATE_DISCONNECTED;
    case PeerConnectionState::kNew:
      break;
  }
  return std::nullopt;
}

const char* PeerConnectionStateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

}  // namespace orvan::internal
