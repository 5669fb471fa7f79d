// The object behind IPullPlayer: owns the configuration, the current puller
// and, during a source switch, one pending puller that takes over at its
// first video frame (a pending puller that fails is abandoned and the
// current one plays on); owns the preview player and forwards puller events.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvan/pull_player.h"
#include "streaming/playback/pull_source.h"
#include "streaming/playback/puller_interface.h"

namespace orvan::internal {

using streaming::ResolveResult;

// Threads: control calls from application threads (serialised by mutex_);
// puller events arrive on the pullers' threads and take no lock on the
// forwarding path. A pending puller's events (swap, abandon) take mutex_
// briefly; no puller is stopped while mutex_ is held, except the active one
// by stopPull and release, whose listener takes no lock.
class PullPlayerImpl : public IPullPlayer, public IPullerListener {
 public:
  PullPlayerImpl();
  ~PullPlayerImpl() override;

  int initialize(const PullConfig& config) override;
  void release() override;
  int startPull(const std::string& url, void* view) override;
  int switchUrl(const std::string& url, int64_t resumePositionMs) override;
  void stopPull() override;
  bool isPlaying() const override { return state_ == PullStreamingState::PLAYING; }
  PullStreamingState getState() const override { return state_; }
  void setVolume(float volume) override;
  float getVolume() const override;
  void setMuted(bool muted) override;
  int setXorKey(const std::string& key) override;
  std::string getXorKey() const override;
  void setPlaybackRate(double rate) override;
  void setStartPositionMs(int64_t positionMs) override;
  void debugTriggerRebuild() override;
  void setReconnectPolicy(int count, int64_t intervalMs) override;
  int reconnectCount() const override;
  int64_t reconnectIntervalMs() const override;
  void setLoopEnabled(bool enabled) override;
  bool isLoopEnabled() const override { return loopEnabled_; }
  void setPaused(bool paused) override;
  bool isPaused() const override;
  void seekTo(int64_t positionMs, bool accurate) override;
  std::vector<HlsQuality> hlsQualities() const override;
  HlsQualityStatus hlsQualityStatus() const override;
  int selectHlsQuality(int qualityId) override;
  int64_t positionMs() const override;
  int64_t durationMs() const override;
  bool isMuted() const override;
  void setPullListener(IPullListener* listener) override;
  StreamingStats getStats() const override;
  // The output device for audio (empty: the system default).
  int applyPlaybackDevice(const std::string& deviceId);

  // IPullerListener (the active puller's threads).
  void onPullStateUpdate(PullStreamingState state, const std::string& message, const PullExtras& extras) override;
  void onPullError(const StreamingError& error) override;
  void onFirstVideoFrame(int width, int height) override;
  void onFirstAudioFrame(int sampleRate, int channels) override;
  void onBufferingStateChanged(bool buffering) override;
  void onLoopComplete(int64_t round, int64_t endedAtMs, int64_t durationMs) override;
  void onSeekComplete(int64_t positionMs, int code, const std::string& message) override;
  void onReconnectStateChanged(const ReconnectInfo& info, const std::string& detail) override;
  void onPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable) override;
  void onPlaybackStallStateChanged(bool stalled, const std::string& reason) override;
  void onFrameCatchingStart(double rate) override;
  void onFrameCatchingEnd() override;
  void onVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight) override;

 private:
  class PendingSourceEvents;
  template <typename Action>
  void forward(Action&& action) {
    listener_.call(std::forward<Action>(action));
  }
  void reportError(int code, const std::string& message);
  std::unique_ptr<IPuller> createPuller(int* code);
  int resolve(const std::string& url, ResolveResult* result);
  int resolveExternal(const std::string& source, ResolveResult* result);
  int proceedWithUrl(const ResolveResult& result, void* view);
  void wireFrameCallbacks(IPuller& puller, const std::shared_ptr<std::atomic<bool>>& flag);
  void configurePuller(IPuller& puller);
  void appliedVolume(float* applied, bool* muted) const;
  // The pending puller `source` showed its first video frame: it becomes the
  // active one (its thread).
  void onPendingReady(const IPuller* source, int width, int height);
  // The pending puller `source` failed: the switch is abandoned, the active
  // puller plays on (its thread, or switchUrl's).
  void onPendingFailed(const IPuller* source, const std::string& reason);
  // Under mutex_, with pendingPuller_ already moved out: no switch pending.
  void clearPendingLocked();
  // Stops and destroys abandoned pending pullers and the pullers a swap
  // retired (caller's thread, without mutex_).
  void reapDeadPending();
  // Reports the size through onFirstVideoFrame when it differs from the last one.
  void reportVideoSizeIfNew(int width, int height);

  std::atomic<bool> loopEnabled_{false};
  std::atomic<int64_t> startPositionMs_{-1};
  int32_t reconnectCount_ = -1;
  int64_t reconnectIntervalMs_ = -1;
  std::atomic<double> playbackRate_{1.0};

  mutable std::mutex mutex_;
  PullConfig config_;
  std::atomic<bool> initialized_{false};
  std::atomic<PullStreamingState> state_{PullStreamingState::IDLE};
  // Shared: a switch starts its puller after releasing mutex_, while a
  // concurrent stop may retire it.
  std::shared_ptr<IPuller> puller_;
  std::shared_ptr<IPuller> pendingPuller_;
  std::string pendingUrl_;
  // pendingPuller_'s identity, read without mutex_ by its events.
  std::atomic<const IPuller*> pendingId_{nullptr};
  // Abandoned pending pullers, stopped at the next reap (under mutex_).
  std::vector<std::shared_ptr<IPuller>> retiredPullers_;
  // Route confirmations asked for (under mutex_): an answer to an older one is discarded.
  uint32_t routeGeneration_ = 0;
  std::shared_ptr<std::atomic<bool>> pendingFramesFlag_;
  std::shared_ptr<std::atomic<bool>> activeFramesFlag_;
  // Pullers replaced at a swap, each stopped on a thread of its own: the
  // swap runs on the new puller's thread, which must not wait for the old
  // one's threads.
  std::mutex retiringMutex_;
  std::vector<std::thread> retiringPullers_;
  // The size last reported through onFirstVideoFrame.
  std::atomic<int> lastVideoWidth_{0};
  std::atomic<int> lastVideoHeight_{0};
  std::shared_ptr<IPreviewPlayer> previewPlayer_;
  std::string playbackDevice_;
  ListenerState<IPullListener> listener_;
  mutable std::mutex volumeMutex_;
  float volume_ = 1.0f;
  bool muted_ = false;
};

}  // namespace orvan::internal
