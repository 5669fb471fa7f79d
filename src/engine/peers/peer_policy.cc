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

namespace orvan::internal {
namespace {

constexpr char kApplicationSection[] = "m=application ";
constexpr char kMaxMessageSizeAttribute[] = "a=max-message-size:";
// Digits beyond this cannot be a size any SCTP stack takes.
constexpr size_t kMaxSizeDigits = 18;

}  // namespace

std::optional<size_t> AnnouncedMaxMessageBytes(const std::string& sdp) {
  const size_t section = sdp.find(kApplicationSection);
  if (section == std::string::npos) return std::nullopt;
  const size_t nextSection = sdp.find("\nm=", section);
  const size_t at = sdp.find(kMaxMessageSizeAttribute, section);
  if (at == std::string::npos || (nextSection != std::string::npos && at > nextSection)) {
    return kDefaultPeerMaxMessageBytes;
  }
  const size_t start = at + sizeof(kMaxMessageSizeAttribute) - 1;
  size_t end = start;
  while (end < sdp.size() && sdp[end] >= '0' && sdp[end] <= '9') ++end;
  const bool lineEnds = end == sdp.size() || sdp[end] == '\r' || sdp[end] == '\n';
  if (end == start || end - start > kMaxSizeDigits || !lineEnds) return kDefaultPeerMaxMessageBytes;
  return static_cast<size_t>(std::stoull(sdp.substr(start, end - start)));
}

}  // namespace orvan::internal
