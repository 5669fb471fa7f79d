// A platform output the playout module plays through: one device, pulled from
// a render callback on the device's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvan::internal {

// Device indexes follow the output numbering of audio_output_devices.h (0 the
// default alias when there is one; -1 means 0). Control calls from one thread
// at a time; the render callback runs on the device's thread.
class AudioOutputDevice {
 public:
  // Fills `frames` frames of `channels` interleaved 16-bit samples.
  using RenderCallback = std::function<void(int16_t* buffer, size_t frames, size_t channels)>;

  virtual ~AudioOutputDevice() = default;
  virtual int deviceCount() = 0;
  virtual bool deviceAt(uint16_t index, std::string* name, std::string* uid, bool* isDefault) = 0;
  // Output channels of the device at `index` (-1: none, 0); 0 when unknown.
  virtual int deviceChannels(int index) = 0;
  virtual bool open(int index, RenderCallback render) = 0;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual void close() = 0;
  // The format fixed by the last successful open.
  virtual int sampleRate() = 0;
  virtual size_t channels() = 0;
  virtual uint16_t latencyMs() = 0;
};

// The platform's output (`name` is a log tag only); null when none can be made.
std::unique_ptr<AudioOutputDevice> CreatePlatformAudioOutputDevice(const char* name);

}  // namespace orvan::internal
