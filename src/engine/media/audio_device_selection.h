// The process-wide choice of playback and recording device.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace orvan::internal {

// Told when the selected devices change. Called on the thread that changes
// the selection, with the selection's lock held: a sink must not call back
// into the selection.
class IAudioDeviceSink {
 public:
  virtual ~IAudioDeviceSink() = default;
  // Empty id: the system default. Results are the sink's error codes.
  virtual int32_t applyPlaybackDevice(const std::string& deviceId) = 0;
  virtual int32_t applyRecordingDevice(const std::string& deviceId) = 0;
};

// Created on first use and never destroyed. Free-threaded.
class AudioDeviceSelection {
 public:
  static AudioDeviceSelection& instance();

  // Empty: the system default.
  std::string playbackDevice() const;
  std::string recordingDevice() const;
  // Store the id and tell every sink.
  void selectPlaybackDevice(const std::string& deviceId);
  void selectRecordingDevice(const std::string& deviceId);

  // Ids start at 1. Null sinks are refused with 0.
  uint64_t registerSink(IAudioDeviceSink* sink);
  // Once this returns the sink is not called any more.
  void unregisterSink(uint64_t id);

  // For tests: a selection that is not the process one.
  AudioDeviceSelection() = default;
  AudioDeviceSelection(const AudioDeviceSelection&) = delete;
  AudioDeviceSelection& operator=(const AudioDeviceSelection&) = delete;

 private:
  mutable std::mutex mutex_;
  std::string playbackDevice_;
  std::string recordingDevice_;
  std::map<uint64_t, IAudioDeviceSink*> sinks_;
  uint64_t nextId_ = 1;
};

}  // namespace orvan::internal
