// Turns the engine's events for one connection into calls of the caller's C
// record, feeding the session's QoE bookkeeping on the way. Each event pins
// the session (a session being destroyed drops it), copies the record it runs
// with and calls the function without holding any lock. Peer-server events go
// through the session's peer-server gate instead of the record.
#pragma once

#include <string>

#include "c_api/engine_session.h"
#include "orvan/engine_event_handler.h"

namespace orvan::capi {

class EngineEventBridge : public IEngineEventHandler {
 public:
  // `connectionSlot` null: the engine-wide handler ("default").
  EngineEventBridge(SessionRef<InteractiveEngineSession> entry,
                    const InteractiveEngineSession::RecordSlot* connectionSlot,
                    std::string connectionId);

  void onJoinChannelSuccess(const std::string& channelId, const std::string& userId,
                            int32_t elapsedMs) override;
  void onLeaveChannel(int32_t secondsInChannel) override;
  void onConnectionStateChanged(ConnectionState state, int32_t reason,
                                const std::string& message) override;
  void onQoeSignalingCause(int32_t closeCode, bool terminal, bool gaveUp) override;
  void onQoeLocalReceiveChanged(const std::string& userId, bool isVideo, bool enabled) override;
  void onUserJoined(const std::string& userId, int32_t elapsedMs) override;
  void onUserLeave(const std::string& userId, int32_t reason) override;
  void onStreamStateChanged(const std::string& userId, RemoteStreamState state, int32_t reason,
                            const std::string& message) override;
  void onRemoteVideoEnabled(const std::string& userId, bool enabled) override;
  void onRemoteAudioEnabled(const std::string& userId, bool enabled) override;
  void onFirstRemoteVideoFrame(const std::string& userId, int32_t width, int32_t height,
                               int32_t elapsedMs) override;
  void onRemoteVideoStateChanged(const std::string& userId, RemoteVideoState state,
                                 RemoteMediaStateReason reason) override;
  void onRemoteAudioStateChanged(const std::string& userId, RemoteAudioState state,
                                 RemoteMediaStateReason reason) override;
  void onSubscribeStateChanged(const std::string& userId, SubscribeState state,
                               SubscribeStateReason reason) override;
  void onPublishStateChanged(PublishState state, PublishStateReason reason) override;
  void onRemotePublishChanged(const std::string& userId, bool publishing) override;
  void onLocalVideoStateChanged(LocalVideoState state, LocalVideoStateReason reason) override;
  void onLocalAudioStateChanged(LocalAudioState state, LocalAudioStateReason reason) override;
  void onLocalConnectionStateChanged(ConnectionState state) override;
  void onRemoteScreenShareStateChanged(const std::string& userId, ScreenShareState state) override;
  void onFirstRemoteScreenFrame(const std::string& userId, int32_t width, int32_t height) override;
  void onRemoteVideoSizeChanged(const std::string& userId, int32_t width, int32_t height) override;
  void onFirstRemoteVideoFrameArrived(const std::string& userId, int32_t elapsedMs) override;
  void onFirstRemoteAudioFrame(const std::string& userId, int32_t elapsedMs) override;
  void onFirstLocalVideoFramePublished(int32_t elapsedMs) override;
  void onFirstLocalAudioFramePublished(int32_t elapsedMs) override;
  void onNetworkQuality(NetworkQuality uplink, NetworkQuality downlink,
                        const std::string& userId) override;
  void onAudioVolumeIndication(const std::vector<AudioVolumeInfo>& volumes) override;
  void onError(ErrorCode code, const std::string& message) override;
  void onMessageReceived(const std::string& userId, const std::string& message) override;
  void onTokenWillExpire(int32_t secondsLeft) override;
  void onTokenExpired() override;
  void onPeerServerConnected(int32_t myPeerId) override;
  void onPeerServerDisconnected() override;
  void onPeerList(const std::vector<PeerServerInfo>& peers) override;
  void onPeerOnline(int32_t peerId, const std::string& name) override;
  void onPeerOffline(int32_t peerId) override;
  void onIncomingCall(int32_t peerId, const std::string& name) override;
  void onScreenShareStarted() override;
  void onScreenShareStopped(int32_t reason) override;
  void onLocalPublishPermissionChanged(bool audioAllowed, bool videoAllowed,
                                       const std::string& source) override;
  void onKicked(const std::string& reason, int32_t code, const std::string& ruleId) override;
  void onDuration(int64_t seconds) override;

  const std::string& connectionId() const { return connectionId_; }

 private:
  // Pins the session and calls deliver(session, record); nothing when the
  // session is gone or being destroyed.
  template <typename Deliver>
  void deliver(Deliver&& deliver);
  // The same for peer-server events, through the session's gate.
  template <typename Deliver>
  void deliverPeerServer(Deliver&& deliver);

  const SessionRef<InteractiveEngineSession> entry_;
  const InteractiveEngineSession::RecordSlot* const connectionSlot_;
  const std::string connectionId_;
};

}  // namespace orvan::capi
