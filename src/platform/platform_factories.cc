#include "platform/platform_factories.h"

#include "platform/linux/x11_desktop_capturer.h"

namespace orvan {

// No camera backend on this platform yet: callers treat null as "no camera".
std::unique_ptr<IVideoCapturer> createPlatformVideoCapturer() { return nullptr; }

// The X server named by $DISPLAY; none without one.
std::unique_ptr<IDesktopCapturer> createPlatformDesktopCapturer() {
  return internal::X11DesktopCapturer::Create("");
}

// Real audio runs through the SDK's own audio device modules; no separate
// device object is needed here.
std::unique_ptr<IAudioDevice> createPlatformAudioDevice() { return nullptr; }

}  // namespace orvan
