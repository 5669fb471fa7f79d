// The playout module's output on the audio HAL: one playback stream on a
// device chosen by index.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/audio_hal.h"
#include "streaming/audio_device_module/audio_output_device.h"

namespace orvan::internal {

// Index 0 (the default alias) follows the default output as the server moves
// it; a named device is left only when it disappears, which ends the stream
// (nothing is played until the module re-opens it). Control calls from one
// thread at a time; the render callback runs on the HAL's stream thread.
class HalAudioOutputDevice : public AudioOutputDevice {
 public:
  HalAudioOutputDevice(std::shared_ptr<IAudioHal> hal, std::string name);
  ~HalAudioOutputDevice() override;

  int deviceCount() override;
  bool deviceAt(uint16_t index, std::string* name, std::string* uid, bool* isDefault) override;
  int deviceChannels(int index) override;
  bool open(int index, RenderCallback render) override;
  bool start() override;
  void stop() override;
  void close() override;
  int sampleRate() override;
  size_t channels() override;
  uint16_t latencyMs() override;

 private:
  const std::shared_ptr<IAudioHal> hal_;
  const std::string name_;
  std::mutex mutex_;
  std::unique_ptr<IAudioStream> stream_;
  bool running_ = false;
  std::atomic<int> sampleRate_{48000};
  std::atomic<size_t> channels_{2};
  // Read by the render path, which must not wait for the control mutex.
  std::atomic<uint16_t> latencyMs_{0};
};

}  // namespace orvan::internal
