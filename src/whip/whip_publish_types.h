// What a WHIP publisher is configured with and what it reports to its owner.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orvan/engine_types.h"

namespace orvan::internal {

// The publisher's own state. Previewing is kept for the owner's bookkeeping;
// this publisher renders no preview itself.
enum class WhipPusherState : int32_t {
  kUninitialized = 0,
  kInitialized = 1,
  kPreviewing = 2,
  kPushing = 3,
  kPushingWithPreview = 4,
};

// What the owner is told (the streaming states of the public API).
enum class WhipPushReport : int32_t {
  kIdle = 0,
  kConnecting = 1,
  kStreaming = 2,
  kReconnecting = 3,
  kStopped = 4,
  kFailed = 5,
};

struct WhipPushError {
  // 0 connection and publisher, 2 preview and camera, 4 audio capture.
  int32_t code = 0;
  std::string message;
  int32_t reportedCode = 0;
  int32_t detailCode = 0;
};

// The settings of one publisher (the WHIP part of the stream configuration).
struct WhipPublishConfig {
  int32_t width = 1280;
  int32_t height = 720;
  int32_t fps = 30;
  // Bits per second; 0: maxVideoBitrateKbps is the main encoding's maximum.
  int32_t videoBitrate = 1'500'000;
  int32_t minVideoBitrateKbps = 0;
  int32_t maxVideoBitrateKbps = 4000;
  // Host header of the WHIP requests (an nginx virtual host); empty: none.
  std::string vhost;
  // Sent as a bearer token with the offer and the DELETE; never logged.
  std::string bearerToken;
  // STUN/TURN URLs for ICE; none by default (host candidates only).
  std::vector<std::string> iceServers;
  bool publishAudio = true;
  // Screen content: resolution kept over frame rate.
  bool screencast = false;
  AudioSourceType audioSourceType = AUDIO_SOURCE_MICROPHONE;
  std::string recordingDeviceId;
  bool liveAudioScene = true;
  bool conferenceAudioScene = false;
  // Hex XOR key scrambling every sent frame (the SDK scheme); empty: none.
  std::string xorKey;
  // A second, smaller video track of the same pictures (the low stream of a
  // group call); the media server takes a publish's second video track as it.
  bool lowStream = false;
  // The low track is negotiated but idle (inactive) unless lowStream is set,
  // so that it can start later without renegotiating.
  bool lowStreamReserved = false;
  // Both at least 1: the low stream's fixed size; otherwise its longer side
  // is brought down to 320 pixels.
  int32_t lowWidth = 0;
  int32_t lowHeight = 0;
  int32_t lowFps = 10;
  int32_t lowBitrate = 100'000;  // bits per second
  int32_t lowMinBitrateKbps = 50;
};

// The encoding bounds a configuration asks for, in bits per second.
struct WhipBitrateBounds {
  int32_t mainMax = 0;
  int32_t mainMin = 0;
  int32_t lowMax = 0;
  int32_t lowMin = 0;
};
inline WhipBitrateBounds BitrateBoundsOf(const WhipPublishConfig& config) {
  WhipBitrateBounds bounds;
  bounds.mainMax = config.videoBitrate > 0 ? config.videoBitrate : config.maxVideoBitrateKbps * 1000;
  bounds.mainMin = std::min(bounds.mainMax, config.minVideoBitrateKbps * 1000);
  bounds.lowMax = config.lowBitrate;
  bounds.lowMin = std::min(bounds.lowMax, config.lowMinBitrateKbps * 1000);
  return bounds;
}

// What one sender of a running publish is set to (for diagnostics and tests).
struct WhipSenderSnapshot {
  bool present = false;
  bool trackAttached = false;
  bool active = false;
  int32_t maxBitrateBps = -1;  // -1: not set
  int32_t minBitrateBps = -1;
  double maxFramerate = -1;
  // Video: the source is in screen-content mode.
  bool screencast = false;
};

struct WhipSendersSnapshot {
  WhipSenderSnapshot audio;
  WhipSenderSnapshot video;
  WhipSenderSnapshot low;
  // The last bandwidth-estimation bounds handed to the peer connection
  // (bits per second; 0 before any).
  int32_t bweMaxBps = 0;
  int32_t bweMinBps = 0;
  // Key frames asked of each video source during this publish.
  int32_t videoKeyFrameRequests = 0;
  int32_t lowKeyFrameRequests = 0;
  // The audio source's processing switches (true: the step is on or left to
  // libwebrtc's default).
  bool echoCancellation = true;
  bool autoGainControl = true;
  bool noiseSuppression = true;
  bool highpassFilter = true;
  // Frames the low stream was given during this publish.
  int64_t lowFrames = 0;
};

// The numbers of a publish that change while it runs (size, frame rate,
// bitrates, the low stream's limits), copied from `from` into the running
// publish's copy `to`; the rest (key, tracks, Host header) stays as that
// publish was built.
inline void CopyRunningLimits(const WhipPublishConfig& from, WhipPublishConfig& to) {
  to.width = from.width;
  to.height = from.height;
  to.fps = from.fps;
  to.videoBitrate = from.videoBitrate;
  to.minVideoBitrateKbps = from.minVideoBitrateKbps;
  to.maxVideoBitrateKbps = from.maxVideoBitrateKbps;
  to.lowStream = from.lowStream;
  to.lowMinBitrateKbps = from.lowMinBitrateKbps;
  to.lowWidth = from.lowWidth;
  to.lowHeight = from.lowHeight;
  to.lowFps = from.lowFps;
  to.lowBitrate = from.lowBitrate;
}

// Threads: called on the publisher's control queue, or on the thread that
// calls release() or stopPush(); must not call back into the publisher
// synchronously with a run-and-wait call.
class IWhipPusherListener {
 public:
  virtual ~IWhipPusherListener() = default;
  virtual void onStateUpdate(WhipPushReport state, const std::string& message,
                             const std::map<std::string, std::string>& extra) = 0;
  virtual void onError(const WhipPushError& error) = 0;
};

}  // namespace orvan::internal
