// What a WHIP publisher is configured with and what it reports to its owner.
#pragma once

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
  // Bits per second; 0 leaves libwebrtc's own limits.
  int32_t videoBitrate = 1'500'000;
  int32_t minVideoBitrateKbps = 0;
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
  int32_t lowWidth = 0;   // 0: a quarter of the main width
  int32_t lowHeight = 0;  // 0: a quarter of the main height
  int32_t lowFps = 10;
  int32_t lowBitrate = 100'000;  // bits per second
};

// The numbers of a publish that change while it runs (size, frame rate,
// bitrates, the low stream's limits), copied from `from` into `to`; the rest
// (key, tracks, Host header) belongs to one publish.
inline void CopyRunningLimits(const WhipPublishConfig& from, WhipPublishConfig& to) {
  to.width = from.width;
  to.height = from.height;
  to.fps = from.fps;
  to.videoBitrate = from.videoBitrate;
  to.minVideoBitrateKbps = from.minVideoBitrateKbps;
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
