// The pure rules of ONE_TO_ONE and MESH peer connections: who offers, and
// which local connection state the peers' states add up to.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "api/peer_connection_interface.h"
#include "orvan/orvan_types.h"

namespace orvan::internal {

using PeerConnectionState = webrtc::PeerConnectionInterface::PeerConnectionState;

// MESH: of two members, the one whose user id sorts first (byte order, a
// proper prefix first) keeps its offer when offers cross and offers again
// after a failure; the other answers or waits. ONE_TO_ONE: when both sides
// offer a new connection after a failure, the same side keeps its offer.
bool OffersFirst(const std::string& ownUserId, const std::string& remoteUserId);

// MESH: connected when any peer is connected or none is recorded, else
// connecting when any is new or connecting, else reconnecting.
ConnectionState MeshLocalConnectionState(const std::map<std::string, PeerConnectionState>& peers);

// ONE_TO_ONE: the local uplink state one peer's state means; none for "new".
std::optional<ConnectionState> OneToOneLocalConnectionState(PeerConnectionState state);

// "new", "connecting", "connected", "disconnected", "failed", "closed" or "unknown".
const char* PeerConnectionStateName(PeerConnectionState state);

}  // namespace orvan::internal

namespace orvan::internal {

// The largest data-channel message a peer takes when its description has a
// data section without "a=max-message-size" (RFC 8841).
inline constexpr size_t kDefaultPeerMaxMessageBytes = 65536;

// The message-size limit a remote description announces for its data
// section: the attribute's value, 0 meaning "any size"; the RFC's default
// when the attribute is absent or unreadable. None when the description has
// no data section (the limit in force stays).
std::optional<size_t> AnnouncedMaxMessageBytes(const std::string& sdp);

}  // namespace orvan::internal
