// Plays interleaved 16-bit PCM on one output device through a playback
// stream of the audio HAL, pulling the audio from a render callback. Follows
// the chosen device: when it disappears playback moves to the system
// default, and when it comes back playback moves back to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_hal.h"
#include "streaming/audio_output/audio_device_change_queue.h"
#include "streaming/audio_output/audio_output_device.h"

namespace orvan::internal {

// Threads: control calls from one owner thread at a time, under the unit's
// mutex. The render callback runs on the HAL stream's thread and reads only
// atomics and the callback, never the mutex. Device changes are reconciled on
// the change queue's thread, which only tries the mutex and retries later.
class AudioOutputUnit : public AudioOutputDevice {
 public:
  // The interval between two reconciles of the followed device.
  static constexpr int64_t kReconcileIntervalMs = 500;

  // Null `hal`: the process's HAL. `name` is the log tag.
  explicit AudioOutputUnit(std::string name, std::shared_ptr<IAudioHal> hal = nullptr);
  ~AudioOutputUnit() override;

  int deviceCount() override;
  bool deviceAt(uint16_t index, std::string* name, std::string* uid, bool* isDefault) override;
  int deviceChannels(int index) override;
  bool open(int index, RenderCallback render) override;
  bool start() override;
  void stop() override;
  void close() override;
  int sampleRate() const override { return sampleRate_.load(); }
  size_t channels() const override { return channels_.load(); }
  uint16_t latencyMs() const override { return latencyMs_.load(); }

  // As deviceChannels without the -1 mapping.
  static int DeviceOutputChannels(IAudioHal& hal, int index);

  // The device the unit plays on now (empty: following the system default).
  std::string boundDevice() const;
  // Callbacks that came later than 1.6 times their own duration.
  int64_t glitchCount() const { return glitchCount_.load(); }

 private:
  bool buildLocked(const std::string& deviceId, bool followDefault, const std::string& deviceName);
  void teardownLocked();
  void stopLocked();
  int32_t render(int16_t* pcm, int32_t frames, const AudioStreamFormat& format, int64_t playTimeNs);
  void installDeviceWatch();
  void removeDeviceWatch();
  void markDeviceChanged();
  bool reconcileDevice();

  const std::string name_;
  const std::shared_ptr<IAudioHal> hal_;

  mutable std::mutex mutex_;
  std::unique_ptr<IAudioStream> stream_;
  std::string followedUid_;  // empty: following the system default
  std::string boundUid_;     // empty: the stream follows the default

  // Replaced only while no stream exists, so the render thread may read it.
  RenderCallback render_;
  std::atomic<bool> running_{false};
  std::atomic<bool> wantRunning_{false};
  std::atomic<bool> opened_{false};
  std::atomic<bool> streamLost_{false};
  std::atomic<uint16_t> latencyMs_{0};
  std::atomic<int> sampleRate_{48000};
  std::atomic<size_t> channels_{2};
  std::atomic<int64_t> lastRenderMs_{0};
  std::atomic<int64_t> glitchCount_{0};

  // The device watch; its own lock so that the stream thread and the HAL's
  // notifications can reach the queue while the unit's mutex is held.
  std::mutex watchMutex_;
  std::unique_ptr<IAudioHalWatch> watch_;
  std::shared_ptr<AudioDeviceChangeQueue> changeQueue_;
};

}  // namespace orvan::internal
