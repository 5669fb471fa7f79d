#include "streaming/audio_sources/mixed_audio_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/realtime_thread.h"
#include "rtc_base/logging.h"
#include "streaming/audio_sources/loopback_capturer.h"
#include "streaming/audio_sources/microphone_capturer.h"
#include "streaming/audio_sources/sample_gain.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "MixedAudioSource";
constexpr int64_t kChunkNs = 10'000'000;
// Past the silence deadline by more than this, the silence clock restarts
// from now instead of catching up.
constexpr auto kSilenceCatchUpLimit = std::chrono::milliseconds(50);

bool WantsMicrophone(AudioSourceType type) {
  return type == AUDIO_SOURCE_MICROPHONE || type == AUDIO_SOURCE_MIXED;
}

bool WantsLoopback(AudioSourceType type) {
  return type == AUDIO_SOURCE_LOOPBACK || type == AUDIO_SOURCE_MIXED;
}

}  // namespace

MixedAudioSource::MixedAudioSource(std::shared_ptr<IAudioHal> hal,
                                   EchoProcessorFactory echoFactory)
    : hal_(hal ? std::move(hal) : ProcessAudioHal()), echoFactory_(std::move(echoFactory)) {
  RTC_LOG(LS_VERBOSE) << kTag << ": Created";
}

MixedAudioSource::~MixedAudioSource() {
  release();
  RTC_LOG(LS_VERBOSE) << kTag << ": Destroyed";
}

size_t MixedAudioSource::chunkSamples() const {
  return static_cast<size_t>(std::max(config_.channels, 1)) * kChunkFrames;
}

int MixedAudioSource::initialize(AudioSourceConfig config) {
  if (state_.load() != AudioSourceState::UNINITIALIZED) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 0;
  }
  config_ = std::move(config);
  microphoneStatus_ = AudioSourceError::NONE;
  const bool wantMic = WantsMicrophone(config_.type);
  const bool wantLoop = WantsLoopback(config_.type);
  RTC_LOG(LS_INFO) << kTag << ": device plan - mic=" << (wantMic ? 1 : 0)
                   << " loopback=" << (wantLoop ? 1 : 0)
                   << " (type=" << AudioSourceTypeName(config_.type) << ")";
  if (wantMic) {
    auto microphone = std::make_unique<MicrophoneCapturer>(hal_);
    if (!microphone->Initialize(config_.deviceId)) {
      RTC_LOG(LS_WARNING) << kTag << ": microphone capturer unavailable ("
                          << static_cast<int>(microphone->lastError()) << ")";
      microphoneStatus_ = microphone->lastError();
    } else {
      if (microphone->usedFallbackDevice()) {
        RTC_LOG(LS_WARNING) << kTag << ": selected microphone '" << config_.deviceId
                            << "' not found — using the system default";
        microphoneStatus_ = AudioSourceError::DEVICE_NOT_FOUND;
      }
      microphone_ = std::move(microphone);
    }
  }
  if (wantLoop) {
    auto loopback = std::make_unique<LoopbackCapturer>(hal_);
    if (!loopback->Initialize()) {
      RTC_LOG(LS_WARNING) << kTag << ": loopback capturer unavailable";
    } else {
      loopback_ = std::move(loopback);
    }
  }
  if (!microphone_ && !loopback_) {
    RTC_LOG(LS_ERROR) << kTag << ": No audio capturer could be initialized";
    return -1;
  }
  if (wantMic && config_.echoCancellation && echoFactory_) echoProcessor_ = echoFactory_();
  passthrough_ = config_.type != AUDIO_SOURCE_MIXED && !(microphone_ && loopback_) &&
                 !echoProcessor_;
  RTC_LOG(LS_INFO) << kTag << ": single-source passthrough = " << passthrough_;

  installMicrophoneCallback();
  if (loopback_) {
    loopback_->SetCallback([this](const int16_t* samples, int frames, int channels, int rate,
                                  int64_t timestampNs) {
      onLoopbackData(samples, frames, channels, rate, timestampNs);
    });
  }
  microphoneBuffer_.configure(config_.channels, config_.sampleRate);
  loopbackBuffer_.configure(config_.channels, config_.sampleRate);
  mixOutput_.assign(chunkSamples(), 0);
  loopbackConverterReady_ = false;
  setState(AudioSourceState::INITIALIZED);
  RTC_LOG(LS_INFO) << kTag << ": Initialized (sampleRate=" << config_.sampleRate
                   << ", channels=" << config_.channels << ")";

  const AudioSourceError status = microphoneStatus_.load();
  if (status != AudioSourceError::NONE) {
    ErrorCallback callback;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      callback = errorCallback_;
    }
    if (callback) callback(status, "microphone capture unavailable; the mix continues without it");
  }
  return 0;
}

void MixedAudioSource::installMicrophoneCallback() {
  if (!microphone_) return;
  microphone_->SetCallback([this](const int16_t* samples, int frames, int channels, int rate,
                                  int64_t timestampNs) {
    onMicrophoneData(samples, frames, channels, rate, timestampNs);
  });
}

int MixedAudioSource::start() {
  const AudioSourceState state = state_.load();
  if (state == AudioSourceState::RUNNING) {
    RTC_LOG(LS_WARNING) << kTag << ": Already running";
    return 0;
  }
  if (state == AudioSourceState::UNINITIALIZED) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return -1;
  }
  if (echoProcessor_) echoProcessor_->reset();
  if (!passthrough_) startMixThread();
  bool micRuns = false;
  bool loopRuns = false;
  if (microphone_) {
    micRuns = microphone_->Start();
    microphoneStatus_ = micRuns ? AudioSourceError::NONE : AudioSourceError::CAPTURE_FAILED;
    if (!micRuns) RTC_LOG(LS_ERROR) << kTag << ": Failed to start microphone";
  }
  if (loopback_) {
    loopRuns = loopback_->Start();
    if (!loopRuns) RTC_LOG(LS_ERROR) << kTag << ": Failed to start loopback";
  }
  if (!micRuns && !loopRuns) {
    RTC_LOG(LS_ERROR) << kTag << ": Both audio sources failed to start";
    stopMixThread();
    return -1;
  }
  setState(AudioSourceState::RUNNING);
  RTC_LOG(LS_INFO) << kTag << ": Started (mic=" << micRuns << ", loopback=" << loopRuns << ")";
  return 0;
}

int MixedAudioSource::stop() {
  const AudioSourceState state = state_.load();
  if (state != AudioSourceState::RUNNING && state != AudioSourceState::PAUSED) return 0;
  stopMixThread();
  if (microphone_) microphone_->Stop();
  if (loopback_) loopback_->Stop();
  microphoneBuffer_.clear();
  loopbackBuffer_.clear();
  setState(AudioSourceState::INITIALIZED);
  RTC_LOG(LS_INFO) << kTag << ": Stopped";
  return 0;
}

int MixedAudioSource::pause() {
  if (state_.load() != AudioSourceState::RUNNING) return 0;
  stopMixThread();
  if (microphone_) microphone_->Stop();
  if (loopback_) loopback_->Stop();
  setState(AudioSourceState::PAUSED);
  RTC_LOG(LS_INFO) << kTag << ": Paused";
  return 0;
}

int MixedAudioSource::resume() {
  if (state_.load() != AudioSourceState::PAUSED) return 0;
  if (echoProcessor_) echoProcessor_->reset();
  if (!passthrough_) startMixThread();
  if (microphone_) microphone_->Start();
  if (loopback_) loopback_->Start();
  setState(AudioSourceState::RUNNING);
  RTC_LOG(LS_INFO) << kTag << ": Resumed";
  return 0;
}

void MixedAudioSource::release() {
  if (state_.load() == AudioSourceState::UNINITIALIZED) return;
  stop();
  echoProcessor_.reset();
  if (microphone_) microphone_->Release();
  if (loopback_) loopback_->Release();
  microphone_.reset();
  loopback_.reset();
  microphoneBuffer_.clear();
  loopbackBuffer_.clear();
  setState(AudioSourceState::UNINITIALIZED);
  RTC_LOG(LS_INFO) << kTag << ": Released";
}

bool MixedAudioSource::isInitialized() const {
  return state_.load() != AudioSourceState::UNINITIALIZED;
}

bool MixedAudioSource::isRunning() const { return state_.load() == AudioSourceState::RUNNING; }

AudioSourceConfig MixedAudioSource::getConfig() const { return config_; }

int MixedAudioSource::updateConfig(AudioSourceConfig config) {
  const bool wasRunning = isRunning();
  if (wasRunning) stop();
  release();
  const int result = initialize(std::move(config));
  if (result == 0 && wasRunning) start();
  return result;
}

int MixedAudioSource::getSampleRate() const { return config_.sampleRate; }

int MixedAudioSource::getChannels() const { return config_.channels; }

void MixedAudioSource::setVolume(float volume) { volume_ = std::clamp(volume, 0.0f, 1.0f); }

void MixedAudioSource::setMuted(bool muted) { muted_ = muted; }

void MixedAudioSource::setMicrophoneVolume(float volume) {
  microphoneVolume_ = std::clamp(volume, 0.0f, 1.0f);
  RTC_LOG(LS_INFO) << kTag << ": Microphone volume set to " << microphoneVolume_.load();
}

void MixedAudioSource::setLoopbackVolume(float volume) {
  loopbackVolume_ = std::clamp(volume, 0.0f, 1.0f);
  RTC_LOG(LS_INFO) << kTag << ": Loopback volume set to " << loopbackVolume_.load();
}

void MixedAudioSource::setEchoReferenceDevice(const std::string& deviceId) {
  config_.echoReferenceDevice = deviceId;
}

void MixedAudioSource::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  frameCallback_ = std::move(callback);
}

void MixedAudioSource::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  errorCallback_ = std::move(callback);
}

void MixedAudioSource::setStateCallback(StateCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  stateCallback_ = std::move(callback);
}

void MixedAudioSource::setState(AudioSourceState state) {
  if (state_.exchange(state) == state) return;
  StateCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = stateCallback_;
  }
  if (callback) callback(state);
}

int MixedAudioSource::rebindMicrophone(const std::string& deviceId) {
  const AudioSourceState state = state_.load();
  if (state == AudioSourceState::UNINITIALIZED) return -1;
  if (!WantsMicrophone(config_.type)) return 0;
  config_.deviceId = deviceId;
  if (microphone_) {
    microphone_->Stop();
    microphone_->Release();
    microphone_.reset();
  }
  microphoneBuffer_.clear();
  auto microphone = std::make_unique<MicrophoneCapturer>(hal_);
  if (!microphone->Initialize(deviceId)) {
    microphoneStatus_ = microphone->lastError();
    RTC_LOG(LS_WARNING) << kTag << ": rebindMicrophone: '" << deviceId
                        << "' could not be opened, mic stays silent";
    return -1;
  }
  microphone_ = std::move(microphone);
  installMicrophoneCallback();
  const bool running = state == AudioSourceState::RUNNING;
  if (running && !microphone_->Start()) {
    microphone_->Release();
    microphone_.reset();
    microphoneStatus_ = AudioSourceError::CAPTURE_FAILED;
    RTC_LOG(LS_WARNING) << kTag << ": rebindMicrophone: '" << deviceId
                        << "' could not be started, mic stays silent";
    return -1;
  }
  microphoneStatus_ = microphone_->usedFallbackDevice() ? AudioSourceError::DEVICE_NOT_FOUND
                                                        : AudioSourceError::NONE;
  RTC_LOG(LS_INFO) << kTag << ": microphone rebound in place -> '" << deviceId
                   << "' (running=" << running << "; mix thread and system audio untouched)";
  return 0;
}

// ---- Capture side (the capturers' threads).

bool MixedAudioSource::deliverPassthrough(const int16_t* samples, int frames, int channels,
                                          int sampleRate, int64_t timestampNs, float gain) {
  if (!passthrough_) return false;
  FrameCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = frameCallback_;
  }
  if (!callback) return true;
  AudioFrame frame;
  frame.frames = frames;
  frame.channels = channels;
  frame.sampleRate = sampleRate;
  frame.timestampNs = timestampNs;
  frame.playbackRate = 1.0;
  std::vector<int16_t> scaled;
  if (gain < kUnityVolumeThreshold) {
    scaled.resize(static_cast<size_t>(frames) * channels);
    ScaleSamples(samples, scaled.data(), scaled.size(), gain);
    frame.samples = scaled.data();
  } else {
    frame.samples = samples;
  }
  callback(frame);
  return true;
}

void MixedAudioSource::onMicrophoneData(const int16_t* samples, int frames, int channels,
                                        int sampleRate, int64_t timestampNs) {
  if (samples == nullptr || frames <= 0 || channels <= 0) return;
  if (deliverPassthrough(samples, frames, channels, sampleRate, timestampNs,
                         microphoneVolume_.load())) {
    return;
  }
  microphoneBuffer_.push(samples, static_cast<size_t>(frames) * channels, timestampNs);
  // Only a whole chunk wakes the mix thread (the steady clock paces itself).
  if (microphoneBuffer_.available() < chunkSamples()) return;
  { std::lock_guard<std::mutex> lock(waitMutex_); }
  dataArrived_.notify_one();
}

void MixedAudioSource::onLoopbackData(const int16_t* samples, int frames, int channels,
                                      int sampleRate, int64_t timestampNs) {
  if (samples == nullptr || frames <= 0 || channels <= 0) return;
  if (deliverPassthrough(samples, frames, channels, sampleRate, timestampNs,
                         loopbackVolume_.load())) {
    return;
  }
  // The mix consumes the configured layout: system audio in another format
  // would play at the wrong speed and pitch, so it is converted first.
  const bool converts = (sampleRate != config_.sampleRate || channels != config_.channels) &&
                        config_.sampleRate == StereoPcmConverter::kOutputRate &&
                        config_.channels == StereoPcmConverter::kOutputChannels;
  if (!converts) {
    loopbackBuffer_.push(samples, static_cast<size_t>(frames) * channels, timestampNs);
    return;
  }
  const AudioStreamFormat format{sampleRate, channels};
  if (!loopbackConverterReady_ || !(loopbackConverter_.input() == format)) {
    loopbackConverterReady_ = loopbackConverter_.configure(format);
    if (!loopbackConverterReady_) return;
  }
  const int32_t produced = loopbackConverter_.convert(samples, frames);
  if (produced <= 0) return;
  loopbackBuffer_.push(loopbackConverter_.output(),
                       static_cast<size_t>(produced) * StereoPcmConverter::kOutputChannels,
                       timestampNs);
}

// ---- The mix thread.

void MixedAudioSource::startMixThread() {
  mixer_.reset();
  running_ = true;
  mixThread_ = std::thread([this] { mixThreadMain(); });
}

void MixedAudioSource::stopMixThread() {
  running_ = false;
  {
    std::lock_guard<std::mutex> lock(waitMutex_);
    dataArrived_.notify_all();
  }
  if (mixThread_.joinable()) mixThread_.join();
}

void MixedAudioSource::mixThreadMain() {
  RTC_LOG(LS_INFO) << kTag << ": Mix thread started";
  // Refused, it runs on at normal priority.
  RequestRealTimeScheduling("MixedAudioSource mix thread");
  std::vector<int16_t> mic(chunkSamples(), 0);
  std::vector<int16_t> loop(chunkSamples(), 0);
  timestampNs_ = 0;
  const bool deviceDriven = echoProcessor_ != nullptr && !loopback_;
  RTC_LOG(LS_INFO) << kTag << ": mix pacing = "
                   << (deviceDriven ? "device-driven (mic callback)" : "steady_clock 10ms");
  if (deviceDriven) {
    runDeviceDriven(mic.data(), loop.data());
  } else {
    runSteadyClock(mic.data(), loop.data());
  }
  RTC_LOG(LS_INFO) << kTag << ": Mix thread stopped";
}

bool MixedAudioSource::takePrimed(AudioBuffer& buffer, bool& priming, int16_t* chunk,
                                  int64_t* capturedNs) {
  const size_t count = chunkSamples();
  *capturedNs = 0;
  if (priming) {
    if (buffer.available() < count * kPrimingChunks) {
      std::fill(chunk, chunk + count, int16_t{0});
      return false;
    }
    priming = false;
  }
  if (buffer.available() >= count) {
    *capturedNs = buffer.frontTimestampNs();
    buffer.pop(chunk, count);
    return true;
  }
  std::fill(chunk, chunk + count, int16_t{0});
  priming = true;
  return false;
}

void MixedAudioSource::runSteadyClock(int16_t* mic, int16_t* loop) {
  using Clock = std::chrono::steady_clock;
  bool micPriming = true;
  bool loopPriming = true;
  auto tick = Clock::now();
  while (running_.load()) {
    const auto before = Clock::now();
    if (before < tick) std::this_thread::sleep_until(tick);
    tick += kChunkPeriod;
    if (tick < before) tick = before + kChunkPeriod;  // late: missed ticks are not made up
    if (!running_.load()) break;
    int64_t micCapturedNs = 0;
    int64_t loopCapturedNs = 0;
    takePrimed(microphoneBuffer_, micPriming, mic, &micCapturedNs);
    takePrimed(loopbackBuffer_, loopPriming, loop, &loopCapturedNs);
    processAndDeliver(mic, loop, micCapturedNs);
  }
}

void MixedAudioSource::runDeviceDriven(int16_t* mic, int16_t* loop) {
  using Clock = std::chrono::steady_clock;
  const size_t count = chunkSamples();
  std::fill(loop, loop + count, int16_t{0});
  bool silence = false;
  auto base = Clock::now();
  while (running_.load()) {
    const Clock::duration wait = silence ? Clock::duration(kChunkPeriod)
                                         : Clock::duration(kMicrophoneSilenceAfter);
    const auto deadline = base + wait;
    {
      std::unique_lock<std::mutex> lock(waitMutex_);
      dataArrived_.wait_until(lock, deadline, [&] {
        return !running_.load() || microphoneBuffer_.available() >= count;
      });
    }
    if (!running_.load()) break;
    if (microphoneBuffer_.available() >= count) {
      if (silence) {
        RTC_LOG(LS_INFO) << kTag << ": microphone data is back, following the device again";
      }
      while (running_.load() && microphoneBuffer_.available() >= count) {
        const int64_t capturedNs = microphoneBuffer_.frontTimestampNs();
        microphoneBuffer_.pop(mic, count);
        processAndDeliver(mic, loop, capturedNs);
      }
      silence = false;
      base = Clock::now();
      continue;
    }
    const auto now = Clock::now();
    if (now < deadline) continue;
    if (!silence) {
      RTC_LOG(LS_WARNING) << kTag << ": no microphone data for "
                          << std::chrono::milliseconds(kMicrophoneSilenceAfter).count()
                          << "ms - sending silence until it is back";
    }
    std::fill(mic, mic + count, int16_t{0});
    processAndDeliver(mic, loop, 0);
    silence = true;
    base = now - deadline > kSilenceCatchUpLimit ? now : deadline;
  }
}

void MixedAudioSource::processAndDeliver(int16_t* mic, const int16_t* loop,
                                         int64_t micCapturedNs) {
  const int channels = config_.channels;
  const int rate = config_.sampleRate;
  if (echoProcessor_) echoProcessor_->process(mic, kChunkFrames, channels, rate, micCapturedNs);
  mixer_.process(mic, loop, mixOutput_.data(), kChunkFrames, channels, rate,
                 microphoneVolume_.load(), loopbackVolume_.load(),
                 muted_.load() ? 0.0f : volume_.load());
  timestampNs_ += kChunkNs;
  FrameCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = frameCallback_;
  }
  if (!callback) return;
  AudioFrame frame;
  frame.samples = mixOutput_.data();
  frame.frames = kChunkFrames;
  frame.channels = channels;
  frame.sampleRate = rate;
  frame.timestampNs = timestampNs_;
  frame.playbackRate = 1.0;
  callback(frame);
}

}  // namespace orvan::internal
