// The preview player over the renderer registry's renderer for a view and an
// audio render player on the platform output.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/scoped_video_renderer.h"
#include "streaming/audio_render/audio_render_player.h"
#include "streaming/playback/preview_player.h"

namespace orvan {

// Threads: control calls from the owner; frames and audio from the pullers'
// threads (the renderer and the audio player synchronise themselves).
class PreviewPlayerImpl : public IPreviewPlayer {
 public:
  PreviewPlayerImpl();
  ~PreviewPlayerImpl() override;

  int initialize(const PreviewPlayerConfig& config) override;
  int start() override;
  int stop() override;
  int pause() override;
  int resume() override;
  void release() override;
  PreviewPlayerState getState() const override { return state_; }
  void renderVideoFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  void queueAudioFrame(const AudioFrame& frame) override;
  int64_t presentedFrameCount() const override { return presentedFrames_; }
  void setVideoRotation(int rotation) override;
  void setMirror(bool mirror) override;
  void setScaleMode(int mode) override;
  void clearVideo() override;
  void setVolume(float volume) override;
  float getVolume() const override { return volume_; }
  void setMuted(bool muted) override;
  bool isMuted() const override { return muted_; }
  int setPlaybackDevice(const std::string& deviceId) override;
  void setPlaybackRate(double rate) override;
  void flushAudioForSeek() override;
  void setAudioClockCallback(std::function<void(double)> callback) override;
  bool hasAudioOutput() const override { return audioReady_; }
  void* getVideoWindow() const override { return config_.view; }

 private:
  bool accepting() const {
    const PreviewPlayerState s = state_;
    return s == PreviewPlayerState::PLAYING || s == PreviewPlayerState::PAUSED;
  }
  void applyVolume();

  PreviewPlayerConfig config_;
  std::atomic<PreviewPlayerState> state_{PreviewPlayerState::IDLE};
  ScopedVideoRenderer binding_;
  std::shared_ptr<IVideoRenderer> renderer_;
  std::atomic<int64_t> presentedFrames_{-1};
  int64_t presentedBase_ = 0;
  int64_t lastRendererCount_ = 0;
  std::mutex renderMutex_;
  std::unique_ptr<internal::AudioRenderPlayer> audioPlayer_;
  std::atomic<bool> audioReady_{false};
  std::function<void(double)> audioClockCallback_;
  std::atomic<float> volume_{1.0f};
  std::atomic<bool> muted_{false};
};

}  // namespace orvan
