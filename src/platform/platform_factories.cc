#include "platform/platform_factories.h"

namespace orvan {

// No camera backend on this platform yet: callers treat null as "no camera".
std::unique_ptr<IVideoCapturer> createPlatformVideoCapturer() { return nullptr; }

// Replaced by the X11 capturer.
std::unique_ptr<IDesktopCapturer> createPlatformDesktopCapturer() { return nullptr; }

// Real audio runs through the SDK's own audio device modules; no separate
// device object is needed here.
std::unique_ptr<IAudioDevice> createPlatformAudioDevice() { return nullptr; }

}  // namespace orvan
