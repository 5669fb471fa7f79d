// The process-wide choice of playback and recording device, pushed to every
// consumer (engine, streaming managers, players) that registered as a sink.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvan/engine_types.h"
#include "platform/audio_hal.h"

namespace orvan::internal {

// Told when the selected devices change. Called on the thread that changed
// the selection (or registered the sink) with the sink's slot lock held, never
// the selection's: a sink must not change the selection or unregister itself
// from inside these.
class IAudioDeviceSink {
 public:
  virtual ~IAudioDeviceSink() = default;
  // Empty id: the system default. 0 when the consumer now uses the device.
  virtual int32_t applyPlaybackDevice(const std::string& deviceId) = 0;
  virtual int32_t applyRecordingDevice(const std::string& deviceId) = 0;
};

// Results of setPlaybackDevice / setRecordingDevice.
inline constexpr int32_t kAudioSelectionApplied = 0;
inline constexpr int32_t kAudioSelectionUnknownDevice = 1;  // nothing changed
inline constexpr int32_t kAudioSelectionDeviceMuted = 2;    // applied, muted by the system
inline constexpr int32_t kAudioSelectionSinkFailed = 3;     // applied, a sink did not switch
// expectedGeneration of an unconditional change.
inline constexpr uint64_t kAudioSelectionAnyGeneration = std::numeric_limits<uint64_t>::max();

// Created on first use and never destroyed. Free-threaded.
class AudioDeviceSelection {
 public:
  static AudioDeviceSelection& instance();

  // Empty: the system default.
  std::string playbackDevice() const;
  std::string recordingDevice() const;
  // Stores the id and tells every sink. With an expectedGeneration other than
  // kAudioSelectionAnyGeneration the call is a refresh: it acts only while
  // that generation is current and the direction follows the communications
  // device.
  int32_t setPlaybackDevice(const std::string& deviceId, bool followsCommunications,
                            uint64_t expectedGeneration);
  int32_t setRecordingDevice(const std::string& deviceId, bool followsCommunications,
                             uint64_t expectedGeneration);
  bool followsCommunications(bool input, std::string* idOut) const;
  // Moves a direction that follows the communications device to `id`.
  void refreshCommunicationsDevice(bool input, const std::string& communicationsId);

  // Ids start at 1. Null sinks are refused with 0. A selected device is applied
  // to the new sink before this returns.
  uint64_t registerSink(IAudioDeviceSink* sink);
  // Once this returns the sink is not called any more. 0 and unknown ids are
  // ignored.
  void unregisterSink(uint64_t id);

  // Devices are checked on `hal`; null: the process's HAL at each change.
  explicit AudioDeviceSelection(std::shared_ptr<IAudioHal> hal = nullptr);
  AudioDeviceSelection(const AudioDeviceSelection&) = delete;
  AudioDeviceSelection& operator=(const AudioDeviceSelection&) = delete;

  struct Slot;

 private:
  struct Direction {
    std::string id;
    uint64_t generation = 0;
    bool followsCommunications = false;
  };
  int32_t set(bool input, const std::string& deviceId, bool followsCommunications,
              uint64_t expectedGeneration);
  std::shared_ptr<IAudioHal> hal() const;

  const std::shared_ptr<IAudioHal> hal_;
  mutable std::mutex mutex_;
  Direction playback_;
  Direction recording_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::shared_ptr<Slot>> slots_;
};

}  // namespace orvan::internal
