#include "streaming/audio_output/audio_output_unit.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "streaming/audio_devices/audio_output_devices.h"

namespace orvan::internal {
namespace {

constexpr int kFallbackSampleRate = 48000;
// A callback later than this many thousandths of its own duration is a glitch.
constexpr int64_t kGlitchFactorPerMille = 1600;
// Gaps longer than this mean the whole unit was held up, not a glitch.
constexpr int64_t kLongGapMs = 120;

bool FindOutput(const std::vector<AudioHalDevice>& devices, const std::string& id,
                AudioHalDevice* out) {
  for (const auto& device : devices) {
    if (!device.input && device.present && device.id == id) {
      if (out != nullptr) *out = device;
      return true;
    }
  }
  return false;
}

}  // namespace

AudioOutputUnit::AudioOutputUnit(std::string name, std::shared_ptr<IAudioHal> hal)
    : name_(std::move(name)), hal_(hal ? std::move(hal) : ProcessAudioHal()) {}

AudioOutputUnit::~AudioOutputUnit() { close(); }

int AudioOutputUnit::deviceCount() { return static_cast<int>(AudioOutputDeviceCount(*hal_)); }

bool AudioOutputUnit::deviceAt(uint16_t index, std::string* name, std::string* uid,
                               bool* isDefault) {
  return AudioOutputDeviceForIndex(*hal_, index, isDefault, name, uid);
}

int AudioOutputUnit::deviceChannels(int index) {
  return index < 0 ? 0 : DeviceOutputChannels(*hal_, index);
}

int AudioOutputUnit::DeviceOutputChannels(IAudioHal& hal, int index) {
  std::string id;
  if (!AudioOutputDeviceForIndex(hal, index, nullptr, nullptr, &id)) return 0;
  std::vector<AudioHalDevice> devices;
  AudioHalDevice device;
  if (hal.listDevices(devices) != AudioHalStatus::kOk || !FindOutput(devices, id, &device)) {
    return 0;
  }
  return std::max(device.nativeFormat.channels, 0);
}

bool AudioOutputUnit::open(int index, RenderCallback render) {
  close();
  bool isDefault = false;
  std::string deviceName;
  std::string deviceId;
  std::vector<AudioHalDevice> devices;
  AudioHalDevice device;
  if (!AudioOutputDeviceForIndex(*hal_, index < 0 ? 0 : index, &isDefault, &deviceName,
                                 &deviceId) ||
      hal_->listDevices(devices) != AudioHalStatus::kOk ||
      !FindOutput(devices, deviceId, &device)) {
    RTC_LOG(LS_ERROR) << name_ << ": no output device for index " << index;
    return false;
  }
  const int nominal = device.nativeFormat.sampleRate;
  const bool usableRate = nominal > 0 && nominal % 100 == 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sampleRate_ = usableRate ? nominal : kFallbackSampleRate;
    channels_ = device.nativeFormat.channels > 1 ? 2 : 1;
    render_ = std::move(render);
    glitchCount_ = 0;
    if (!buildLocked(deviceId, isDefault, deviceName)) return false;
    followedUid_ = isDefault ? "" : deviceId;
    opened_ = true;
  }
  if (!isDefault) installDeviceWatch();
  return true;
}

bool AudioOutputUnit::buildLocked(const std::string& deviceId, bool followDefault,
                                  const std::string& deviceName) {
  AudioPlaybackHandlers handlers;
  handlers.onRender = [this](int16_t* pcm, int32_t frames, const AudioStreamFormat& format,
                             int64_t playTimeNs) {
    return render(pcm, frames, format, playTimeNs);
  };
  handlers.onFailed = [this](AudioHalStatus) {
    streamLost_ = true;
    markDeviceChanged();
  };
  const AudioStreamFormat format{sampleRate_.load(), static_cast<int32_t>(channels_.load())};
  AudioHalStatus status = AudioHalStatus::kFailed;
  streamLost_ = false;
  stream_ = hal_->openPlayback(followDefault ? "" : deviceId, format, std::move(handlers), &status);
  if (!stream_) {
    RTC_LOG(LS_ERROR) << name_ << ": opening playback on \"" << deviceName
                      << "\" failed: " << static_cast<int>(status);
    return false;
  }
  boundUid_ = followDefault ? "" : deviceId;
  const int64_t latencyUs = stream_->latencyUs();
  latencyMs_ = static_cast<uint16_t>(std::clamp<int64_t>((latencyUs + 500) / 1000, 0, 65535));
  RTC_LOG(LS_INFO) << name_ << ": playout ready on \"" << deviceName << "\""
                   << (followDefault ? " (follows system default)" : "") << " " << format.sampleRate
                   << "Hz " << format.channels << "ch, device latency " << latencyMs_.load()
                   << "ms";
  return true;
}

bool AudioOutputUnit::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) return false;
  wantRunning_ = true;
  if (stream_ && !running_) {
    lastRenderMs_ = 0;
    running_ = true;
    const AudioHalStatus status = stream_->start();
    if (status != AudioHalStatus::kOk) {
      running_ = false;
      RTC_LOG(LS_ERROR) << name_ << ": starting playback failed: " << static_cast<int>(status);
      wantRunning_ = false;
      return false;
    }
  }
  return true;
}

void AudioOutputUnit::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  wantRunning_ = false;
  stopLocked();
}

void AudioOutputUnit::stopLocked() {
  const bool wasRunning = running_.exchange(false);
  if (stream_) stream_->stop();
  const int64_t glitches = glitchCount_.load();
  if (wasRunning && glitches >= 1) {
    RTC_LOG(LS_WARNING) << name_ << ": playout stopped, " << glitches
                        << " possible glitch(es) detected";
  }
}

void AudioOutputUnit::teardownLocked() {
  stopLocked();
  stream_.reset();
  boundUid_.clear();
}

void AudioOutputUnit::close() {
  removeDeviceWatch();
  std::lock_guard<std::mutex> lock(mutex_);
  wantRunning_ = false;
  teardownLocked();
  opened_ = false;
  followedUid_.clear();
}

std::string AudioOutputUnit::boundDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boundUid_;
}

int32_t AudioOutputUnit::render(int16_t* pcm, int32_t frames, const AudioStreamFormat& format,
                                int64_t playTimeNs) {
  const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(format.channels);
  if (!running_ || !render_) {
    std::fill(pcm, pcm + samples, int16_t{0});
    return frames;
  }
  const int64_t now = rtc::TimeMillis();
  const int64_t last = lastRenderMs_.exchange(now);
  if (last > 0 && format.sampleRate > 0) {
    const int64_t expected = frames * kGlitchFactorPerMille / format.sampleRate;
    const int64_t gap = now - last;
    if (gap > expected && (gap <= kLongGapMs || expected >= kLongGapMs)) ++glitchCount_;
  }
  // The stream says when this will be heard; without that, the latency
  // measured when the stream was built stands in.
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  if (playTimeNs > 0) {
    latencyMs_ = static_cast<uint16_t>(std::clamp<int64_t>((playTimeNs - nowNs + 500000) / 1000000, 0, 65535));
  } else {
    playTimeNs = nowNs + int64_t{latencyMs_.load()} * 1000000;
  }
  render_(pcm, static_cast<size_t>(frames), static_cast<size_t>(format.channels), playTimeNs);
  return frames;
}

void AudioOutputUnit::installDeviceWatch() {
  auto queue = std::make_shared<AudioDeviceChangeQueue>([this] { return reconcileDevice(); },
                                                        kReconcileIntervalMs);
  std::weak_ptr<AudioDeviceChangeQueue> weak = queue;
  auto watch = hal_->watch([weak] {
    if (auto q = weak.lock()) q->notify();
  });
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    changeQueue_ = queue;
    watch_ = std::move(watch);
  }
  queue->notify();
}

void AudioOutputUnit::removeDeviceWatch() {
  std::shared_ptr<AudioDeviceChangeQueue> queue;
  std::unique_ptr<IAudioHalWatch> watch;
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    queue = std::move(changeQueue_);
    watch = std::move(watch_);
  }
  watch.reset();  // returns once no notification runs
  if (queue) queue->stop();
}

void AudioOutputUnit::markDeviceChanged() {
  std::lock_guard<std::mutex> lock(watchMutex_);
  if (changeQueue_) changeQueue_->notify();
}

bool AudioOutputUnit::reconcileDevice() {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!opened_ || followedUid_.empty()) return true;
  std::vector<AudioHalDevice> devices;
  if (hal_->listDevices(devices) != AudioHalStatus::kOk) return false;
  AudioHalDevice followed;
  const bool present = FindOutput(devices, followedUid_, &followed);
  const std::string wanted = present ? followedUid_ : "";
  if (stream_ && !streamLost_ && boundUid_ == wanted) return true;

  std::string target = followedUid_;
  std::string targetName = followed.name;
  if (!present) {
    target.clear();
    AudioHalDevice fallback;
    if (hal_->defaultDevice(false, target) == AudioHalStatus::kOk &&
        FindOutput(devices, target, &fallback)) {
      targetName = fallback.name;
    } else {
      target.clear();
    }
  }
  RTC_LOG(LS_WARNING) << name_ << ": output device \"" << followedUid_ << "\" "
                      << (present ? "is back — rebinding to it"
                                  : "is gone — falling back to the system default");
  teardownLocked();
  if (target.empty()) {
    RTC_LOG(LS_WARNING) << name_ << ": no output device to fall back to, retrying";
    return false;
  }
  if (!buildLocked(target, !present, targetName)) return false;
  if (wantRunning_) {
    lastRenderMs_ = 0;
    running_ = true;
    if (stream_->start() != AudioHalStatus::kOk) {
      running_ = false;
      return false;
    }
  }
  return true;
}

std::unique_ptr<AudioOutputDevice> CreatePlatformAudioOutputDevice(
    const char* name, std::shared_ptr<IAudioHal> hal) {
  return std::make_unique<AudioOutputUnit>(name != nullptr ? name : "AudioOutputUnit",
                                           std::move(hal));
}

}  // namespace orvan::internal
