#include "streaming/audio_sources/loopback_capturer.h"

#include <utility>
#include <vector>

#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "LoopbackCapturer";
constexpr int32_t kWantedRate = 48000;
constexpr int32_t kWantedChannels = 2;
// Names of virtual loopback outputs some people install; only reported.
constexpr const char* kVirtualDeviceNames[] = {"BlackHole", "Loopback Audio", "Soundflower",
                                               "Multi-Output Device"};

}  // namespace

LoopbackCapturer::LoopbackCapturer(std::shared_ptr<IAudioHal> hal)
    : hal_(hal ? std::move(hal) : ProcessAudioHal()) {
  RTC_LOG(LS_INFO) << kTag << ": Created";
}

LoopbackCapturer::~LoopbackCapturer() {
  Release();
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
}

bool LoopbackCapturer::Initialize() {
  if (initialized_.load()) Release();
  std::lock_guard<std::mutex> lock(lifecycle_);
  RTC_LOG(LS_INFO) << kTag << ": Initializing...";
  lastError_.store(AudioSourceError::NONE);
  if (initializeMonitor()) {
    initialized_.store(true);
    RTC_LOG(LS_INFO) << kTag << ": Initialized with the default output's monitor";
    return true;
  }
  reportVirtualDevice();
  RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize - no capture method available";
  RTC_LOG(LS_ERROR) << kTag << ": System audio capture requires a default output device";
  if (lastError_.load() == AudioSourceError::NONE) lastError_.store(AudioSourceError::CAPTURE_FAILED);
  return false;
}

bool LoopbackCapturer::initializeMonitor() {
  std::string sinkId;
  if (hal_->defaultDevice(false, sinkId) != AudioHalStatus::kOk) {
    RTC_LOG(LS_WARNING) << kTag << ": no default output device";
    lastError_.store(AudioSourceError::DEVICE_NOT_FOUND);
    return false;
  }
  std::vector<AudioHalDevice> devices;
  if (hal_->listDevices(devices) != AudioHalStatus::kOk) {
    lastError_.store(AudioSourceError::CAPTURE_FAILED);
    return false;
  }
  std::string monitor;
  for (const AudioHalDevice& device : devices) {
    if (!device.input && device.id == sinkId) monitor = device.monitorSource;
  }
  if (monitor.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": default output " << sinkId << " has no monitor";
    lastError_.store(AudioSourceError::DEVICE_NOT_FOUND);
    return false;
  }
  RTC_LOG(LS_WARNING) << kTag << ": the monitor cannot exclude this process —— 本进程放音会被采回去";

  AudioCaptureHandlers handlers;
  handlers.onData = [this](const int16_t* pcm, int32_t frames, const AudioStreamFormat& format,
                           int64_t captureTimeNs) {
    OnAudioData(pcm, frames, format.channels, format.sampleRate, captureTimeNs);
  };
  handlers.onFailed = [this](AudioHalStatus reason) {
    RTC_LOG(LS_ERROR) << kTag << ": monitor stream ended (status " << static_cast<int>(reason)
                      << "); nothing restarts it";
  };
  AudioHalStatus status = AudioHalStatus::kOk;
  std::unique_ptr<IAudioStream> stream =
      hal_->openCapture(monitor, {kWantedRate, kWantedChannels}, std::move(handlers), &status);
  if (!stream) {
    RTC_LOG(LS_WARNING) << kTag << ": opening monitor " << monitor << " failed: "
                        << static_cast<int>(status);
    lastError_.store(status == AudioHalStatus::kNotFound ? AudioSourceError::DEVICE_NOT_FOUND
                                                         : AudioSourceError::CAPTURE_FAILED);
    return false;
  }
  const AudioStreamFormat format = stream->format();
  if (format.sampleRate <= 0 || format.channels <= 0) {
    RTC_LOG(LS_WARNING) << kTag << ": monitor has no usable format";
    lastError_.store(AudioSourceError::FORMAT_NOT_SUPPORTED);
    return false;
  }
  sampleRate_.store(format.sampleRate);
  channels_.store(format.channels);
  stream_ = std::move(stream);
  monitorId_ = monitor;
  RTC_LOG(LS_INFO) << kTag << ": monitor ready — " << format.sampleRate << "Hz "
                   << format.channels << "ch int interleaved (" << monitor << ")";
  return true;
}

void LoopbackCapturer::reportVirtualDevice() {
  std::vector<AudioHalDevice> devices;
  if (hal_->listDevices(devices) == AudioHalStatus::kOk) {
    for (const AudioHalDevice& device : devices) {
      for (const char* wanted : kVirtualDeviceNames) {
        if (device.name.find(wanted) != std::string::npos) {
          RTC_LOG(LS_INFO) << kTag << ": Found virtual audio device: " << device.name;
          return;
        }
      }
    }
  }
  RTC_LOG(LS_WARNING) << kTag << ": No virtual audio device found.";
}

bool LoopbackCapturer::Start() {
  if (!initialized_.load()) {
    RTC_LOG(LS_WARNING) << kTag << ": not initialized — rebuilding before start";
    if (!Initialize()) {
      RTC_LOG(LS_ERROR) << kTag << ": rebuild failed — no system audio this session";
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(lifecycle_);
  if (capturing_.load()) return true;
  capturing_.store(true);
  const AudioHalStatus status = stream_->start();
  if (status != AudioHalStatus::kOk) {
    capturing_.store(false);
    RTC_LOG(LS_ERROR) << kTag << ": start of monitor capture failed: " << static_cast<int>(status);
    lastError_.store(AudioSourceError::DEVICE_BUSY);
    return false;
  }
  lastError_.store(AudioSourceError::NONE);
  RTC_LOG(LS_WARNING) << kTag << ": Started monitor capture";
  return true;
}

void LoopbackCapturer::Stop() {
  std::lock_guard<std::mutex> lock(lifecycle_);
  if (!capturing_.exchange(false)) return;
  if (stream_) stream_->stop();
  RTC_LOG(LS_INFO) << kTag << ": Stopped (monitor stream kept for the next start)";
}

void LoopbackCapturer::Release() {
  Stop();
  std::lock_guard<std::mutex> lock(lifecycle_);
  stream_.reset();
  monitorId_.clear();
  if (initialized_.exchange(false)) RTC_LOG(LS_INFO) << kTag << ": Released";
}

void LoopbackCapturer::SetCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  Callback old = std::exchange(callback_, std::move(callback));
}

std::string LoopbackCapturer::monitorId() const {
  std::lock_guard<std::mutex> lock(lifecycle_);
  return monitorId_;
}

void LoopbackCapturer::OnAudioData(const int16_t* samples, int frames, int channels,
                                   int sampleRate, int64_t timestampNs) {
  if (samples == nullptr || frames < 1 || channels < 1 || sampleRate < 1 || !capturing_.load()) {
    return;
  }
  sampleRate_.store(sampleRate);
  channels_.store(channels);
  std::lock_guard<std::mutex> lock(callbackLock_);
  if (callback_ && capturing_.load()) callback_(samples, frames, channels, sampleRate, timestampNs);
}

}  // namespace orvan::internal
