#include "streaming/audio_sources/microphone_capturer.h"

#include <utility>

#include "rtc_base/logging.h"
#include "streaming/audio_sources/microphone_access.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "MicrophoneCapturer";
// Failed or dropped chunks are logged on the first and every 500th.
constexpr uint32_t kFailureLogInterval = 500;

AudioSourceError ErrorForOpenStatus(AudioHalStatus status) {
  return status == AudioHalStatus::kNotFound ? AudioSourceError::DEVICE_NOT_FOUND
                                             : AudioSourceError::CAPTURE_FAILED;
}

// Monitors of outputs and the SDK's own devices are no microphones.
bool OfferedAsMicrophone(const AudioHalDevice& device) {
  if (!device.input || !device.monitorOf.empty()) return false;
  if (device.id.find(kSdkOwnAudioDeviceMark) != std::string::npos) return false;
  return !(device.id.empty() && device.name.empty());
}

}  // namespace

MicrophoneCapturer::MicrophoneCapturer(std::shared_ptr<IAudioHal> hal)
    : hal_(hal ? std::move(hal) : ProcessAudioHal()) {
  RTC_LOG(LS_INFO) << kTag << ": Created";
}

MicrophoneCapturer::~MicrophoneCapturer() {
  Release();
  if (recovery_) {
    recovery_->drain();
    recovery_->shutdown();
  }
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
}

bool MicrophoneCapturer::Initialize() { return Initialize(std::string()); }

bool MicrophoneCapturer::Initialize(const std::string& uid) {
  if (initialized_.load()) Release();
  // A loss still queued from an earlier stream waits for this to finish, then
  // finds a newer stream generation and leaves it alone.
  std::lock_guard<std::mutex> guard(lossGuard_);
  std::lock_guard<std::recursive_mutex> lock(lifecycle_);
  uid_ = uid;
  usedFallbackDevice_.store(false);
  lastError_.store(AudioSourceError::NONE);
  RTC_LOG(LS_INFO) << kTag << ": Initializing with device: " << (uid.empty() ? "default" : uid);

  const MicrophoneAccess access = CurrentMicrophoneAccess();
  if (access == MicrophoneAccess::kDenied || access == MicrophoneAccess::kRestricted) {
    RTC_LOG(LS_ERROR) << kTag << ": microphone permission denied";
    lastError_.store(AudioSourceError::PERMISSION_DENIED);
    return false;
  }

  std::string openId;
  std::string name;
  const Resolve resolved = resolveDevice(uid, openId, name);
  if (resolved == Resolve::kFailed) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to find audio device";
    lastError_.store(AudioSourceError::DEVICE_NOT_FOUND);
    return false;
  }
  if (resolved == Resolve::kFellBack) usedFallbackDevice_.store(true);
  if (!name.empty()) RTC_LOG(LS_INFO) << kTag << ": Using device: " << name;

  if (!openStream(openId)) return false;
  initialized_.store(true);
  acceptLoss_ = true;
  RTC_LOG(LS_INFO) << kTag << ": Initialized - " << sampleRate() << " Hz, " << channels()
                   << " channels";
  return true;
}

MicrophoneCapturer::Resolve MicrophoneCapturer::resolveDevice(const std::string& uid,
                                                              std::string& openId,
                                                              std::string& name) {
  if (uid.empty()) {
    openId.clear();
    return resolveDefault(name) ? Resolve::kFound : Resolve::kFailed;
  }
  std::vector<AudioHalDevice> devices;
  if (hal_->listDevices(devices) != AudioHalStatus::kOk) return Resolve::kFailed;
  for (const AudioHalDevice& device : devices) {
    if (device.input && device.id == uid) {
      openId = uid;
      name = device.name;
      return Resolve::kFound;
    }
  }
  RTC_LOG(LS_WARNING) << kTag << ": device not found: " << uid
                      << " — falling back to the system default input";
  openId.clear();
  return resolveDefault(name) ? Resolve::kFellBack : Resolve::kFailed;
}

bool MicrophoneCapturer::resolveDefault(std::string& name) {
  std::string id;
  const AudioHalStatus status = hal_->defaultDevice(true, id);
  if (status != AudioHalStatus::kOk) {
    RTC_LOG(LS_ERROR) << kTag << ": Get default input device failed with status "
                      << static_cast<int>(status);
    return false;
  }
  std::vector<AudioHalDevice> devices;
  if (hal_->listDevices(devices) == AudioHalStatus::kOk) {
    for (const AudioHalDevice& device : devices) {
      if (device.input && device.id == id) name = device.name;
    }
  }
  return true;
}

bool MicrophoneCapturer::openStream(const std::string& openId) {
  AudioCaptureHandlers handlers;
  handlers.onData = [this](const int16_t* pcm, int32_t frames, const AudioStreamFormat& format,
                           int64_t captureTimeNs) { onData(pcm, frames, format, captureTimeNs); };
  handlers.onFormatChanged = [this](const AudioStreamFormat& format) { onFormatChanged(format); };
  handlers.onFailed = [this](AudioHalStatus reason) { onFailed(reason); };
  AudioHalStatus status = AudioHalStatus::kOk;
  std::unique_ptr<IAudioStream> stream =
      hal_->openCapture(openId, {StereoPcmConverter::kOutputRate, StereoPcmConverter::kOutputChannels},
                        std::move(handlers), &status);
  if (!stream) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to open capture stream (status "
                      << static_cast<int>(status) << ")";
    lastError_.store(ErrorForOpenStatus(status));
    return false;
  }
  const AudioStreamFormat format = stream->format();
  formatBroken_ = false;
  if (!converter_.configure(format)) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to configure format";
    lastError_.store(AudioSourceError::FORMAT_NOT_SUPPORTED);
    return false;
  }
  RTC_LOG(LS_WARNING) << kTag << ": Output format - device_rate=" << format.sampleRate
                      << " rate=" << sampleRate()
                      << " resample=" << (converter_.resampling() ? "on" : "off")
                      << " device_channels=" << format.channels
                      << " output_channels=" << channels() << " bits=16";
  stream_ = std::move(stream);
  streamGeneration_.fetch_add(1);
  return true;
}

bool MicrophoneCapturer::Start() {
  std::lock_guard<std::recursive_mutex> lock(lifecycle_);
  if (!initialized_.load() || !stream_) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return false;
  }
  if (running_.load()) return true;
  renderFailures_.store(0);
  // The stream is stopped: the converter is this thread's now.
  const AudioStreamFormat format = stream_->format();
  if (!(format == converter_.input())) {
    formatBroken_ = !converter_.configure(format);
  } else {
    converter_.reset();
  }
  running_.store(true);
  const AudioHalStatus status = stream_->start();
  if (status != AudioHalStatus::kOk) {
    running_.store(false);
    RTC_LOG(LS_ERROR) << kTag << ": stream start failed with status " << static_cast<int>(status);
    lastError_.store(AudioSourceError::DEVICE_BUSY);
    return false;
  }
  lastError_.store(AudioSourceError::NONE);
  RTC_LOG(LS_INFO) << kTag << ": Started";
  return true;
}

void MicrophoneCapturer::Stop() {
  std::lock_guard<std::recursive_mutex> lock(lifecycle_);
  if (!running_.load()) return;
  running_.store(false);
  if (stream_) stream_->stop();
  RTC_LOG(LS_INFO) << kTag << ": Stopped";
}

void MicrophoneCapturer::Release() {
  {
    // Waits for a loss being handled on the recovery queue.
    std::lock_guard<std::mutex> guard(lossGuard_);
    acceptLoss_ = false;
  }
  std::lock_guard<std::recursive_mutex> lock(lifecycle_);
  Stop();
  stream_.reset();
  if (initialized_.exchange(false)) RTC_LOG(LS_INFO) << kTag << ": Released";
}

void MicrophoneCapturer::SetCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  Callback old = std::exchange(callback_, std::move(callback));
}

std::string MicrophoneCapturer::currentDeviceId() const {
  std::lock_guard<std::recursive_mutex> lock(lifecycle_);
  return stream_ ? stream_->deviceId() : std::string();
}

bool MicrophoneCapturer::reformat(const AudioStreamFormat& format) {
  const AudioStreamFormat old = converter_.input();
  RTC_LOG(LS_WARNING) << kTag << ": device rate changed " << old.sampleRate << " -> "
                      << format.sampleRate << " (" << old.channels << " -> " << format.channels
                      << " channels) — re-formatting capture (wasRunning="
                      << (running_.load() ? 1 : 0) << ")";
  formatBroken_ = !converter_.configure(format);
  if (formatBroken_) {
    RTC_LOG(LS_ERROR) << kTag << ": re-format after rate change failed";
    lastError_.store(AudioSourceError::FORMAT_NOT_SUPPORTED);
  }
  return !formatBroken_;
}

void MicrophoneCapturer::onFormatChanged(const AudioStreamFormat& format) {
  if (!(format == converter_.input())) reformat(format);
}

void MicrophoneCapturer::onData(const int16_t* pcm, int32_t frames,
                                const AudioStreamFormat& format, int64_t captureTimeNs) {
  if (!running_.load() || pcm == nullptr || frames <= 0) return;
  if (!(format == converter_.input()) && !reformat(format)) return;
  if (formatBroken_) return;
  const int32_t produced = converter_.convert(pcm, frames);
  if (produced < 0) {
    noteRenderFailure("resampling", produced);
    return;
  }
  if (produced == 0) return;
  std::lock_guard<std::mutex> lock(callbackLock_);
  if (callback_) callback_(converter_.output(), produced, channels(), sampleRate(), captureTimeNs);
}

void MicrophoneCapturer::onFailed(AudioHalStatus reason) {
  if (!running_.load()) return;
  const bool namedDevice = !uid_.empty() && !usedFallbackDevice_.load();
  if (reason == AudioHalStatus::kNotFound && namedDevice) {
    if (!recovery_) recovery_ = Executor::Create("orvan.mic.recovery");
    if (recovery_) {
      const uint64_t generation = streamGeneration_.load();
      recovery_->post([this, generation] { fallBackAfterLoss(generation); });
      return;
    }
  }
  RTC_LOG(LS_ERROR) << kTag << ": capture stream ended (status " << static_cast<int>(reason)
                    << "); no audio until the owner opens the capture again";
  lastError_.store(reason == AudioHalStatus::kNotFound ? AudioSourceError::DEVICE_NOT_FOUND
                                                       : AudioSourceError::CAPTURE_FAILED);
}

void MicrophoneCapturer::fallBackAfterLoss(uint64_t generation) {
  std::lock_guard<std::mutex> guard(lossGuard_);
  if (!acceptLoss_) return;
  std::lock_guard<std::recursive_mutex> lock(lifecycle_);
  if (!running_.load() || streamGeneration_.load() != generation) return;
  RTC_LOG(LS_WARNING) << kTag << ": device " << uid_
                      << " is gone — falling back to the system default input";
  running_.store(false);
  stream_.reset();
  initialized_.store(false);
  std::string name;
  if (!resolveDefault(name) || !openStream(std::string())) {
    RTC_LOG(LS_ERROR) << kTag << ": no default input to fall back to; capture stopped";
    lastError_.store(AudioSourceError::DEVICE_NOT_FOUND);
    return;
  }
  usedFallbackDevice_.store(true);
  initialized_.store(true);
  if (!name.empty()) RTC_LOG(LS_INFO) << kTag << ": Using device: " << name;
  Start();
}

void MicrophoneCapturer::noteRenderFailure(const char* what, int status) {
  const uint32_t n = renderFailures_.fetch_add(1) + 1;
  if (n == 1 || n % kFailureLogInterval == 0) {
    RTC_LOG(LS_WARNING) << kTag << ": " << what << " failed with status " << status << " (" << n
                        << " times; device_rate=" << converter_.input().sampleRate << ")";
  }
}

std::vector<AudioSourceDeviceInfo> MicrophoneCapturer::enumerateInputDevices(IAudioHal* hal) {
  std::shared_ptr<IAudioHal> process;
  if (hal == nullptr) {
    process = ProcessAudioHal();
    hal = process.get();
  }
  std::vector<AudioSourceDeviceInfo> list;
  std::vector<AudioHalDevice> devices;
  if (hal->listDevices(devices) != AudioHalStatus::kOk) return list;
  std::string defaultId;
  if (hal->defaultDevice(true, defaultId) != AudioHalStatus::kOk) defaultId.clear();
  for (const AudioHalDevice& device : devices) {
    if (!OfferedAsMicrophone(device)) continue;
    list.push_back({device.id, device.name, true, !defaultId.empty() && device.id == defaultId});
  }
  RTC_LOG(LS_INFO) << kTag << ": enumerated " << list.size() << " input device(s)";
  return list;
}

}  // namespace orvan::internal
