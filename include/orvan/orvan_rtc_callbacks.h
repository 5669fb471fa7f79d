// Callback objects of the engine classes: the event handlers a client gives
// to a connection (OrvanRTCCallbacksObjc) or to the engine
// (OrvanRTCPeerCallbacksObjc, and the engine's data and input handlers).
//
// Every handler runs on orvan::MainQueue, in the order the engine raised the
// events. An empty std::function means the event is not wanted: nothing is
// converted or posted for it. Once a connection's callbacks are cleared
// (setCallbacks(nullptr)), or the engine is shut down, no handler of the
// cleared object runs any more, not even one already queued (when the clear
// is made on the main thread, as every call of the classes should be). A
// replacement lets the calls already queued for the old object run.
#ifndef ORVAN_ORVAN_RTC_CALLBACKS_H_
#define ORVAN_ORVAN_RTC_CALLBACKS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvan/orvan_c.h"
#include "orvan/orvan_rtc_values.h"

namespace orvan {

// 0 disconnected, 1 connecting, 2 connected, 3 reconnecting, 4 failed (with
// reason 9: the channel is full).
using OrvanRTCConnectionStateObjc = OrvanConnectionState;
// 0 quit, 1 dropped, 2 kicked, 3 channel dismissed, 4 token expired,
// 5 duplicate login.
using OrvanRTCUserLeaveReasonObjc = int64_t;

// Events of one channel connection. Texts documented "may be absent" come as
// std::nullopt when the engine gave none; user and channel ids come as ""
// then.
struct OrvanRTCCallbacksObjc {
  std::function<void(const std::string& channelId, const std::string& userId, int elapsedMs)>
      onJoinChannelSuccess;
  std::function<void(int secondsInChannel)> onLeaveChannel;
  std::function<void(OrvanRTCConnectionStateObjc state, int reason)> onConnectionStateChanged;
  std::function<void(OrvanRTCConnectionStateObjc state)> onLocalConnectionStateChanged;
  std::function<void(int code, const std::optional<std::string>& message)> onError;
  std::function<void(const std::optional<std::string>& reason, int reasonCode,
                     const std::optional<std::string>& ruleId)>
      onKicked;
  std::function<void(int64_t duration)> onDuration;
  std::function<void(const std::string& userId, int elapsedMs)> onUserJoined;
  std::function<void(const std::string& userId, OrvanRTCUserLeaveReasonObjc reason)> onUserLeft;
  std::function<void(const std::string& userId, bool enabled)> onRemoteVideoEnabled;
  std::function<void(const std::string& userId, bool enabled)> onRemoteAudioEnabled;
  std::function<void(const std::string& userId, OrvanRemoteVideoState state,
                     OrvanRemoteMediaStateReason reason)>
      onRemoteVideoStateChanged;
  std::function<void(const std::string& userId, OrvanRemoteAudioState state,
                     OrvanRemoteMediaStateReason reason)>
      onRemoteAudioStateChanged;
  std::function<void(const std::string& userId, OrvanSubscribeState state,
                     OrvanSubscribeStateReason reason)>
      onSubscribeStateChanged;
  std::function<void(OrvanPublishState state, OrvanPublishStateReason reason)> onPublishStateChanged;
  std::function<void(const std::string& userId, bool publishing)> onRemotePublishChanged;
  std::function<void(const std::string& userId, int width, int height)> onRemoteVideoSizeChanged;
  std::function<void(const std::string& userId, OrvanScreenShareState state)>
      onRemoteScreenShareStateChanged;
  std::function<void(const std::string& userId, int width, int height)> onFirstRemoteScreenFrame;
  std::function<void(OrvanLocalVideoState state, OrvanLocalVideoStateReason reason)>
      onLocalVideoStateChanged;
  std::function<void(OrvanLocalAudioState state, OrvanLocalAudioStateReason reason)>
      onLocalAudioStateChanged;
  std::function<void(OrvanScreenShareState state, int64_t reason)> onLocalScreenShareStateChanged;
  std::function<void(bool audioAllowed, bool videoAllowed, const std::optional<std::string>& reason)>
      onLocalPublishPermissionChanged;
  std::function<void(const std::string& userId, int width, int height, int elapsedMs)>
      onFirstRemoteVideoFrame;
  std::function<void(const std::string& userId, int elapsedMs)> onFirstRemoteAudioFrame;
  std::function<void(int elapsedMs)> onFirstLocalVideoFramePublished;
  std::function<void(int elapsedMs)> onFirstLocalAudioFramePublished;
  std::function<void(const std::string& fromUserId, const std::string& text)> onMessageReceived;
  std::function<void(OrvanNetworkQuality first, OrvanNetworkQuality second,
                     const std::optional<std::string>& userId)>
      onNetworkQuality;
  std::function<void(const std::vector<OrvanRTCVolumeInfoObjc>& volumes)> onAudioVolumeIndication;
  std::function<void(int secondsLeft)> onTokenWillExpire;
  std::function<void()> onTokenExpired;
  // Never called: remote frames reach callers through the C frame callback.
  std::function<void()> onRemoteVideoFrame;
};

// Events of the peer server (OrvanRTCEngine::setPeerCallbacks).
struct OrvanRTCPeerCallbacksObjc {
  std::function<void(int peerId)> onConnected;
  std::function<void()> onDisconnected;
  std::function<void(const std::vector<OrvanRTCPeerInfoObjc>& peers)> onPeerList;
  std::function<void(int peerId, const std::optional<std::string>& name)> onPeerOnline;
  std::function<void(int peerId)> onPeerOffline;
  std::function<void(int peerId, const std::optional<std::string>& name)> onIncomingCall;
};

// The engine's binary-data handler: the sender and exactly the bytes sent.
using OrvanRTCDataReceivedBlock =
    std::function<void(const std::string& fromUserId, const std::vector<uint8_t>& data)>;
// The engine's input-event handler.
using OrvanRTCInputEventBlock = std::function<void(const OrvanRTCInputEventObjc& event)>;
// Told on the input thread that a connection of `userId` joined the room.
using OrvanRTCMemberArrivalBlock = std::function<void(const std::string& userId)>;

}  // namespace orvan

#endif  // ORVAN_ORVAN_RTC_CALLBACKS_H_
