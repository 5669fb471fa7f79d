// The interactive engine: channels, peers, local and remote media.
#ifndef ORVAN_INTERACTIVE_ENGINE_H_
#define ORVAN_INTERACTIVE_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvan/cursor_update.h"
#include "orvan/engine_event_handler.h"
#include "orvan/engine_types.h"
#include "orvan/input_events.h"
#include "orvan/orvan_types.h"
#include "orvan/sdk_version.h"  // getSdkVersion(), also reachable from here
#include "orvan/stream_stats.h"
#include "orvan/video_frame.h"
#include "orvan/video_renderer.h"

namespace orvan {

// May replace each captured frame (screen and camera) before it is sent.
using CaptureFrameInterceptor =
    std::function<std::shared_ptr<IVideoFrame>(const std::shared_ptr<IVideoFrame>&)>;
// Sees each decoded remote camera frame; false keeps it from the renderer.
using RenderFrameInterceptor =
    std::function<bool(const std::shared_ptr<IVideoFrame>& frame, const std::string& userId)>;
// Receives one input-event JSON text (parseInputEvent reads it) with the
// sender's user id.
using InputEventCallback =
    std::function<void(const std::string& fromUser, const std::string& json)>;
// Told that a connection of `userId` joined the room (a first one, or a new
// one under a user id already seen).
using MemberArrivalCallback = std::function<void(const std::string& userId)>;
// Receives one piece of binary user data with the sender's user id.
using DataCallback =
    std::function<void(const std::string& fromUser, const std::vector<uint8_t>& data)>;

// One engine holds any number of channel connections, each addressed by a
// connection id; an empty id means the default connection "default".
// Mutators check their arguments at once and do the work later on the
// engine's own queue; later failures arrive as events. All operations may be
// called from any thread.
class IInteractiveEngine {
 public:
  struct ParticipantState {
    std::string userId;
    int32_t state = 0;
  };

  virtual ~IInteractiveEngine() = default;

  virtual ErrorCode initialize(const EngineConfig& config) = 0;
  // Detaches every handler, cancels queued events and stops all work; the
  // engine may be initialised again.
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  // Null detaches every handler of the engine, per-connection ones included,
  // and cancels the events already queued for them.
  virtual void setEventHandler(IEngineEventHandler* handler) = 0;

  virtual ErrorCode joinChannel(const std::string& channelId, const std::string& userId,
                                const std::string& token, CallType callType,
                                const ChannelMediaOptions& options) = 0;
  virtual ErrorCode leaveChannel() = 0;
  virtual ErrorCode joinChannelEx(const std::string& connectionId, const std::string& channelId,
                                  const std::string& userId, const std::string& token,
                                  CallType callType, const ChannelMediaOptions& options,
                                  IEngineEventHandler* handler) = 0;
  virtual ErrorCode setEventHandlerEx(const std::string& connectionId,
                                      IEngineEventHandler* handler) = 0;
  virtual ErrorCode leaveChannelEx(const std::string& connectionId) = 0;
  // Connections that are in a channel, in byte order.
  virtual std::vector<std::string> connectionIds() const = 0;
  virtual ErrorCode updateChannelMediaOptions(const ChannelMediaOptions& options,
                                              const std::string& connectionId) = 0;
  virtual std::vector<ParticipantState> getParticipants(const std::string& connectionId) const = 0;
  virtual PublishState getPublishState(const std::string& connectionId) const = 0;
  virtual int32_t getConferencePublishLimit(const std::string& connectionId) const = 0;
  virtual ChannelMediaOptions getChannelMediaOptions(const std::string& connectionId) const = 0;
  virtual QoeMediaIntent getQoeMediaIntent(const std::string& connectionId) const = 0;
  virtual bool isInChannel(const std::string& connectionId) const = 0;
  virtual std::string getChannelId(const std::string& connectionId) const = 0;
  virtual std::string getUserId(const std::string& connectionId) const = 0;

  virtual ErrorCode setupLocalVideo(std::shared_ptr<IVideoRenderer> renderer) = 0;
  virtual ErrorCode setCameraEnabled(bool enabled) = 0;
  virtual bool isCameraEnabled() const = 0;
  virtual ErrorCode switchCamera() = 0;
  virtual ErrorCode setVideoEncoderConfiguration(const VideoEncoderConfig& config) = 0;
  virtual ErrorCode setupRemoteVideo(const std::string& userId,
                                     std::shared_ptr<IVideoRenderer> renderer,
                                     const std::string& connectionId) = 0;
  virtual ErrorCode clearRemoteVideo(const std::string& userId,
                                     const std::string& connectionId) = 0;
  virtual ErrorCode muteRemoteVideoStream(const std::string& userId, bool mute,
                                          const std::string& connectionId) = 0;
  virtual ErrorCode enableDualStreamMode(bool enabled, int32_t lowWidth, int32_t lowHeight,
                                         int32_t lowFps, int32_t lowBitrateKbps) = 0;
  virtual ErrorCode setRemoteVideoStreamType(const std::string& userId, VideoStreamType type,
                                             const std::string& connectionId) = 0;
  virtual ErrorCode setRemoteDefaultVideoStreamType(VideoStreamType type,
                                                    const std::string& connectionId) = 0;

  virtual ErrorCode setMicrophoneEnabled(bool enabled) = 0;
  virtual bool isMicrophoneEnabled() const = 0;
  // What local audio is: the microphone (0), the system's sound (1, what the
  // default output plays) or both mixed (2); other values are refused with
  // ERR_INVALID_ARGUMENT. Chosen before the first join, it decides how the
  // call's audio is built; during a call a change between system audio and
  // mixed applies at once, a change to or from the microphone at the next
  // call (the microphone call cancels echo and plays the peers' audio, the
  // system-audio call does neither).
  virtual ErrorCode setAudioSourceType(AudioSourceType type) = 0;
  // Hexadecimal media scrambling key for peers created afterwards; empty clears.
  virtual ErrorCode setXorKey(const std::string& key) = 0;
  virtual std::string getXorKey() const = 0;
  virtual std::vector<AudioDeviceInfo> getAudioDevices(bool input) = 0;
  virtual ErrorCode muteRemoteAudioStream(const std::string& userId, bool mute,
                                          const std::string& connectionId) = 0;
  virtual void setAudioRouteToSpeaker(bool toSpeaker) = 0;
  virtual ErrorCode enableAudioVolumeIndication(int32_t intervalMs) = 0;

  virtual ErrorCode startScreenShare(const ScreenShareParams& params) = 0;
  virtual ErrorCode stopScreenShare() = 0;
  virtual bool isScreenSharing() const = 0;
  // Shares display `screenId` (an id of getAvailableScreens; 0 the first)
  // captured as `config` says: 2 before initialize, else 0 with the outcome
  // as events. startScreenShare is this for display 0.
  virtual ErrorCode startScreenCapture(int32_t screenId, const DesktopCaptureConfig& config) = 0;
  virtual ErrorCode stopScreenCapture(int32_t screenId) = 0;
  // The displays that can be shared; works without initialize and beside a
  // running capture.
  virtual std::vector<ScreenInfo> getAvailableScreens() const = 0;

  // 0 sent; other values are error codes, or -1 when signaling is not connected.
  virtual int32_t sendMessage(const std::string& message, const std::string& toUserId,
                              const std::string& connectionId) = 0;
  virtual ErrorCode renewToken(const std::string& token, int64_t expiry,
                               const std::string& connectionId) = 0;
  // Asks the signaling server to remove `userId` from the connection's room;
  // the server lets only the member it takes for the room's owner do so, and
  // its answer is logged. ERR_NOT_IN_CHANNEL without such a connection in a
  // channel.
  virtual ErrorCode kickUser(const std::string& userId, const std::string& connectionId) = 0;

  // ---- remote control and binary data: over the peer's data channel in
  // ONE_TO_ONE and MESH calls, through signaling in GROUP calls ----
  // Called on "engine_input" with the sender's user id. Replace the held
  // callback; an empty callable clears it. A delivery already queued keeps
  // the callable it captured. Free-threaded.
  virtual void setInputEventCallback(InputEventCallback callback) = 0;
  // Called on "engine_input" when a member's connection joins, queued behind
  // the input already received and ahead of any input that connection sends:
  // whoever plays input there can drop a user id's grant before the new
  // connection's first event is read. Replace and clear as above.
  virtual void setMemberArrivalCallback(MemberArrivalCallback callback) = 0;
  virtual void setDataCallback(DataCallback callback) = 0;
  // Sends one input-event JSON as a bare input frame; `reliable` matters only
  // on the signaling path of GROUP calls. Runs on the caller's thread.
  virtual void sendInputEvent(const std::string& toUser, const std::string& json,
                              const std::string& connectionId, bool reliable) = 0;
  // Serialise one record and send it with its type's reliability (moves and
  // wheel unreliable; buttons, keys and clipboard reliable). 1 for an empty
  // recipient, 900 for clipboard text that is not UTF-8, else 0 once handed
  // to sendInputEvent. Run on the caller's thread.
  virtual int32_t sendMouseMove(const std::string& toUser, const MouseMoveEvent& event,
                                const std::string& connectionId) = 0;
  virtual int32_t sendMouseButton(const std::string& toUser, const MouseButtonEvent& event,
                                  const std::string& connectionId) = 0;
  virtual int32_t sendMouseScroll(const std::string& toUser, const MouseScrollEvent& event,
                                  const std::string& connectionId) = 0;
  virtual int32_t sendKeyboard(const std::string& toUser, const KeyboardEvent& event,
                               const std::string& connectionId) = 0;
  virtual int32_t sendClipboard(const std::string& toUser, const ClipboardEvent& event,
                                const std::string& connectionId) = 0;
  // Binary user data of 1 to 65,536 bytes; `toUser` empty means every peer.
  // Runs on the caller's thread.
  virtual int32_t sendData(const uint8_t* data, size_t size, const std::string& toUser,
                           bool reliable, const std::string& connectionId) = 0;
  // To the single peer of the current peer call; no signaling fallback. The
  // far side sees it as onMessageReceived text starting "cursor:".
  // Runs on the caller's (capturer's) thread.
  virtual void sendCursorUpdate(const CursorUpdate& update) = 0;

  virtual CaptureGeometry getCaptureGeometry() const = 0;
  // Called on the capture thread; must be thread-safe. Empty removes it.
  virtual void setCaptureFrameInterceptor(CaptureFrameInterceptor interceptor) = 0;
  // Called on the decoding thread; must be thread-safe. Empty removes it.
  virtual void setRenderFrameInterceptor(RenderFrameInterceptor interceptor) = 0;

  virtual StreamStats getLocalStats(const std::string& connectionId) const = 0;
  virtual StreamStats getRemoteStats(const std::string& userId,
                                     const std::string& connectionId) const = 0;
  virtual StreamStats getDownlinkStats(const std::string& connectionId) const = 0;

  // One-to-one calls through a peer server instead of a signaling server.
  virtual ErrorCode connectPeerServer(const std::string& serverUrl, const std::string& deviceName,
                                      const std::string& apiKey) = 0;
  virtual ErrorCode disconnectPeerServer() = 0;
  virtual ErrorCode callPeer(int32_t peerId, const ChannelMediaOptions& options) = 0;
  virtual ErrorCode hangupPeer() = 0;
  // The device id the next connectPeerServer signs in with: 1 to 128 of
  // a-z, A-Z, 0-9, "-" and "_", else 1 and the stored id is kept.
  virtual ErrorCode configurePeerServer(const std::string& deviceId) = 0;
  // Accepts or declines the call ringing from `peerId`.
  virtual ErrorCode answerPeerCall(int32_t peerId, bool accept) = 0;
};

// A new engine; the caller owns it and deletes it through the interface.
IInteractiveEngine* createInteractiveEngine();

}  // namespace orvan

#endif  // ORVAN_INTERACTIVE_ENGINE_H_
