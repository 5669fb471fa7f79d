#include "engine/media/audio_device_selection.h"

namespace orvan::internal {

AudioDeviceSelection& AudioDeviceSelection::instance() {
  static AudioDeviceSelection* const selection = new AudioDeviceSelection();
  return *selection;
}

std::string AudioDeviceSelection::playbackDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return playbackDevice_;
}

std::string AudioDeviceSelection::recordingDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recordingDevice_;
}

void AudioDeviceSelection::selectPlaybackDevice(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  playbackDevice_ = deviceId;
  for (const auto& [id, sink] : sinks_) sink->applyPlaybackDevice(deviceId);
}

void AudioDeviceSelection::selectRecordingDevice(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordingDevice_ = deviceId;
  for (const auto& [id, sink] : sinks_) sink->applyRecordingDevice(deviceId);
}

uint64_t AudioDeviceSelection::registerSink(IAudioDeviceSink* sink) {
  if (sink == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = nextId_++;
  sinks_[id] = sink;
  return id;
}

void AudioDeviceSelection::unregisterSink(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(id);
}

}  // namespace orvan::internal
