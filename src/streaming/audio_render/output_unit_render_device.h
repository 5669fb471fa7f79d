// The render device over the output unit: follows the output device's own
// format and reports its latency to the queue as the audible-clock correction.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_hal.h"
#include "streaming/audio_device_module/echo_reference_bus.h"
#include "streaming/audio_output/audio_output_device.h"
#include "streaming/audio_render/audio_render_device.h"
#include "streaming/audio_render/render_device_selection.h"

namespace orvan::internal {

// Threads: as IAudioRenderDevice. The render callback reads the queue
// pointer atomically; the selection guards itself.
class OutputUnitRenderDevice : public IAudioRenderDevice {
 public:
  // Null `hal`: the process's HAL.
  explicit OutputUnitRenderDevice(std::shared_ptr<IAudioHal> hal = nullptr);
  ~OutputUnitRenderDevice() override;

  int openDevice(PacedAudioRenderQueue* queue) override;
  int startDevice() override;
  void pauseDevice() override;
  void stopDevice() override;
  void closeDevice() override;
  int setRenderDevice(const std::string& deviceUid) override;

  // The output unit, for tests and statistics.
  AudioOutputDevice& unit() { return *unit_; }

 private:
  int openOutput();

  const std::shared_ptr<IAudioHal> hal_;
  std::unique_ptr<AudioOutputDevice> unit_;
  std::atomic<PacedAudioRenderQueue*> queue_{nullptr};
  bool started_ = false;  // the unit was started and not stopped since
  bool paused_ = false;
  RenderDeviceSelection selection_;

  // What this device plays can reach the microphone: it feeds the echo
  // reference like every other player, with the time it is heard. Used by
  // the render thread only.
  streaming::EchoReferenceFeeder echoFeeder_{this};
};

// A new render device over the output unit (the preview players' choice).
std::unique_ptr<IAudioRenderDevice> createOutputUnitRenderDevice(
    std::shared_ptr<IAudioHal> hal = nullptr);

}  // namespace orvan::internal
