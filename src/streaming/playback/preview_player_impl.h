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
  bool isInitialized() const override { return state_ != PreviewPlayerState::IDLE; }
  bool isPlaying() const override { return state_ == PreviewPlayerState::PLAYING; }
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
  bool isMirror() const override;
  void setScaleMode(int mode) override;
  int getScaleMode() const override;
  void clearVideo() override;
  void* sharedD3D11Device() const override;
  void setVolume(float volume) override;
  float getVolume() const override { return volume_; }
  void setMuted(bool muted) override;
  bool isMuted() const override { return muted_; }
  int setPlaybackDevice(const std::string& deviceId) override;
  void setPlaybackRate(double rate) override;
  void flushAudioForSeek() override;
  uint64_t audioFlushes() const override;
  void queueAudioFrameUnlessFlushed(const AudioFrame& frame, uint64_t flushesSeen) override;
  void setAudioClockCallback(std::function<void(double)> callback) override;
  bool hasAudioOutput() const override { return audioReady_; }
  void* getVideoWindow() const override { return config_.view; }
  void setStateCallback(std::function<void(PreviewPlayerState)> callback) override;
  void setErrorCallback(std::function<void(int code, const std::string& message)> callback) override;

 private:
  bool accepting() const {
    const PreviewPlayerState s = state_;
    return s == PreviewPlayerState::PLAYING || s == PreviewPlayerState::PAUSED;
  }
  void applyVolume();
  // Stores the state; a change is told to the state callback, outside the lock.
  void setState(PreviewPlayerState state);

  // mirror and scaleMode are also written while frames are drawn: under renderMutex_.
  PreviewPlayerConfig config_;
  std::atomic<PreviewPlayerState> state_{PreviewPlayerState::IDLE};
  ScopedVideoRenderer binding_;
  std::shared_ptr<IVideoRenderer> renderer_;
  std::atomic<int64_t> presentedFrames_{-1};
  int64_t presentedBase_ = 0;
  int64_t lastRendererCount_ = 0;
  mutable std::mutex renderMutex_;
  std::unique_ptr<internal::AudioRenderPlayer> audioPlayer_;
  std::atomic<bool> audioReady_{false};
  std::function<void(double)> audioClockCallback_;
  std::atomic<float> volume_{1.0f};
  std::atomic<bool> muted_{false};
  std::mutex callbackMutex_;
  std::function<void(PreviewPlayerState)> stateCallback_;
  std::function<void(int, const std::string&)> errorCallback_;  // no operation reports through it yet
};

}  // namespace orvan
