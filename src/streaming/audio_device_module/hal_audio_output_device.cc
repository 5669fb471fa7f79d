#include "streaming/audio_device_module/hal_audio_output_device.h"

#include <utility>
#include <vector>

#include "internal/webrtc_compat.h"
#include "streaming/audio_devices/audio_output_devices.h"

namespace orvan::internal {
namespace {

constexpr int kFallbackRateHz = 48000;

// The device record behind an output index, or false.
bool OutputAt(IAudioHal& hal, int index, bool* isDefault, std::string* id,
              AudioHalDevice* device) {
  std::string name;
  if (!AudioOutputDeviceForIndex(hal, index < 0 ? 0 : index, isDefault, &name, id)) return false;
  std::vector<AudioHalDevice> devices;
  if (hal.listDevices(devices) != AudioHalStatus::kOk) return false;
  for (const AudioHalDevice& d : devices) {
    if (!d.input && d.id == *id) {
      *device = d;
      return true;
    }
  }
  return false;
}

}  // namespace

HalAudioOutputDevice::HalAudioOutputDevice(std::shared_ptr<IAudioHal> hal, std::string name)
    : hal_(std::move(hal)), name_(std::move(name)) {}

HalAudioOutputDevice::~HalAudioOutputDevice() { close(); }

int HalAudioOutputDevice::deviceCount() {
  return static_cast<int>(AudioOutputDeviceCount(*hal_));
}

bool HalAudioOutputDevice::deviceAt(uint16_t index, std::string* name, std::string* uid,
                                    bool* isDefault) {
  return AudioOutputDeviceForIndex(*hal_, index, isDefault, name, uid);
}

int HalAudioOutputDevice::deviceChannels(int index) {
  if (index < 0) index = 0;
  bool isDefault = false;
  std::string id;
  AudioHalDevice device;
  if (!OutputAt(*hal_, index, &isDefault, &id, &device)) return 0;
  return device.nativeFormat.channels;
}

bool HalAudioOutputDevice::open(int index, RenderCallback render) {
  close();
  bool isDefault = false;
  std::string id;
  AudioHalDevice device;
  if (!OutputAt(*hal_, index, &isDefault, &id, &device)) {
    RTC_LOG(LS_ERROR) << name_ << ": no output device for index " << index;
    return false;
  }
  AudioStreamFormat wanted;
  const int rate = device.nativeFormat.sampleRate;
  wanted.sampleRate = rate > 0 && rate % 100 == 0 ? rate : kFallbackRateHz;
  wanted.channels = device.nativeFormat.channels > 1 ? 2 : 1;
  AudioPlaybackHandlers handlers;
  handlers.onRender = [render = std::move(render)](int16_t* pcm, int32_t frames,
                                                   const AudioStreamFormat& format) {
    render(pcm, static_cast<size_t>(frames), static_cast<size_t>(format.channels));
    return frames;
  };
  handlers.onFailed = [name = name_](AudioHalStatus reason) {
    RTC_LOG(LS_WARNING) << name << ": playout stream ended (" << static_cast<int>(reason) << ")";
  };
  AudioHalStatus status = AudioHalStatus::kOk;
  // The default alias follows the default output; a named device stays put.
  auto stream = hal_->openPlayback(isDefault ? std::string() : id, wanted, std::move(handlers),
                                   &status);
  if (!stream) {
    RTC_LOG(LS_ERROR) << name_ << ": cannot open output \"" << id << "\" ("
                      << static_cast<int>(status) << ")";
    return false;
  }
  const AudioStreamFormat format = stream->format();
  sampleRate_ = format.sampleRate;
  channels_ = static_cast<size_t>(format.channels);
  std::lock_guard<std::mutex> lock(mutex_);
  stream_ = std::move(stream);
  RTC_LOG(LS_INFO) << name_ << ": playout ready on \"" << device.name << "\""
                   << (isDefault ? " (follows system default)" : "") << " " << format.sampleRate
                   << "Hz " << format.channels << "ch";
  return true;
}

bool HalAudioOutputDevice::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return false;
  if (running_) return true;
  if (stream_->start() != AudioHalStatus::kOk) {
    RTC_LOG(LS_ERROR) << name_ << ": playout start failed";
    return false;
  }
  running_ = true;
  latencyMs_ = static_cast<uint16_t>(stream_->latencyUs() / 1000);
  return true;
}

void HalAudioOutputDevice::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_ && running_) stream_->stop();
  running_ = false;
}

void HalAudioOutputDevice::close() {
  std::unique_ptr<IAudioStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream = std::move(stream_);
    running_ = false;
  }
  stream = nullptr;  // stops it; no render runs afterwards
}

int HalAudioOutputDevice::sampleRate() { return sampleRate_; }

size_t HalAudioOutputDevice::channels() { return channels_; }

uint16_t HalAudioOutputDevice::latencyMs() { return latencyMs_; }

}  // namespace orvan::internal
