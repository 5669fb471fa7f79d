// The interactive engine: channels, peers, local and remote media.
#ifndef ORVAN_INTERACTIVE_ENGINE_H_
#define ORVAN_INTERACTIVE_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvan/engine_event_handler.h"
#include "orvan/engine_types.h"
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

  // 0 sent; other values are error codes, or -1 when signaling is not connected.
  virtual int32_t sendMessage(const std::string& message, const std::string& toUserId,
                              const std::string& connectionId) = 0;
  virtual ErrorCode renewToken(const std::string& token, int64_t expiry,
                               const std::string& connectionId) = 0;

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
};

// A new engine; the caller owns it and deletes it through the interface.
IInteractiveEngine* createInteractiveEngine();

}  // namespace orvan

#endif  // ORVAN_INTERACTIVE_ENGINE_H_
