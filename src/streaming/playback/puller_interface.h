// The interface behind which the pull player drives one source (the FFmpeg
// media puller, or the WHEP player), its listener, and the dispatch helpers
// every puller reports events through.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvan/audio_frame.h"
#include "orvan/pull_player.h"
#include "orvan/streaming_types.h"
#include "orvan/video_frame.h"
#include "streaming/playback/preview_player.h"

namespace orvan::internal {

using PullExtras = std::map<std::string, std::any>;

// Every event has an empty default. Events arrive on the puller's threads.
class IPullerListener {
 public:
  virtual ~IPullerListener() = default;
  virtual void onPullStateUpdate(PullStreamingState state, const std::string& message,
                                 const PullExtras& extras) {}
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
};

// Lock-free holder of a listener: the owner stores and clears the pointer,
// the puller's threads call through it. A detached listener must stay alive
// until the owner has stopped the puller.
template <typename L>
struct ListenerState {
  std::atomic<bool> active{true};
  std::atomic<L*> listener{nullptr};

  template <typename Action>
  void call(Action&& action) {
    if (!active.load(std::memory_order_acquire)) return;
    L* l = listener.load(std::memory_order_acquire);
    if (l != nullptr) action(*l);
  }
};

using VideoFrameOutput = std::function<void(const std::shared_ptr<IVideoFrame>&, int rotation)>;
using AudioFrameOutput = std::function<void(const AudioFrame&)>;

class IPuller {
 public:
  IPuller() : listenerState_(std::make_shared<ListenerState<IPullerListener>>()) {}
  virtual ~IPuller() = default;

  virtual bool initialize(const PullConfig& config) = 0;
  virtual void release() = 0;
  virtual bool startPull(const std::string& url, const std::string& tcUrl) = 0;
  virtual void stopPull() = 0;
  virtual bool isPlaying() const = 0;
  virtual PullStreamingState getState() const = 0;
  virtual void setPreviewPlayer(std::shared_ptr<IPreviewPlayer> player) = 0;
  virtual void setVolume(float volume) = 0;
  virtual void setMuted(bool muted) = 0;
  virtual int setPlaybackDevice(const std::string& deviceId) { return -1; }
  virtual bool ownsPlaybackDevice() const { return false; }
  virtual void setPlaybackRate(double rate) {}
  virtual void setStartPositionMs(int64_t positionMs);
  virtual std::vector<HlsQuality> hlsQualities() const { return {}; }
  virtual HlsQualityStatus hlsQualityStatus() const { return {}; }
  virtual int selectHlsQuality(int qualityId) { return 901; }
  virtual void debugTriggerRebuild();
  virtual void setReconnectPolicy(int maxAttempts, int64_t intervalMs);
  virtual int reconnectCount() const { return 0; }
  virtual int64_t reconnectIntervalMs() const { return 0; }
  virtual void setLoopEnabled(bool enabled) {}
  virtual bool isLoopEnabled() const { return false; }
  virtual void setPaused(bool paused) {}
  virtual bool isPaused() const { return false; }
  virtual void seekTo(int64_t positionMs, bool accurate) {}
  virtual int64_t positionMs() const { return -1; }
  virtual int64_t durationMs() const { return -1; }
  virtual StreamingStats getStats() const = 0;

  const std::shared_ptr<ListenerState<IPullerListener>>& listenerState() const {
    return listenerState_;
  }
  void setListener(IPullerListener* listener) {
    listenerState_->listener.store(listener, std::memory_order_release);
  }
  // Set by the owner before starting the puller.
  void setFrameOutputs(VideoFrameOutput video, AudioFrameOutput audio) {
    videoFrameCallback_ = std::move(video);
    audioFrameCallback_ = std::move(audio);
  }

  // Dispatch helpers, called on the puller's threads; each logs one line.
  void dispatchState(PullStreamingState state, const std::string& message,
                     const PullExtras& extras = {});
  void dispatchError(const StreamingError& error);
  void dispatchError(int32_t code, const std::string& message);
  void dispatchPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable);
  void dispatchPlaybackStallStateChanged(bool stalled, const std::string& reason);
  // Suppresses repeats: entering once per attempt number, leaving once per run.
  void dispatchReconnectState(bool reconnecting, int attempt, int maxAttempts,
                              const std::string& protocol, bool videoAvailable,
                              const std::string& detail);
  // Whether the presented size or rotation changed; fills the displayed size.
  bool videoSizeChanged(int width, int height, int rotation, int* outWidth, int* outHeight);

  template <typename Action>
  void notify(Action&& action) {
    listenerState_->call(std::forward<Action>(action));
  }

 protected:
  std::shared_ptr<ListenerState<IPullerListener>> listenerState_;
  int32_t lastReconnectReported_ = -1;
  int32_t lastReconnectAttempt_ = 0;
  uint64_t lastVideoSizeKey_ = 0;
  VideoFrameOutput videoFrameCallback_;
  AudioFrameOutput audioFrameCallback_;
};

// The WHEP player is built elsewhere; until a factory for it is installed the
// pull player refuses WHEP sources with "not available".
using WhepPullerFactory = std::function<std::unique_ptr<IPuller>()>;

class PullerFactory {
 public:
  static std::unique_ptr<IPuller> createRtmpPuller();
  // Null when no WHEP player is installed.
  static std::unique_ptr<IPuller> createWhepPuller();
  static void installWhepFactory(WhepPullerFactory factory);
};

}  // namespace orvan::internal
