// The engine's peer connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine_context.h"
#include "engine/peers/peer_coordinator.h"
#include "engine/peers/peer_holder_map.h"
#include "engine/peers/peer_negotiator.h"

namespace orvan {

// Owns the holders by remote user id and the recover deadline (both
// "engine_ctrl", or the releasing thread), and the negotiation over them. See
// IPeerCoordinator for the thread contract.
class PeerCoordinatorImpl final : public IPeerCoordinator {
 public:
  // `timeSpeed` scales the recover deadline (tests run the clock faster).
  PeerCoordinatorImpl(IEngineContext& context, double timeSpeed);
  PeerCoordinatorImpl(const PeerCoordinatorImpl&) = delete;
  PeerCoordinatorImpl& operator=(const PeerCoordinatorImpl&) = delete;

  // ---- negotiation (peer_negotiator.cc) ----
  void onReady(const SessionPtr& session, const std::string& role,
               const std::string& peerId) override;
  void onOffer(const SessionPtr& session, const std::string& from, const std::string& sdp) override;
  void onAnswer(const SessionPtr& session, const std::string& from,
                const std::string& sdp) override;
  void onIceCandidateReceived(const SessionPtr& session, const std::string& from,
                              const std::string& payloadText) override;
  void onMeshJoin(const SessionPtr& session, const std::string& userId,
                  const nlohmann::json& payload) override;
  void meshOfferToRoster(const SessionPtr& session) override;
  void meshReofferUnlessConnected(const SessionPtr& session, const std::string& userId) override;
  void onMeshPeerStateChanged(const SessionPtr& session, const std::string& userId,
                              PeerState state) override;
  void updateLocalConnectionState(const SessionPtr& session, ConnectionState state) override;

  // ---- holders ----
  std::shared_ptr<PeerHolder> ensurePeerHolder(const SessionPtr& session,
                                               const std::string& peerId) override;
  void disposePeerHolder(const std::string& peerId) override;
  void disposeAllPeerHolders() override;
  std::shared_ptr<PeerHolder> peerHolder(const std::string& peerId) const override;
  std::vector<std::shared_ptr<PeerHolder>> holders() const override;

  // ---- the connection-state policy ----
  void onPeerConnectionStateChangedOnQueue(const std::string& peerId, PeerState state,
                                           uint64_t holderSerial) override;
  void disarmPeerRecoverDeadline(const char* reason) override;

  // ---- the holders' share of the local media ----
  size_t peerHolderCount() const override;
  void setPeersLocalVideoSendEnabled(bool enabled) override;
  void setPeersLocalAudioSendEnabled(bool enabled) override;
  void setPeersScreenTrack(bool attach) override;
  void setPeersVideoSendCaps(const internal::PeerSendCaps& caps) override;

  // ---- PeerHolder::Listener ("ie_sig") ----
  void onOfferCreated(const std::string& peerId, const std::string& sdp,
                      uint64_t holderSerial) override;
  void onAnswerCreated(const std::string& peerId, const std::string& sdp,
                       uint64_t holderSerial) override;
  void onIceCandidate(const std::string& peerId, const std::string& candidate,
                      const std::string& sdpMid, int sdpMLineIndex,
                      uint64_t holderSerial) override;
  void onRemoteVideoTrack(const std::string& peerId) override;
  void onRemoteAudioTrack(const std::string& peerId) override;
  void onRemoteScreenFirstFrame(const std::string& peerId, int width, int height) override;
  bool onRemoteVideoFrame(const std::string& peerId,
                          const std::shared_ptr<IVideoFrame>& frame) override;
  void onPeerConnectionStateChanged(const std::string& peerId, PeerState state,
                                    PeerHolder* holder) override;
  void onDataChannelMessage(const std::string& peerId, const std::string& text) override;
  void onDataChannelBinary(const std::string& peerId, const uint8_t* data, size_t size) override;
  void onPeerStats(const std::string& peerId, const StreamStats& remote,
                   const StreamStats& local) override;

 private:
  // Applies the session's remote media options and tells the application
  // whether the peer announced that medium on (unknown counts as on).
  void announceRemoteTrack(const std::string& peerId, bool video);
  // The session whose signaling carries `peerId`'s negotiation: the one its
  // holder was made for, without a holder the peer session.
  SessionPtr signalingSessionFor(const std::string& peerId) const;
  // False when `peerId`'s holder is no longer the one with `holderSerial`:
  // a reply queued before its holder was replaced must not reach the peer,
  // which would take it for the new holder's.
  bool isCurrentHolder(const std::string& peerId, uint64_t holderSerial, const char* what) const;
  // Negotiation replies leave through that session's signaling client ("engine_ctrl").
  void onOfferCreatedOnQueue(const std::string& peerId, const std::string& sdp,
                             uint64_t holderSerial);
  void onAnswerCreatedOnQueue(const std::string& peerId, const std::string& sdp,
                              uint64_t holderSerial);
  void onIceCandidateOnQueue(const std::string& peerId, const std::string& candidate,
                             const std::string& sdpMid, int sdpMLineIndex, uint64_t holderSerial);
  // A disconnected ONE_TO_ONE peer gets 15 s (scaled by the time speed) to
  // come back before it counts as failed. One deadline per engine; every arm
  // and clear moves the epoch on, so a late timer does nothing.
  void armPeerRecoverDeadline(const std::string& peerId, uint64_t holderSerial);
  void onPeerRecoverDeadline(uint64_t epoch);
  void onPeerServerCallState(const std::string& peerId, PeerState state, uint64_t holderSerial);
  // After a ONE_TO_ONE peer's connection was disposed as failed: a new one,
  // offered by this side, while the peer is still a participant.
  void renegotiateWithPeerInChannel(const SessionPtr& session, const std::string& peerId);
  // Runs `task` on "engine_ctrl"; dropped when that executor is gone or shut down.
  void postControl(std::function<void()> task);

  IEngineContext& context_;
  const double timeSpeed_;
  PeerHolderMap holders_;
  PeerNegotiator negotiator_;
};

}  // namespace orvan
