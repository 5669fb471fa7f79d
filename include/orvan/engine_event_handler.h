// What the interactive engine tells the application.
#ifndef ORVAN_ENGINE_EVENT_HANDLER_H_
#define ORVAN_ENGINE_EVENT_HANDLER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "orvan/engine_types.h"
#include "orvan/orvan_types.h"

namespace orvan {

// Every operation has an empty default body: override what you need.
// Events arrive one at a time, in posting order, on the engine's callback
// thread "engine_cb"; never on the thread that caused them. The engine does
// not own the handler. A handler may install or clear handlers from inside an
// event.
class IEngineEventHandler {
 public:
  virtual ~IEngineEventHandler() = default;

  virtual void onJoinChannelSuccess(const std::string& channelId, const std::string& userId,
                                    int32_t elapsedMs) {}
  virtual void onLeaveChannel(int32_t secondsInChannel) {}
  virtual void onConnectionStateChanged(ConnectionState state, int32_t reason,
                                        const std::string& message) {}
  virtual void onQoeSignalingCause(int32_t closeCode, bool terminal, bool gaveUp) {}
  virtual void onQoeLocalReceiveChanged(const std::string& userId, bool isVideo, bool enabled) {}
  virtual void reservedEvent7() {}
  virtual void reservedEvent8() {}
  virtual void onUserJoined(const std::string& userId, int32_t elapsedMs) {}
  virtual void onUserLeave(const std::string& userId, int32_t reason) {}
  virtual void onStreamStateChanged(const std::string& userId, RemoteStreamState state,
                                    int32_t reason, const std::string& message) {}
  virtual void onRemoteVideoEnabled(const std::string& userId, bool enabled) {}
  virtual void onRemoteAudioEnabled(const std::string& userId, bool enabled) {}
  virtual void reservedEvent14() {}
  virtual void onFirstRemoteVideoFrame(const std::string& userId, int32_t width, int32_t height,
                                       int32_t elapsedMs) {}
  virtual void onCameraSwitched(int32_t facing) {}
  virtual void onRemoteVideoStateChanged(const std::string& userId, RemoteVideoState state,
                                         RemoteMediaStateReason reason) {}
  virtual void onRemoteAudioStateChanged(const std::string& userId, RemoteAudioState state,
                                         RemoteMediaStateReason reason) {}
  virtual void onSubscribeStateChanged(const std::string& userId, SubscribeState state,
                                       SubscribeStateReason reason) {}
  virtual void onPublishStateChanged(PublishState state, PublishStateReason reason) {}
  virtual void onRemotePublishChanged(const std::string& userId, bool publishing) {}
  virtual void onLocalVideoStateChanged(LocalVideoState state, LocalVideoStateReason reason) {}
  virtual void onLocalAudioStateChanged(LocalAudioState state, LocalAudioStateReason reason) {}
  virtual void onLocalConnectionStateChanged(ConnectionState state) {}
  virtual void onRemoteScreenShareStateChanged(const std::string& userId, ScreenShareState state) {}
  virtual void onFirstRemoteScreenFrame(const std::string& userId, int32_t width, int32_t height) {}
  virtual void onRemoteVideoSizeChanged(const std::string& userId, int32_t width, int32_t height) {}
  virtual void onFirstRemoteVideoFrameArrived(const std::string& userId, int32_t elapsedMs) {}
  virtual void onFirstRemoteAudioFrame(const std::string& userId, int32_t elapsedMs) {}
  virtual void onFirstLocalVideoFramePublished(int32_t elapsedMs) {}
  virtual void onFirstLocalAudioFramePublished(int32_t elapsedMs) {}
  virtual void onNetworkQuality(NetworkQuality uplink, NetworkQuality downlink,
                                const std::string& userId) {}
  virtual void onAudioVolumeIndication(const std::vector<AudioVolumeInfo>& volumes) {}
  virtual void reservedEvent34() {}
  virtual void reservedEvent35() {}
  virtual void onError(ErrorCode code, const std::string& message) {}
  virtual void onWarning(WarningCode code, const std::string& message) {}
  virtual void onMessageReceived(const std::string& userId, const std::string& message) {}
  virtual void reservedEvent39() {}
  virtual void onTokenWillExpire(int32_t secondsLeft) {}
  virtual void onTokenExpired() {}
  virtual void onPeerServerConnected(int32_t myPeerId) {}
  virtual void onPeerServerDisconnected() {}
  virtual void onPeerList(const std::vector<PeerServerInfo>& peers) {}
  virtual void onPeerOnline(int32_t peerId, const std::string& name) {}
  virtual void onPeerOffline(int32_t peerId) {}
  virtual void onIncomingCall(int32_t peerId, const std::string& name) {}
  virtual void onScreenShareStarted() {}
  virtual void onScreenShareStopped(int32_t reason) {}
  virtual void onLocalPublishPermissionChanged(bool audioAllowed, bool videoAllowed,
                                               const std::string& source) {}
  virtual void onKicked(const std::string& reason, int32_t code, const std::string& ruleId) {}
  virtual void onDuration(int64_t seconds) {}
};

}  // namespace orvan

#endif  // ORVAN_ENGINE_EVENT_HANDLER_H_
