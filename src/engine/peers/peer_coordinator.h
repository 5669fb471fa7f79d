// The engine's peer connections: holders, negotiation and their states.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "engine/peers/peer_holder.h"
#include "orvan/interactive_engine.h"

namespace orvan {

class ChannelSession;

namespace internal {
struct PeerSendCaps;
}  // namespace internal

// One peer holder per remote user id across all sessions, made on first need
// from the shared WebRTC stack; ONE_TO_ONE and MESH negotiation; and the
// policy that turns peer connection states into the session's local
// connection state, with a recover deadline for a disconnected ONE_TO_ONE
// peer. It is every holder's listener.
//
// Threads: the listener callbacks come on "ie_sig" (the frame operations on
// the decoding thread) and move their state work to "engine_ctrl"; every
// other method runs on "engine_ctrl", those that release also runs (holder
// disposal, the count and send caps, disarming) also on the releasing thread.
class IPeerCoordinator : public PeerHolder::Listener {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;
  using PeerState = webrtc::PeerConnectionInterface::PeerConnectionState;

  ~IPeerCoordinator() override = default;

  // ---- negotiation, called by the inbound dispatch. OFFER, ANSWER and ICE
  // are taken only from the peer named by READY, a participant of the
  // session or a MESH roster member ----
  virtual void onReady(const SessionPtr& session, const std::string& role,
                       const std::string& peerId) = 0;
  virtual void onOffer(const SessionPtr& session, const std::string& from,
                       const std::string& sdp) = 0;
  virtual void onAnswer(const SessionPtr& session, const std::string& from,
                        const std::string& sdp) = 0;
  virtual void onIceCandidateReceived(const SessionPtr& session, const std::string& from,
                                      const std::string& payloadText) = 0;
  virtual void onMeshJoin(const SessionPtr& session, const std::string& userId,
                          const nlohmann::json& payload) = 0;
  // Offers to every roster member whose peer connection is not recorded as connected.
  virtual void meshOfferToRoster(const SessionPtr& session) = 0;
  virtual void meshReofferUnlessConnected(const SessionPtr& session, const std::string& userId) = 0;
  // The MESH policy for one peer connection's state: records it, disposes a
  // failed peer and re-offers when the own id is the smaller one, then
  // derives the session's local connection state.
  virtual void onMeshPeerStateChanged(const SessionPtr& session, const std::string& userId,
                                      PeerState state) = 0;
  // Stores the session's local uplink state; reports only a change.
  virtual void updateLocalConnectionState(const SessionPtr& session, ConnectionState state) = 0;

  // ---- holders ----
  // The holder of `peerId`, made on first need for `session` (its media
  // options and views; its signaling carries the holder's negotiation; null:
  // the peer session); null without an initialised WebRTC stack or when the
  // peer connection could not be created.
  virtual std::shared_ptr<PeerHolder> ensurePeerHolder(const SessionPtr& session,
                                                       const std::string& peerId) = 0;
  // Takes the holder out of the map, disposes it and destroys it on "ie_sig".
  virtual void disposePeerHolder(const std::string& peerId) = 0;
  virtual void disposeAllPeerHolders() = 0;
  // The current holder of `peerId`, or null.
  virtual std::shared_ptr<PeerHolder> peerHolder(const std::string& peerId) const = 0;
  // In byte order of peer id.
  virtual std::vector<std::shared_ptr<PeerHolder>> holders() const = 0;

  // ---- the connection-state policy ----
  // The policy per call type; `holderSerial` is the reporting holder's serial().
  virtual void onPeerConnectionStateChangedOnQueue(const std::string& peerId, PeerState state,
                                                   uint64_t holderSerial) = 0;
  virtual void disarmPeerRecoverDeadline(const char* reason) = 0;

  // ---- the holders' share of the local media ----
  virtual size_t peerHolderCount() const = 0;
  virtual void setPeersLocalVideoSendEnabled(bool enabled) = 0;
  virtual void setPeersLocalAudioSendEnabled(bool enabled) = 0;
  virtual void setPeersScreenTrack(bool attach) = 0;
  virtual void setPeersVideoSendCaps(const internal::PeerSendCaps& caps) = 0;
};

}  // namespace orvan
