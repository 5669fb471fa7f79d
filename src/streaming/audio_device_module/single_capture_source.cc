#include "streaming/audio_device_module/single_capture_source.h"

#include <algorithm>
#include <utility>

#include "internal/webrtc_compat.h"
#include "streaming/audio_sources/audio_source_factory.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "SingleCaptureSource";

}  // namespace

SingleCaptureSource::SingleCaptureSource() = default;

SingleCaptureSource::~SingleCaptureSource() { release(); }

bool SingleCaptureSource::capturesMicrophone() const {
  return config_.type == AUDIO_SOURCE_MICROPHONE;
}

int SingleCaptureSource::initialize(AudioSourceConfig config) {
  if (inner_) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 0;
  }
  config_ = config;
  microphoneStatus_ = AudioSourceError::NONE;
  if (config.type == AUDIO_SOURCE_MIXED) {
    RTC_LOG(LS_ERROR) << kTag << ": microphone and system audio cannot be mixed here";
    return -1;
  }
  std::unique_ptr<IAudioSource> inner = config.type == AUDIO_SOURCE_MICROPHONE
                                            ? AudioSourceFactory::createMicrophoneSource()
                                            : AudioSourceFactory::createLoopbackSource();
  if (!inner || inner->initialize(config) != 0) {
    if (capturesMicrophone()) microphoneStatus_ = AudioSourceError::CAPTURE_FAILED;
    return -1;
  }
  if (capturesMicrophone() && config.echoCancellation) {
    echo_ = std::make_unique<streaming::MicrophoneEchoProcessor>();
  }
  inner->setFrameCallback([this](const AudioFrame& frame) { onFrame(frame); });
  inner->setErrorCallback([this](AudioSourceError error, const std::string& message) {
    if (capturesMicrophone()) microphoneStatus_ = error;
    ErrorCallback callback;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      callback = errorCallback_;
    }
    if (callback) callback(error, message);
  });
  inner->setStateCallback([this](AudioSourceState state) {
    StateCallback callback;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      callback = stateCallback_;
    }
    if (callback) callback(state);
  });
  inner_ = std::move(inner);
  applyGain();
  return 0;
}

void SingleCaptureSource::onFrame(const AudioFrame& frame) {
  FrameCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = frameCallback_;
  }
  if (!callback) return;
  if (!echo_) {
    callback(frame);
    return;
  }
  scratch_.assign(frame.samples, frame.samples + static_cast<size_t>(frame.frames) * frame.channels);
  echo_->process(scratch_.data(), frame.frames, frame.channels, frame.sampleRate);
  AudioFrame cleaned = frame;
  cleaned.samples = scratch_.data();
  callback(cleaned);
}

void SingleCaptureSource::release() {
  if (!inner_) return;
  inner_->release();
  inner_ = nullptr;
  echo_ = nullptr;
}

bool SingleCaptureSource::isInitialized() const { return inner_ && inner_->isInitialized(); }

int SingleCaptureSource::start() {
  if (!inner_) return -1;
  if (echo_) echo_->reset();
  const int result = inner_->start();
  if (capturesMicrophone()) {
    microphoneStatus_ = result == 0 ? AudioSourceError::NONE : AudioSourceError::CAPTURE_FAILED;
  }
  return result;
}

int SingleCaptureSource::stop() { return inner_ ? inner_->stop() : 0; }

int SingleCaptureSource::pause() { return inner_ ? inner_->pause() : 0; }

int SingleCaptureSource::resume() {
  if (!inner_) return -1;
  if (echo_) echo_->reset();
  return inner_->resume();
}

bool SingleCaptureSource::isRunning() const { return inner_ && inner_->isRunning(); }

AudioSourceType SingleCaptureSource::getType() const { return AUDIO_SOURCE_MIXED; }

AudioSourceState SingleCaptureSource::getState() const {
  return inner_ ? inner_->getState() : AudioSourceState::UNINITIALIZED;
}

AudioSourceConfig SingleCaptureSource::getConfig() const { return config_; }

int SingleCaptureSource::updateConfig(AudioSourceConfig config) {
  const bool wasRunning = isRunning();
  release();
  const int result = initialize(std::move(config));
  if (result == 0 && wasRunning) return start();
  return result;
}

int SingleCaptureSource::getSampleRate() const {
  return inner_ ? inner_->getSampleRate() : config_.sampleRate;
}

int SingleCaptureSource::getChannels() const {
  return inner_ ? inner_->getChannels() : config_.channels;
}

void SingleCaptureSource::setVolume(float) {}

float SingleCaptureSource::getVolume() const { return 1.f; }

void SingleCaptureSource::setMuted(bool) {}

bool SingleCaptureSource::isMuted() const { return false; }

void SingleCaptureSource::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  frameCallback_ = std::move(callback);
}

void SingleCaptureSource::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  errorCallback_ = std::move(callback);
}

void SingleCaptureSource::setStateCallback(StateCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  stateCallback_ = std::move(callback);
}

void SingleCaptureSource::setMicrophoneVolume(float volume) {
  microphoneVolume_ = std::clamp(volume, 0.f, 1.f);
  applyGain();
}

void SingleCaptureSource::setLoopbackVolume(float volume) {
  loopbackVolume_ = std::clamp(volume, 0.f, 1.f);
  applyGain();
}

void SingleCaptureSource::applyGain() {
  if (!inner_) return;
  inner_->setVolume(capturesMicrophone() ? microphoneVolume_.load() : loopbackVolume_.load());
}

int SingleCaptureSource::rebindMicrophone(const std::string& deviceId) {
  if (!capturesMicrophone()) return 0;
  AudioSourceConfig config = config_;
  config.deviceId = deviceId;
  return updateConfig(std::move(config));
}

AudioSourceError SingleCaptureSource::microphoneStatus() const { return microphoneStatus_; }

}  // namespace orvan::internal
