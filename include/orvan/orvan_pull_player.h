// The pull player of the class interface: one pull handle of the C interface
// (orvan/orvan_pull_c.h) per object. Events are delivered on orvan::MainQueue,
// except onVideoFrame and onAudioFrame, which run synchronously on the
// player's thread. Methods are meant for the main thread.
#ifndef ORVAN_ORVAN_PULL_PLAYER_H_
#define ORVAN_ORVAN_PULL_PLAYER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvan/orvan_pull_c.h"

namespace orvan {

struct OrvanPullConfigObjc {
  int protocol = 0;  // 1 = WHEP
  std::string host;
  int port = 0;
  std::string appName, streamName, vhost, token, fullURL, thirdURL;
  bool enableTarvik = false;
  std::string tarvikAppKey, tarvikRsName;
  int maxRetryCount = 6;
  int64_t retryDelayMs = 4000;
  int bufferDurationMs = 500;
  int connectTimeoutMs = 10000;
  int contentType = 0;  // 1 = on-demand
  int audioJitterMinDelayMs = 0;
  std::string nginxT, nginxToken;
};

// One decoded picture, valid only during onVideoFrame.
struct OrvanVideoFrameObjc {
  int width = 0, height = 0, rotation = 0;
  int64_t ptsMs = 0;
  const uint8_t* yData = nullptr;
  const uint8_t* uData = nullptr;
  const uint8_t* vData = nullptr;
  int yStride = 0, uStride = 0, vStride = 0;
};

// A copied I420 picture.
struct OrvanPullSnapshot {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;  // tightly packed planes
};

struct OrvanPullCallbacksObjc {
  std::function<void(int state, const std::string& message)> onStateUpdate;
  std::function<void(int code, const std::string& message)> onError;
  std::function<void(int width, int height)> onFirstVideoFrame;
  std::function<void(int sampleRate, int channels)> onFirstAudioFrame;
  std::function<void(bool buffering)> onBufferingStateChanged;
  std::function<void(bool stalled, const std::string& reason)> onPlaybackStallStateChanged;
  std::function<void(bool reconnecting, const std::string& detail, int attempt, int maxAttempts)>
      onReconnectStateChanged;
  std::function<void(double rate)> onFrameCatchingStart;
  std::function<void()> onFrameCatchingEnd;
  std::function<void(int width, int height, int rotation, int displayWidth, int displayHeight)> onVideoSizeChanged;
  std::function<void(int64_t positionMs, int code, const std::string& message)> onSeekComplete;
  std::function<void(int64_t round, int64_t endedAtMs, int64_t durationMs)> onLoopComplete;
  std::function<void(int64_t positionMs, int64_t durationMs, bool loopUnavailable)> onPlaybackFinished;
  std::function<void(const OrvanPullStatsEx& stats)> onStats;  // texts valid during the call
  std::function<void(const OrvanVideoFrameObjc& frame)> onVideoFrame;
  std::function<void(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate, int64_t ptsMs)>
      onAudioFrame;
};

class OrvanPullPlayer {
 public:
  OrvanPullPlayer();
  ~OrvanPullPlayer();
  OrvanPullPlayer(const OrvanPullPlayer&) = delete;
  OrvanPullPlayer& operator=(const OrvanPullPlayer&) = delete;

  bool isValid() const { return handle_ != nullptr; }
  void setCallbacks(std::shared_ptr<OrvanPullCallbacksObjc> callbacks);
  void setSnapshotEnabled(bool enabled);
  // `view`: a NativeX11View* or null (no rendering).
  void setRenderView(void* view) { renderView_ = view; }
  bool startWithConfig(const OrvanPullConfigObjc& config, int64_t atPositionMs = 0);
  void stop();
  void pause();
  void resume();
  void seekToPositionMs(int64_t positionMs);
  bool switchToURL(const std::string& url, int64_t seekToMs);
  struct HlsQualityObjc {
    int qualityId, width, height;
    int64_t bandwidthBps;
  };
  std::vector<HlsQualityObjc> hlsQualities() const;
  bool selectHlsQualityId(int qualityId);
  std::optional<OrvanHlsQualityStatus> hlsQualityStatus() const;
  int state() const;
  bool isPlaying() const;
  bool isPaused() const;
  int64_t positionMs() const;
  int64_t durationMs() const;
  float volume() const;
  void setVolume(float volume);
  bool isMuted() const;
  void setMuted(bool muted);
  bool loop() const;
  void setLoop(bool loop);
  bool setXorKey(const std::string& key);
  void setPlaybackRate(float rate);
  float playbackRate() const { return playbackRateShadow_; }
  std::optional<OrvanPullStats> currentStats() const;
  void debugTriggerRebuild();
  void setReconnectCount(int count, int64_t intervalMs);
  int reconnectCount() const;
  int64_t reconnectIntervalMs() const;
  // The last frame seen while snapshots are on; empty otherwise.
  std::optional<OrvanPullSnapshot> snapshot() const;

  struct Trampolines;

 private:
  void applyCallbacks();

  OrvanPullHandle handle_ = nullptr;
  std::shared_ptr<OrvanPullCallbacksObjc> cbs_;
  std::shared_ptr<bool> alive_;  // main-queue tasks of a destroyed player find it false
  bool snapshotEnabled_ = false;
  float playbackRateShadow_ = 1.0f;
  void* renderView_ = nullptr;
  mutable std::mutex snapshotMutex_;
  std::optional<OrvanPullSnapshot> snapshot_;
};

}  // namespace orvan

#endif  // ORVAN_ORVAN_PULL_PLAYER_H_
