#include "streaming_manager/audio_preview.h"

#include <algorithm>

#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "StreamingManager";

}  // namespace

// The player as a sink of the broadcaster; it hears only while it plays.
class AudioPreview::PlayerSink : public IAudioFrameSink {
 public:
  explicit PlayerSink(std::shared_ptr<IPreviewPlayer> player) : player_(std::move(player)) {}
  void onAudioFrame(const AudioFrame& frame) override { player_->queueAudioFrame(frame); }
  std::string sinkName() const override { return kPreviewPlayerSinkName; }
  bool isReady() const override { return player_->getState() == PreviewPlayerState::PLAYING; }

 private:
  const std::shared_ptr<IPreviewPlayer> player_;
};

std::shared_ptr<IPreviewPlayer> AudioPreview::player() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return player_;
}

bool AudioPreview::attach(const std::string& playbackDevice) {
  if (attached()) {
    RTC_LOG(LS_WARNING) << kTag << ": Replacing live preview player — unregistering the previous one first";
    detach();
  }
  std::shared_ptr<IPreviewPlayer> player = createPreviewPlayer();
  if (!player) return false;
  PreviewPlayerConfig config;
  config.enableVideo = false;
  config.enableAudio = true;
  config.playbackDevice = playbackDevice;
  if (player->initialize(config) != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to initialize audio preview player";
    return false;
  }
  player->setVolume(volume_.load());
  player->setMuted(muted_.load());
  if (enabled_.load()) player->start();
  auto sink = std::make_shared<PlayerSink>(player);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player_ = player;
    sink_ = sink;
  }
  // The broadcaster holds the sink weakly: once detach drops it, a frame
  // already on its way is the last the player gets.
  broadcaster_->addSink(sink, kPreviewPlayerSinkName);
  RTC_LOG(LS_INFO) << kTag << ": Audio preview player started and registered as sink";
  return true;
}

void AudioPreview::detach() {
  std::shared_ptr<IPreviewPlayer> player;
  std::shared_ptr<PlayerSink> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player = std::move(player_);
    sink = std::move(sink_);
  }
  broadcaster_->removeSink(sink.get());
  sink.reset();
  if (!player) return;
  player->stop();
  player->release();
}

bool AudioPreview::attached() const { return player() != nullptr; }

void AudioPreview::setEnabled(bool enabled) {
  enabled_.store(enabled);
  if (std::shared_ptr<IPreviewPlayer> target = player()) {
    if (enabled) {
      target->start();
    } else {
      target->stop();
    }
  }
  RTC_LOG(LS_INFO) << kTag << ": Audio preview " << (enabled ? "enabled" : "disabled");
}

void AudioPreview::setMuted(bool muted) {
  muted_.store(muted);
  if (std::shared_ptr<IPreviewPlayer> target = player()) target->setMuted(muted);
}

void AudioPreview::setVolume(float volume) {
  volume_.store(std::clamp(volume, 0.0f, 1.0f));
  if (std::shared_ptr<IPreviewPlayer> target = player()) target->setVolume(volume_.load());
}

int AudioPreview::setPlaybackDevice(const std::string& deviceId) {
  if (std::shared_ptr<IPreviewPlayer> target = player()) return target->setPlaybackDevice(deviceId);
  RTC_LOG(LS_INFO) << kTag << ": preview playback device = " << (deviceId.empty() ? "<system default>" : deviceId);
  return 0;
}

}  // namespace orvan::internal
