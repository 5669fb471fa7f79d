// ONE_TO_ONE and MESH negotiation over the engine's peer holders.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "engine/core/engine_context.h"
#include "engine/peers/peer_coordinator.h"

namespace orvan {

// READY, inbound OFFER, ANSWER and ICE, the JOIN of a MESH member, who offers
// in a MESH call, how crossing offers settle, and how the MESH peers' states
// become the session's local connection state. Holds no state of its own:
// the holders are the coordinator's, rosters and peer states the session's.
//
// Threads: every method runs on "engine_ctrl", asserted.
class PeerNegotiator {
 public:
  using SessionPtr = IPeerCoordinator::SessionPtr;
  using PeerState = IPeerCoordinator::PeerState;

  // `peers` is the coordinator that owns this negotiator.
  PeerNegotiator(IEngineContext& context, IPeerCoordinator& peers);
  PeerNegotiator(const PeerNegotiator&) = delete;
  PeerNegotiator& operator=(const PeerNegotiator&) = delete;

  // See IPeerCoordinator for each.
  void onReady(const SessionPtr& session, const std::string& role, const std::string& peerId);
  void onOffer(const SessionPtr& session, const std::string& from, const std::string& sdp);
  void onAnswer(const SessionPtr& session, const std::string& from, const std::string& sdp);
  void onIceCandidateReceived(const SessionPtr& session, const std::string& from,
                              const std::string& payloadText);
  void onMeshJoin(const SessionPtr& session, const std::string& userId,
                  const nlohmann::json& payload);
  void meshOfferToRoster(const SessionPtr& session);
  void meshReofferUnlessConnected(const SessionPtr& session, const std::string& userId);
  void onMeshPeerStateChanged(const SessionPtr& session, const std::string& userId,
                              PeerState state);
  void updateLocalConnectionState(const SessionPtr& session, ConnectionState state);

 private:
  IEngineContext& context_;
  IPeerCoordinator& peers_;
};

}  // namespace orvan
