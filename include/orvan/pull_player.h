// The playback side of the SDK: the pull player plays one live or on-demand
// source (RTMP, HLS, HTTP, a local file, WHEP) into a native view and the
// audio output, and reports a fixed set of events to its listener.
#ifndef ORVAN_PULL_PLAYER_H_
#define ORVAN_PULL_PLAYER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvan/streaming_types.h"

namespace orvan {

enum class PullStreamingState : int32_t {
  IDLE = 0,
  CONNECTING = 1,
  BUFFERING = 2,
  PLAYING = 3,
  RECONNECTING = 4,
  PAUSED = 5,
  STOPPED = 6,
  FAILED = 7,
};

// "IDLE" ... "FAILED"; "UNKNOWN" for any other value.
const char* PullStateName(PullStreamingState state);

// The playback configuration. Fields marked WHEP are read by the WHEP player only.
struct PullConfig {
  StreamingProtocol protocol = StreamingProtocol::RTMP;  // RTMP: media puller; RTC: WHEP
  int32_t slotCount = 1;                                 // WHEP
  bool sessionOnly = false;                              // WHEP
  int32_t slotSourceTimeoutMs = 5000;                    // WHEP
  bool detectNoMedia = true;                             // WHEP
  bool receiveAudio = true;                              // WHEP
  bool receiveVideo = true;                              // WHEP
  std::string xorKey;                                    // hex; set through setXorKey
  int32_t maxRetryCount = 6;
  int64_t retryDelayMs = 4000;
  bool windowOnlyReconnect = false;  // WHEP
  int32_t bufferDurationMs = 500;    // carried through
  int32_t audioJitterMinDelayMs = 150;  // WHEP
  int32_t connectTimeoutMs = 10000;     // media puller: connect and read timeout
  bool feedEchoReference = false;       // WHEP
  std::string host;
  int32_t port = 0;
  std::string appName;
  std::string streamName;
  bool enableTarvik = false;
  std::string tarvikAppKey;
  std::string tarvikRsName;
  std::string vhost;
  std::string token;
  std::string nginxT;
  std::string nginxToken;
  std::string thirdUrl;  // declared external rtmp(s) address
  std::string fullUrl;   // complete non-RTMP address played as it is
  bool useLocalServer = false;
};

struct HlsQuality {
  int32_t qualityId = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t bandwidthBps = 0;
};

// selectHlsQuality: let the bandwidth choose the variant.
inline constexpr int32_t kHlsQualityAuto = -1;

struct HlsQualityStatus {
  int32_t currentQualityId = -1;
  int32_t requestedQualityId = -1;
  uint64_t generation = 0;
  int32_t state = 0;  // 0 idle, 1 pending, 2 applied, 3 failed
};

struct ReconnectInfo {
  bool reconnecting = true;
  int32_t attempt = 0;
  int32_t maxAttempts = 0;
  std::string protocol;
  bool networkAvailable = true;
  bool videoAvailable = true;
};

// Events of one player. They arrive on the player's own threads; a listener
// must not call the player's blocking operations (start, stop, release) from
// inside them.
class IPullListener {
 public:
  virtual ~IPullListener() = default;
  virtual void onPullStateUpdate(PullStreamingState state, const std::string& message) {}
  virtual void onPullError(const StreamingError& error) {}
  virtual void onPullStats(const StreamingStats& stats) {}
  virtual void onFirstVideoFrame(int width, int height) {}
  virtual void onFirstAudioFrame(int sampleRate, int channels) {}
  virtual void onBufferingStateChanged(bool buffering) {}
  virtual void onLoopComplete(int64_t round, int64_t endedAtMs, int64_t durationMs) {}
  virtual void onSeekComplete(int64_t positionMs, int code, const std::string& message) {}
  virtual void onReconnectStateChanged(const ReconnectInfo& info, const std::string& detail) {}
  virtual void onPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable) {}
  virtual void onPlaybackStallStateChanged(bool stalled, const std::string& reason) {}
  virtual void onFrameCatchingStart(double rate) {}
  virtual void onFrameCatchingEnd() {}
  virtual void onVideoSizeChanged(int width, int height, int rotation, int displayWidth,
                                  int displayHeight) {}
  // I420 planes, valid only during the call.
  virtual void onVideoFrame(int width, int height, const uint8_t* y, int yStride, const uint8_t* u,
                            int uStride, const uint8_t* v, int vStride, int64_t timestampMs,
                            int rotation) {}
  virtual void onAudioFrame(const int16_t* samples, int samplesPerChannel, int channels,
                            int sampleRate, int64_t timestampMs) {}
  virtual bool wantsVideoFrames() const { return false; }
};

// Return codes: 0 success, 1 bad argument or refused source, 2 not
// initialised, 6 invalid state, 900 internal failure, 901 not supported.
class IPullPlayer {
 public:
  static std::unique_ptr<IPullPlayer> create();

  virtual ~IPullPlayer() = default;
  virtual int initialize(const PullConfig& config) = 0;
  virtual void release() = 0;
  // `view`: a native view (NativeX11View*) or null for no video output.
  virtual int startPull(const std::string& url, void* view) = 0;
  // Plays `url` in place of the current source, from its first video frame on
  // (a pause is kept). `resumePositionMs` -1: where the current source is.
  // 0 buffering, 1 empty `url`, 901 an rtmp(s) address (play it with
  // startPull), 6 nothing playing, 900 the new source could not start; one
  // that fails later is dropped and the current source plays on.
  virtual int switchUrl(const std::string& url, int64_t resumePositionMs) = 0;
  virtual void stopPull() = 0;
  virtual bool isPlaying() const = 0;
  virtual PullStreamingState getState() const = 0;
  virtual void setVolume(float volume) = 0;
  virtual float getVolume() const = 0;
  virtual void setMuted(bool muted) = 0;
  virtual int setXorKey(const std::string& key) = 0;
  virtual std::string getXorKey() const = 0;
  virtual void setPlaybackRate(double rate) = 0;
  virtual void setStartPositionMs(int64_t positionMs) = 0;
  virtual void debugTriggerRebuild() = 0;
  virtual void setReconnectPolicy(int count, int64_t intervalMs) = 0;
  virtual int reconnectCount() const = 0;
  virtual int64_t reconnectIntervalMs() const = 0;
  virtual void setLoopEnabled(bool enabled) = 0;
  virtual bool isLoopEnabled() const = 0;
  virtual void setPaused(bool paused) = 0;
  virtual bool isPaused() const = 0;
  virtual void seekTo(int64_t positionMs, bool accurate) = 0;
  virtual std::vector<HlsQuality> hlsQualities() const = 0;
  virtual HlsQualityStatus hlsQualityStatus() const = 0;
  // HLS variants: a master playlist starts with its first variant and then
  // follows the measured bandwidth; selecting a quality id fixes that variant
  // (0 accepted, 1 unknown id, 6 ending, 901 no variants or a scrambled
  // stream), selecting kHlsQualityAuto (-1) returns to the bandwidth choice.
  virtual int selectHlsQuality(int qualityId) = 0;
  virtual int64_t positionMs() const = 0;
  virtual int64_t durationMs() const = 0;
  virtual bool isMuted() const = 0;
  virtual void setPullListener(IPullListener* listener) = 0;
  virtual StreamingStats getStats() const = 0;
};

}  // namespace orvan

#endif  // ORVAN_PULL_PLAYER_H_
