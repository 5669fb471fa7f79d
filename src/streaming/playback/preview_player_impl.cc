#include "streaming/playback/preview_player_impl.h"

#include <algorithm>

#include "internal/webrtc_compat.h"
#include "platform/video_renderer_registry.h"
#include "streaming/audio_render/output_unit_render_device.h"

namespace orvan {

std::shared_ptr<IPreviewPlayer> createPreviewPlayer() { return std::make_shared<PreviewPlayerImpl>(); }

PreviewPlayerImpl::PreviewPlayerImpl() { RTC_LOG(LS_VERBOSE) << "PreviewPlayer" << ": Created"; }

PreviewPlayerImpl::~PreviewPlayerImpl() {
  release();
  RTC_LOG(LS_VERBOSE) << "PreviewPlayer" << ": Destroyed";
}

int PreviewPlayerImpl::initialize(const PreviewPlayerConfig& config) {
  if (state_ != PreviewPlayerState::IDLE) {
    RTC_LOG(LS_WARNING) << "PreviewPlayer" << ": Already initialized";
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(renderMutex_);
    config_ = config;
  }
  if (config_.enableVideo && config_.view != nullptr) {
    binding_.reset(config_.view);
    if (!binding_.renderer()) {
      RTC_LOG(LS_ERROR) << "PreviewPlayer" << ": Failed to bind video renderer to window";
      return -1;
    }
    std::lock_guard<std::mutex> lock(renderMutex_);
    renderer_ = binding_.renderer();
    renderer_->setMirror(config_.mirror);
    renderer_->setScaleMode(static_cast<VideoScaleMode>(config_.scaleMode));
  }
  if (config_.enableAudio) {
    auto device = internal::createOutputUnitRenderDevice();
    if (device) {
      audioPlayer_ = std::make_unique<internal::AudioRenderPlayer>(std::move(device));
      if (!config_.playbackDevice.empty()) audioPlayer_->setPlaybackDevice(config_.playbackDevice);
      const int rc = audioPlayer_->initialize();
      if (rc != 0) {
        RTC_LOG(LS_ERROR) << "PreviewPlayer" << ": Failed to initialize audio player: " << rc;
        audioPlayer_.reset();
      } else {
        applyVolume();
        audioPlayer_->setAudioClockCallback(audioClockCallback_);
      }
    }
  }
  setState(PreviewPlayerState::INITIALIZED);
  RTC_LOG(LS_INFO) << "PreviewPlayer" << ": Initialized";
  return 0;
}

int PreviewPlayerImpl::start() {
  if (state_ == PreviewPlayerState::IDLE) {
    RTC_LOG(LS_ERROR) << "PreviewPlayer" << ": Not initialized";
    return -1;
  }
  if (state_ == PreviewPlayerState::PLAYING) {
    RTC_LOG(LS_WARNING) << "PreviewPlayer" << ": Already playing";
    return 0;
  }
  if (audioPlayer_) {
    const int rc = audioPlayer_->startPlayback();
    if (rc != 0) RTC_LOG(LS_ERROR) << "PreviewPlayer" << ": Failed to start audio playback: " << rc;
    audioReady_ = rc == 0;
  }
  setState(PreviewPlayerState::PLAYING);
  RTC_LOG(LS_INFO) << "PreviewPlayer" << ": Started";
  return 0;
}

int PreviewPlayerImpl::stop() {
  if (!accepting()) return 0;
  audioReady_ = false;
  if (audioPlayer_) audioPlayer_->stopPlayback();
  {
    std::lock_guard<std::mutex> lock(renderMutex_);
    if (renderer_) renderer_->clear();
  }
  setState(PreviewPlayerState::INITIALIZED);
  RTC_LOG(LS_INFO) << "PreviewPlayer" << ": Stopped";
  return 0;
}

int PreviewPlayerImpl::pause() {
  if (state_ != PreviewPlayerState::PLAYING) return 0;
  if (audioPlayer_) audioPlayer_->pausePlayback();
  setState(PreviewPlayerState::PAUSED);
  RTC_LOG(LS_INFO) << "PreviewPlayer" << ": Paused";
  return 0;
}

int PreviewPlayerImpl::resume() {
  if (state_ != PreviewPlayerState::PAUSED) return 0;
  if (audioPlayer_) audioPlayer_->startPlayback();
  setState(PreviewPlayerState::PLAYING);
  RTC_LOG(LS_INFO) << "PreviewPlayer" << ": Resumed";
  return 0;
}

void PreviewPlayerImpl::release() {
  if (state_ == PreviewPlayerState::IDLE) return;
  stop();
  if (audioPlayer_) {
    audioPlayer_->setAudioClockCallback({});
    audioPlayer_->release();
    audioPlayer_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(renderMutex_);
    renderer_.reset();
  }
  binding_.reset(nullptr);
  setState(PreviewPlayerState::IDLE);
  RTC_LOG(LS_INFO) << "PreviewPlayer" << ": Released";
}

void PreviewPlayerImpl::renderVideoFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!accepting() || !frame) return;
  std::lock_guard<std::mutex> lock(renderMutex_);
  if (!renderer_) return;
  renderer_->renderFrame(frame);
  const int64_t count = renderer_->presentedFrameCount();
  if (count < 0) return;
  if (count < lastRendererCount_) presentedBase_ += lastRendererCount_;
  lastRendererCount_ = count;
  presentedFrames_ = presentedBase_ + count;
}

void PreviewPlayerImpl::queueAudioFrame(const AudioFrame& frame) {
  queueAudioFrameUnlessFlushed(frame, internal::PacedAudioRenderQueue::kFlushesAtCall);
}

void PreviewPlayerImpl::queueAudioFrameUnlessFlushed(const AudioFrame& frame, uint64_t flushesSeen) {
  if (!audioPlayer_ || !accepting()) return;
  audioPlayer_->queueAudio(frame.samples, frame.frames, frame.channels, frame.sampleRate, frame.timestampNs,
                           frame.playbackRate, flushesSeen);
}

uint64_t PreviewPlayerImpl::audioFlushes() const { return audioPlayer_ ? audioPlayer_->flushes() : 0; }

void PreviewPlayerImpl::setVideoRotation(int rotation) {
  std::lock_guard<std::mutex> lock(renderMutex_);
  if (renderer_) renderer_->setRotation(rotation);
}

void PreviewPlayerImpl::setMirror(bool mirror) {
  std::lock_guard<std::mutex> lock(renderMutex_);
  config_.mirror = mirror;
  if (renderer_) renderer_->setMirror(mirror);
}

bool PreviewPlayerImpl::isMirror() const {
  std::lock_guard<std::mutex> lock(renderMutex_);
  return renderer_ ? renderer_->isMirror() : config_.mirror;
}

void PreviewPlayerImpl::setScaleMode(int mode) {
  std::lock_guard<std::mutex> lock(renderMutex_);
  config_.scaleMode = mode;
  if (renderer_) renderer_->setScaleMode(static_cast<VideoScaleMode>(mode));
}

int PreviewPlayerImpl::getScaleMode() const {
  std::lock_guard<std::mutex> lock(renderMutex_);
  return renderer_ ? static_cast<int>(renderer_->getScaleMode()) : config_.scaleMode;
}

void PreviewPlayerImpl::clearVideo() {
  std::lock_guard<std::mutex> lock(renderMutex_);
  if (renderer_) renderer_->clear();
}

void* PreviewPlayerImpl::sharedD3D11Device() const {
  std::lock_guard<std::mutex> lock(renderMutex_);
  return renderer_ ? renderer_->sharedD3D11Device() : nullptr;
}

void PreviewPlayerImpl::setStateCallback(std::function<void(PreviewPlayerState)> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  stateCallback_ = std::move(callback);
}

void PreviewPlayerImpl::setErrorCallback(std::function<void(int code, const std::string& message)> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  errorCallback_ = std::move(callback);
}

void PreviewPlayerImpl::setState(PreviewPlayerState state) {
  if (state_.exchange(state) == state) return;
  std::function<void(PreviewPlayerState)> callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = stateCallback_;
  }
  if (callback) callback(state);
}

void PreviewPlayerImpl::applyVolume() {
  if (audioPlayer_) audioPlayer_->setVolume(muted_ ? 0.0f : volume_.load());
}

void PreviewPlayerImpl::setVolume(float volume) {
  volume_ = std::clamp(volume, 0.0f, 1.0f);
  applyVolume();
}

void PreviewPlayerImpl::setMuted(bool muted) {
  muted_ = muted;
  applyVolume();
}

int PreviewPlayerImpl::setPlaybackDevice(const std::string& deviceId) {
  config_.playbackDevice = deviceId;
  return audioPlayer_ ? audioPlayer_->setPlaybackDevice(deviceId) : 0;
}

void PreviewPlayerImpl::setPlaybackRate(double rate) {
  if (audioPlayer_) audioPlayer_->setPlaybackRate(rate);
}

void PreviewPlayerImpl::flushAudioForSeek() {
  if (audioPlayer_) audioPlayer_->flushForSeek();
}

void PreviewPlayerImpl::setAudioClockCallback(std::function<void(double)> callback) {
  audioClockCallback_ = callback;
  if (audioPlayer_) audioPlayer_->setAudioClockCallback(std::move(callback));
}

}  // namespace orvan
