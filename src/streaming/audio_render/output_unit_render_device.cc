#include "streaming/audio_render/output_unit_render_device.h"

#include <algorithm>
#include <utility>

#include "rtc_base/logging.h"
#include "streaming/audio_devices/audio_output_devices.h"
#include "streaming/audio_output/audio_output_unit.h"
#include "streaming/audio_render/paced_audio_render_queue.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "OutputUnitRenderDevice";

}  // namespace

OutputUnitRenderDevice::OutputUnitRenderDevice(std::shared_ptr<IAudioHal> hal)
    : hal_(hal ? std::move(hal) : ProcessAudioHal()),
      unit_(std::make_unique<AudioOutputUnit>(kTag, hal_)) {}

OutputUnitRenderDevice::~OutputUnitRenderDevice() {
  selection_.clear();
  unit_->close();
  echoFeeder_.release();
  queue_ = nullptr;
  unit_.reset();
}

int OutputUnitRenderDevice::openOutput() {
  const std::string uid = selection_.uid();
  int index = 0;
  if (!uid.empty()) {
    index = AudioOutputDeviceIndexForUid(*hal_, uid);
    if (index < 0) {
      RTC_LOG(LS_WARNING) << kTag << ": output device \"" << uid
                          << "\" not found — following the system default";
      index = 0;
    }
  }
  const bool opened = unit_->open(index, [this](int16_t* buffer, size_t frames, size_t channels,
                                                 int64_t playTimeNs) {
    PacedAudioRenderQueue* queue = queue_.load();
    const size_t written = queue != nullptr ? queue->fillDevice(buffer, frames, false) : 0;
    std::fill(buffer + written * channels, buffer + frames * channels, int16_t{0});
    echoFeeder_.pushDeviceAudio(buffer, frames, channels, unit_->sampleRate(), playTimeNs);
  });
  if (!opened) return -1;
  PacedAudioRenderQueue* queue = queue_.load();
  const double latencySeconds = unit_->latencyMs() / 1000.0;
  if (queue != nullptr) {
    queue->configureOutput(unit_->sampleRate(), static_cast<int>(unit_->channels()),
                           latencySeconds);
  }
  RTC_LOG(LS_INFO) << kTag << ": opened " << unit_->sampleRate() << "Hz " << unit_->channels()
                   << "ch, audible-clock correction " << unit_->latencyMs() << "ms";
  return 0;
}

int OutputUnitRenderDevice::openDevice(PacedAudioRenderQueue* queue) {
  if (queue == nullptr) return -1;
  queue_ = queue;
  paused_ = false;
  return openOutput();
}

int OutputUnitRenderDevice::startDevice() {
  if (queue_.load() == nullptr) return -1;
  if (!unit_->start()) return -1;
  started_ = true;
  paused_ = false;
  return 0;
}

void OutputUnitRenderDevice::pauseDevice() {
  selection_.cancelResume();
  if (started_) {
    unit_->stop();
    started_ = false;
    paused_ = true;
  }
}

void OutputUnitRenderDevice::stopDevice() {
  selection_.cancelResume();
  unit_->stop();
  started_ = false;
  paused_ = false;
}

void OutputUnitRenderDevice::closeDevice() {
  selection_.clear();
  unit_->close();
  echoFeeder_.release();
  started_ = false;
  queue_ = nullptr;
  paused_ = false;
}

int OutputUnitRenderDevice::setRenderDevice(const std::string& deviceUid) {
  if (!selection_.select(deviceUid) || queue_.load() == nullptr) return 0;
  const bool resume = selection_.beginSwitch(started_);
  unit_->close();
  started_ = false;
  if (openOutput() != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": reopen after device switch failed";
    return -1;
  }
  if (!resume) {
    selection_.endSwitch();
    return 0;
  }
  if (!unit_->start()) {
    RTC_LOG(LS_ERROR) << kTag << ": restart after device switch failed";
    return -1;
  }
  started_ = true;
  selection_.endSwitch();
  return 0;
}

std::unique_ptr<IAudioRenderDevice> createOutputUnitRenderDevice(std::shared_ptr<IAudioHal> hal) {
  return std::make_unique<OutputUnitRenderDevice>(std::move(hal));
}

}  // namespace orvan::internal
