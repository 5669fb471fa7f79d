#include "platform/platform_factories.h"

#include "platform/audio_device_stub.h"

namespace orvan {

// No camera backend on this platform yet: callers treat null as "no camera".
std::unique_ptr<IVideoCapturer> createPlatformVideoCapturer() { return nullptr; }

// Real audio runs through the SDK's own audio device modules; the engine keeps
// this placeholder beside them.
std::unique_ptr<IAudioDevice> createPlatformAudioDevice() {
  return std::make_unique<AudioDeviceStub>();
}

}  // namespace orvan
