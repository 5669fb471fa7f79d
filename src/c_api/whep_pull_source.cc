#include "c_api/whep_pull_source.h"

#include <atomic>
#include <mutex>

#include "orvan/video_renderer.h"
#include "streaming/playback/preview_player.h"
#include "whep/whep_puller.h"

namespace orvan::capi {
namespace {

using internal::WhepPullState;

// Hands slot 0's pictures to the pull player's preview player.
class PreviewFrameSink : public IVideoFrameSink {
 public:
  explicit PreviewFrameSink(std::shared_ptr<IPreviewPlayer> preview) : preview_(std::move(preview)) {}
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override { preview_->renderVideoFrame(frame); }
  std::string sinkName() const override { return "PullPreview"; }
  bool isReady() const override { return true; }

 private:
  const std::shared_ptr<IPreviewPlayer> preview_;
};

// Threads: the IPuller operations come from the pull player (any thread);
// the WHEP reports arrive on the player's "whep_cb" queue and are forwarded
// through the puller's listener holder; frames on libwebrtc's threads.
class WhepPullSource : public internal::IPuller, public internal::IWhepPullerListener {
 public:
  WhepPullSource() { whep_.setListener(this); }
  ~WhepPullSource() override {
    whep_.release();
    whep_.setListener(nullptr);
  }

  bool initialize(const PullConfig& config) override {
    internal::WhepPullConfig c;
    c.slotCount = config.slotCount;
    c.sessionOnly = config.sessionOnly;
    c.slotSourceWaitMs = config.slotSourceTimeoutMs;
    c.noMediaWatchdog = config.detectNoMedia;
    c.receiveAudio = config.receiveAudio;
    c.receiveVideo = config.receiveVideo;
    c.xorKey = config.xorKey;
    c.maxRetryCount = config.maxRetryCount;
    c.retryDelayMs = config.retryDelayMs;
    c.persistentReconnect = config.windowOnlyReconnect;
    c.audioJitterMinDelayMs = config.audioJitterMinDelayMs;
    c.playoutEchoReference = config.feedEchoReference;
    c.vhost = config.vhost;
    return whep_.initialize(c);
  }
  void release() override { whep_.release(); }
  bool startPull(const std::string& url, const std::string&) override {
    // The owner sets its frame outputs before each start.
    whep_.setVideoFrameCallback([video = videoFrameCallback_](int slot, const std::shared_ptr<IVideoFrame>& frame,
                                                             int rotation) {
      if (slot == 0 && video) video(frame, rotation);
    });
    whep_.setAudioFrameCallback([audio = audioFrameCallback_](const AudioFrame& frame) {
      if (audio) audio(frame);
    });
    return whep_.startPull(url);
  }
  void stopPull() override { whep_.stopPull(); }
  bool isPlaying() const override { return whep_.isPlaying(); }
  PullStreamingState getState() const override { return static_cast<PullStreamingState>(whep_.getState()); }
  void setPreviewPlayer(std::shared_ptr<IPreviewPlayer> player) override {
    whep_.setPreviewPlayer(player ? std::make_shared<PreviewFrameSink>(std::move(player)) : nullptr);
  }
  void setVolume(float volume) override { whep_.setVolume(volume); }
  void setMuted(bool muted) override { whep_.setMuted(muted); }
  int setPlaybackDevice(const std::string& deviceId) override { return whep_.setPlaybackDevice(deviceId); }
  bool ownsPlaybackDevice() const override { return whep_.ownsPlaybackDevice(); }
  void debugTriggerRebuild() override { whep_.debugTriggerRebuild(); }
  void setReconnectPolicy(int maxAttempts, int64_t intervalMs) override {
    whep_.setReconnectPolicy(maxAttempts, intervalMs);
  }
  int reconnectCount() const override { return whep_.reconnectCount(); }
  int64_t reconnectIntervalMs() const override { return whep_.reconnectIntervalMs(); }
  StreamingStats getStats() const override { return whep_.getStats(); }

  // IWhepPullerListener ("whep_cb").
  void onPullStateUpdate(WhepPullState state, const std::string& message,
                         const std::map<std::string, std::string>& extra) override {
    internal::PullExtras extras;
    for (const auto& [key, value] : extra) extras[key] = value;
    notify([&](internal::IPullerListener& l) {
      l.onPullStateUpdate(static_cast<PullStreamingState>(state), message, extras);
    });
  }
  void onPullError(const StreamingError& error) override {
    notify([&](internal::IPullerListener& l) { l.onPullError(error); });
  }
  void onFirstVideoFrame(int width, int height) override {
    notify([&](internal::IPullerListener& l) { l.onFirstVideoFrame(width, height); });
  }
  void onFirstAudioFrame(int sampleRate, int channels) override {
    notify([&](internal::IPullerListener& l) { l.onFirstAudioFrame(sampleRate, channels); });
  }
  void onReconnectStateChanged(const internal::WhepReconnectInfo& info, const std::string& detail) override {
    ReconnectInfo r;
    r.reconnecting = info.entering;
    r.attempt = info.attempt;
    r.maxAttempts = info.maxAttempts;
    r.protocol = info.protocol;
    r.networkAvailable = info.networkAvailable;
    r.videoAvailable = info.videoAvailable;
    notify([&](internal::IPullerListener& l) { l.onReconnectStateChanged(r, detail); });
  }
  void onPlaybackStallStateChanged(bool stalled, const std::string& reason) override {
    notify([&](internal::IPullerListener& l) { l.onPlaybackStallStateChanged(stalled, reason); });
  }
  void onVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight) override {
    notify([&](internal::IPullerListener& l) {
      l.onVideoSizeChanged(width, height, rotation, displayWidth, displayHeight);
    });
  }

 private:
  internal::WhepPuller whep_;
};

}  // namespace

std::unique_ptr<internal::IPuller> CreateWhepPullSource() { return std::make_unique<WhepPullSource>(); }

void InstallWhepPullSource() {
  static std::once_flag once;
  std::call_once(once, [] { internal::PullerFactory::installWhepFactory(&CreateWhepPullSource); });
}

}  // namespace orvan::capi
