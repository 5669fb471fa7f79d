// A GROUP call's media: WHIP publishing of the local user and WHEP
// subscriptions of the remote participants.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvan/engine_types.h"
#include "orvan/orvan_types.h"
#include "orvan/stream_stats.h"
#include "orvan/video_frame.h"
#include "orvan/video_renderer.h"

namespace orvan {

struct StreamConfig;

enum AutoSubscribeEvent : int32_t {
  AUTO_SUBSCRIBE_BOUND = 0,
  AUTO_SUBSCRIBE_MEDIA_CHANGED = 1,
  AUTO_SUBSCRIBE_PUBLISH_CHANGED = 2,
};

// One per GROUP channel session. The engine calls it from "engine_ctrl"; the
// uplink, subscribe-state and remote-frame callbacks run on the controller's
// own threads, the others are re-posted by the engine.
class GroupSessionController {
 public:
  using UplinkStateCallback = std::function<void(ConnectionState state)>;
  using SubscribeStateCallback =
      std::function<void(const std::string& userId, RemoteStreamState state, int32_t reason)>;
  using CameraErrorCallback = std::function<void(int32_t code, const std::string& message)>;
  using AutoSubscribeHook = std::function<void(const std::string& userId, AutoSubscribeEvent)>;
  using SlotBindResultHook = std::function<void(int32_t slot, const std::string& stream, bool ok,
                                                int32_t httpStatus, bool reapplied)>;
  using RemoteFrameHook =
      std::function<bool(const std::string& userId, const std::shared_ptr<IVideoFrame>& frame)>;

  virtual ~GroupSessionController() = default;

  // Stops publishing and every subscription and closes their connections.
  virtual void dispose() = 0;

  virtual void addParticipant(const std::string& userId, const std::string& playUrl,
                              const std::string& hostHeader, int32_t lowStream,
                              int32_t publishing) = 0;
  virtual void removeParticipant(const std::string& userId) = 0;
  virtual void setParticipantLowStream(const std::string& userId, int32_t lowStream) = 0;
  virtual void setParticipantPublishing(const std::string& userId, bool publishing) = 0;
  virtual void setParticipantRenderer(const std::string& userId,
                                      std::shared_ptr<IVideoRenderer> renderer) = 0;
  // The user id owning the slot, or empty.
  virtual std::string applySlotBindResult(int32_t slot, const std::string& stream, bool ok) = 0;

  // False when the publisher cannot be initialised or started.
  virtual bool startPublishing(const std::string& publishUrl, const StreamConfig& config,
                               void* previewTarget) = 0;
  virtual void pushVideoFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;
  virtual void setCameraEnabled(bool enabled) = 0;
  virtual void setScreenShareActive(bool active) = 0;
  virtual void setPublishGateOpen(bool open) = 0;
  virtual void setPublishVideoEnabled(bool enabled) = 0;
  virtual void setPublishAudioEnabled(bool enabled) = 0;
  virtual void setMicrophoneEnabled(bool enabled) = 0;
  virtual void setMicrophoneMuted(bool muted) = 0;
  // The published video: size (both sides at least 1, or both 0), frame
  // rate and bitrate bounds in kbps; out-of-range values leave their field.
  // Kept for a publisher started later.
  virtual void updatePublishVideoConfig(int32_t width, int32_t height, int32_t fps, int32_t maxKbps,
                                        int32_t minKbps) = 0;
  // Ignored below 1.
  virtual void setPublishVideoBitrate(int32_t kbps) = 0;
  // Shows the published camera pictures; false without a running publisher.
  // An empty renderer detaches the preview.
  virtual bool setLocalPreview(std::shared_ptr<IVideoRenderer> renderer) = 0;
  // Moves every receive connection's audio to the playout device (empty:
  // the system default), now and for connections made later; 0, or -1 when
  // one of them refused it.
  virtual int32_t setPlaybackDevice(const std::string& deviceId) = 0;
  // What the subscriptions receive: the session's switches, the default for
  // users without a choice of their own, and one user's choice.
  virtual void setSubscriptionOptions(bool audio, bool video) = 0;
  virtual void setDefaultAudioEnabled(bool enabled) = 0;
  virtual void setDefaultVideoEnabled(bool enabled) = 0;
  virtual void setParticipantMediaEnabled(const std::string& userId, bool audio, bool video) = 0;
  // Low (true) or high stream of one user; false when the user is unknown.
  virtual bool setRemoteVideoStreamType(const std::string& userId, bool low) = 0;
  virtual void setRemoteDefaultVideoStreamType(bool low) = 0;
  // Each participant with its state value.
  virtual std::vector<std::pair<std::string, int32_t>> participantSnapshot() const = 0;
  // host:port of the media edge of the subscriptions.
  virtual void setSubscribeEdge(const std::string& address) = 0;
  // Host header of the requests to the media edge, and to members whose play
  // URL came without one; empty: none.
  virtual void setPullDomain(const std::string& domain) = 0;

  virtual void setUplinkStateCallback(UplinkStateCallback callback) = 0;
  virtual void setSubscribeStateCallback(SubscribeStateCallback callback) = 0;
  virtual void setCameraErrorCallback(CameraErrorCallback callback) = 0;
  virtual void setAutoSubscribeHook(AutoSubscribeHook hook) = 0;
  virtual void setSlotBindResultHook(SlotBindResultHook hook) = 0;
  virtual void setRemoteFrameHook(RemoteFrameHook hook) = 0;

  // The media scrambling key (hex) for publishing and receiving; taken by
  // connections made after the call.
  virtual void setXorKey(const std::string& hexKey) = 0;
  // Receive figures, one entry per subscribed participant.
  virtual std::vector<StreamStats> remoteStats() = 0;
  // Uplink figures of the publisher; false while not publishing.
  virtual bool uplinkStats(StreamStats& out) = 0;
};

}  // namespace orvan
