// A pull-model player of interleaved 16-bit PCM on one output device, as the
// SDK's playout modules, the device tests and the render devices use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio_hal.h"

namespace orvan::internal {

// Control calls (open, start, stop, close) come from one owner thread at a
// time. The render callback runs on the device's real-time thread.
class AudioOutputDevice {
 public:
  // Fills `frames` interleaved frames of `channels` channels; whatever it does
  // not write must be silence (zeros). The first frame is heard at
  // `playTimeNs` on the steady clock.
  using RenderCallback =
      std::function<void(int16_t* buffer, size_t frames, size_t channels, int64_t playTimeNs)>;

  virtual ~AudioOutputDevice() = default;

  // The number of output indexes: 0 is the system default (when there is
  // one), then every output device in server order.
  virtual int deviceCount() = 0;
  virtual bool deviceAt(uint16_t index, std::string* name, std::string* uid, bool* isDefault) = 0;
  // Output channels of the device at `index` (-1 answers 0); 0 when unknown.
  virtual int deviceChannels(int index) = 0;
  // Opens device `index` (-1 and 0: follow the system default) with `render`
  // as the source of audio; closes a previous open first.
  virtual bool open(int index, RenderCallback render) = 0;
  // True when opened, also while the device is being rebuilt: a rebuilt
  // device starts by itself.
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual void close() = 0;
  // The format fixed by the last successful open or rebuild.
  virtual int sampleRate() const = 0;
  virtual size_t channels() const = 0;  // 1 or 2
  // How long audio handed to the render callback takes to be heard, as last
  // measured.
  virtual uint16_t latencyMs() const = 0;
};

// A new output unit on the audio HAL (null: the process's HAL); `name` is only
// its log tag.
std::unique_ptr<AudioOutputDevice> CreatePlatformAudioOutputDevice(
    const char* name, std::shared_ptr<IAudioHal> hal = nullptr);

}  // namespace orvan::internal
