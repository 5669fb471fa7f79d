// The alternative render device: a playback stream of its own at a fixed
// 48000 Hz stereo, started behind three 50 ms buffers of silence.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/audio_hal.h"
#include "streaming/audio_render/audio_render_device.h"
#include "streaming/audio_render/render_device_selection.h"

namespace orvan::internal {

// Nothing in the SDK selects it; it stays as the fixed-format back end.
// Threads: as IAudioRenderDevice; the render callback runs on the HAL
// stream's thread and reads the queue pointer and the priming count only.
class FixedBufferRenderDevice : public IAudioRenderDevice {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr int kBuffers = 3;
  static constexpr int kBufferFrames = kSampleRate / 20;  // 50 ms

  // Null `hal`: the process's HAL.
  explicit FixedBufferRenderDevice(std::shared_ptr<IAudioHal> hal = nullptr);
  ~FixedBufferRenderDevice() override;

  int openDevice(PacedAudioRenderQueue* queue) override;
  int startDevice() override;
  void pauseDevice() override;
  void stopDevice() override;
  void closeDevice() override;
  int setRenderDevice(const std::string& deviceUid) override;

 private:
  // Builds the stream on the selected device: an unknown device fails.
  int build();
  int32_t render(int16_t* pcm, int32_t frames);

  const std::shared_ptr<IAudioHal> hal_;
  std::unique_ptr<IAudioStream> stream_;
  std::atomic<PacedAudioRenderQueue*> queue_{nullptr};
  // Silence still to play before the queue (the primed buffers).
  std::atomic<int32_t> primingFrames_{0};
  bool started_ = false;
  bool paused_ = false;
  RenderDeviceSelection selection_;
};

// A new fixed-format render device.
std::unique_ptr<IAudioRenderDevice> createFixedBufferRenderDevice(
    std::shared_ptr<IAudioHal> hal = nullptr);

}  // namespace orvan::internal
