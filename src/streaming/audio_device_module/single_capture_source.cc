#include "streaming/audio_device_module/single_capture_source.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "internal/webrtc_compat.h"
#include "streaming/audio_sources/audio_source_factory.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "SingleCaptureSource";
// How long a swapped-out microphone keeps delivering while the new one starts.
constexpr auto kSwapOverlapLimit = std::chrono::seconds(3);
constexpr auto kSwapPoll = std::chrono::milliseconds(5);

}  // namespace

SingleCaptureSource::SingleCaptureSource() = default;

SingleCaptureSource::~SingleCaptureSource() { release(); }

bool SingleCaptureSource::capturesMicrophone() const {
  return config_.type == AUDIO_SOURCE_MICROPHONE;
}

std::unique_ptr<IAudioSource> SingleCaptureSource::openInner(const AudioSourceConfig& config) {
  std::unique_ptr<IAudioSource> inner = config.type == AUDIO_SOURCE_MICROPHONE
                                            ? AudioSourceFactory::createMicrophoneSource()
                                            : AudioSourceFactory::createLoopbackSource();
  if (!inner || inner->initialize(config) != 0) return nullptr;
  // Frames of an older capturer are dropped once a newer one delivers.
  const int generation = ++generations_;
  inner->setFrameCallback([this, generation](const AudioFrame& frame) {
    int current = deliveringGeneration_.load();
    while (generation > current &&
           !deliveringGeneration_.compare_exchange_weak(current, generation)) {
    }
    if (generation >= deliveringGeneration_.load()) onFrame(frame);
  });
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
  return inner;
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
  std::unique_ptr<IAudioSource> inner = openInner(config);
  if (!inner) {
    if (capturesMicrophone()) microphoneStatus_ = AudioSourceError::CAPTURE_FAILED;
    return -1;
  }
  if (capturesMicrophone() && config.echoCancellation) {
    echo_ = std::make_unique<streaming::MicrophoneEchoProcessor>();
  }
  inner_ = std::move(inner);
  applyGain();
  return 0;
}

void SingleCaptureSource::onFrame(const AudioFrame& frame) {
  // Two capturers overlap for a moment while the microphone is swapped.
  std::lock_guard<std::mutex> delivery(deliveryMutex_);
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
  // The canceller works on 10 ms chunks: whatever the device delivers is cut
  // into them (the remainder waits for the next delivery).
  const size_t chunkSamples = static_cast<size_t>(frame.sampleRate / 100) * frame.channels;
  if (chunkSamples == 0) return;
  if (frame.channels != pendingChannels_ || frame.sampleRate != pendingRate_) {
    pending_.clear();
    pendingChannels_ = frame.channels;
    pendingRate_ = frame.sampleRate;
  }
  pending_.insert(pending_.end(), frame.samples,
                  frame.samples + static_cast<size_t>(frame.frames) * frame.channels);
  size_t offset = 0;
  for (; pending_.size() - offset >= chunkSamples; offset += chunkSamples) {
    int16_t* chunk = pending_.data() + offset;
    echo_->process(chunk, frame.sampleRate / 100, frame.channels, frame.sampleRate);
    AudioFrame cleaned = frame;
    cleaned.samples = chunk;
    cleaned.frames = frame.sampleRate / 100;
    callback(cleaned);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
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

// Make before break: the old microphone keeps delivering until the new one
// does, so the capture has no hole while the new stream starts.
int SingleCaptureSource::rebindMicrophone(const std::string& deviceId) {
  if (!capturesMicrophone()) return 0;
  AudioSourceConfig config = config_;
  config.deviceId = deviceId;
  if (!inner_) return initialize(config);
  const bool running = inner_->isRunning();
  std::unique_ptr<IAudioSource> next = openInner(config);
  if (!next || (running && next->start() != 0)) {
    microphoneStatus_ = AudioSourceError::CAPTURE_FAILED;
    return -1;
  }
  const int nextGeneration = generations_.load();
  if (running) {
    const auto deadline = std::chrono::steady_clock::now() + kSwapOverlapLimit;
    while (deliveringGeneration_.load() < nextGeneration &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kSwapPoll);
    }
  }
  int current = deliveringGeneration_.load();
  while (current < nextGeneration &&
         !deliveringGeneration_.compare_exchange_weak(current, nextGeneration)) {
  }
  std::unique_ptr<IAudioSource> old = std::move(inner_);
  inner_ = std::move(next);
  config_ = config;
  microphoneStatus_ = AudioSourceError::NONE;
  applyGain();
  old->release();
  return 0;
}

AudioSourceError SingleCaptureSource::microphoneStatus() const { return microphoneStatus_; }

}  // namespace orvan::internal
