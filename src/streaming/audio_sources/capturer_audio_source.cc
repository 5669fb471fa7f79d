#include "streaming/audio_sources/capturer_audio_source.h"

#include <algorithm>
#include <utility>

#include "rtc_base/logging.h"
#include "streaming/audio_sources/sample_gain.h"

namespace orvan::internal {

CapturerAudioSource::CapturerAudioSource(const char* tag) : tag_(tag) {
  RTC_LOG(LS_VERBOSE) << tag_ << ": Created";
}

CapturerAudioSource::~CapturerAudioSource() {
  release();
  RTC_LOG(LS_VERBOSE) << tag_ << ": Destroyed";
}

int CapturerAudioSource::initialize(AudioSourceConfig config) {
  if (state_.load() != AudioSourceState::UNINITIALIZED) {
    RTC_LOG(LS_WARNING) << tag_ << ": Already initialized";
    return 0;
  }
  config_ = std::move(config);
  lastFailure_.store(AudioSourceError::NONE);
  capturer_.reset();
  AudioSourceError error = AudioSourceError::NONE;
  std::unique_ptr<IPcmCapturer> capturer = openCapturer(config_, error);
  if (!capturer) {
    RTC_LOG(LS_ERROR) << tag_ << ": " << openFailureMessage();
    lastFailure_.store(error == AudioSourceError::NONE ? AudioSourceError::CAPTURE_FAILED
                                                        : error);
    return -1;
  }
  capturer_ = std::move(capturer);
  capturer_->SetCallback([this](const int16_t* samples, int frames, int channels,
                                int sampleRate, int64_t timestampNs) {
    onAudioData(samples, frames, channels, sampleRate, timestampNs);
  });
  setState(AudioSourceState::INITIALIZED);
  RTC_LOG(LS_INFO) << tag_ << ": " << initializedMessage();
  return 0;
}

int CapturerAudioSource::start() {
  lastFailure_.store(AudioSourceError::NONE);
  const AudioSourceState state = state_.load();
  if (state == AudioSourceState::RUNNING) {
    RTC_LOG(LS_WARNING) << tag_ << ": Already running";
    return 0;
  }
  if (state == AudioSourceState::UNINITIALIZED) {
    RTC_LOG(LS_ERROR) << tag_ << ": Not initialized";
    return -1;
  }
  if (capturer_ && !capturer_->Start()) {
    RTC_LOG(LS_ERROR) << tag_ << ": Failed to start capture";
    lastFailure_.store(capturer_->lastError());
    return -1;
  }
  setState(AudioSourceState::RUNNING);
  RTC_LOG(LS_INFO) << tag_ << ": Started";
  return 0;
}

int CapturerAudioSource::stop() {
  if (state_.load() != AudioSourceState::RUNNING) return 0;
  if (capturer_) capturer_->Stop();
  setState(AudioSourceState::INITIALIZED);
  RTC_LOG(LS_INFO) << tag_ << ": Stopped";
  return 0;
}

int CapturerAudioSource::pause() {
  if (state_.load() != AudioSourceState::RUNNING) return 0;
  if (capturer_) capturer_->Stop();
  setState(AudioSourceState::PAUSED);
  RTC_LOG(LS_INFO) << tag_ << ": Paused";
  return 0;
}

int CapturerAudioSource::resume() {
  if (state_.load() != AudioSourceState::PAUSED) return 0;
  if (capturer_ && !capturer_->Start()) {
    RTC_LOG(LS_ERROR) << tag_ << ": Failed to resume capture";
    return -1;
  }
  setState(AudioSourceState::RUNNING);
  RTC_LOG(LS_INFO) << tag_ << ": Resumed";
  return 0;
}

void CapturerAudioSource::release() {
  if (state_.load() == AudioSourceState::UNINITIALIZED) return;
  stop();
  if (capturer_) {
    capturer_->Release();
    capturer_.reset();
  }
  setState(AudioSourceState::UNINITIALIZED);
  RTC_LOG(LS_INFO) << tag_ << ": Released";
}

bool CapturerAudioSource::isInitialized() const {
  return state_.load() != AudioSourceState::UNINITIALIZED;
}

bool CapturerAudioSource::isRunning() const {
  return state_.load() == AudioSourceState::RUNNING;
}

AudioSourceState CapturerAudioSource::getState() const { return state_.load(); }

AudioSourceConfig CapturerAudioSource::getConfig() const { return config_; }

int CapturerAudioSource::updateConfig(AudioSourceConfig config) {
  const bool wasRunning = isRunning();
  release();  // stops first
  const int result = initialize(std::move(config));
  if (result == 0 && wasRunning) start();
  return result;
}

int CapturerAudioSource::getSampleRate() const {
  return capturer_ ? capturer_->sampleRate() : config_.sampleRate;
}

int CapturerAudioSource::getChannels() const {
  return capturer_ ? capturer_->channels() : config_.channels;
}

void CapturerAudioSource::setVolume(float volume) {
  volume_.store(std::clamp(volume, 0.0f, 1.0f));
}

float CapturerAudioSource::getVolume() const { return volume_.load(); }

void CapturerAudioSource::setMuted(bool muted) { muted_.store(muted); }

bool CapturerAudioSource::isMuted() const { return muted_.load(); }

void CapturerAudioSource::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  frameCallback_ = std::move(callback);
}

void CapturerAudioSource::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  errorCallback_ = std::move(callback);
}

void CapturerAudioSource::setStateCallback(StateCallback callback) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  stateCallback_ = std::move(callback);
}

void CapturerAudioSource::setState(AudioSourceState state) {
  if (state_.exchange(state) == state) return;
  StateCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackLock_);
    callback = stateCallback_;
  }
  if (callback) callback(state);
}

void CapturerAudioSource::onAudioData(const int16_t* samples, int frames, int channels,
                                      int sampleRate, int64_t timestampNs) {
  FrameCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackLock_);
    callback = frameCallback_;
  }
  if (!callback) return;
  const bool muted = muted_.load();
  const float volume = volume_.load();
  const int16_t* delivered = samples;
  if (muted || volume < kUnityVolumeThreshold) {
    const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    if (scratch_.size() < count) scratch_.resize(count);
    ScaleSamples(samples, scratch_.data(), count, muted ? 0.0f : volume);
    delivered = scratch_.data();
  }
  AudioFrame frame;
  frame.samples = delivered;
  frame.frames = frames;
  frame.channels = channels;
  frame.sampleRate = sampleRate;
  frame.timestampNs = timestampNs;
  frame.playbackRate = 1.0;
  callback(frame);
}

}  // namespace orvan::internal
