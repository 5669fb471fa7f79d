// Platform objects asked for by code shared across platforms.
#pragma once

#include <memory>

#include "platform/audio_device.h"
#include "platform/desktop_capturer.h"
#include "platform/video_capturer.h"

namespace orvan {

// This platform's camera capturer, not started; null when the platform has none.
std::unique_ptr<IVideoCapturer> createPlatformVideoCapturer();
// This platform's screen and window capturer, not initialized; null when no
// display can be captured here.
std::unique_ptr<IDesktopCapturer> createPlatformDesktopCapturer();
// This platform's audio device object; null when the platform has none.
std::unique_ptr<IAudioDevice> createPlatformAudioDevice();

}  // namespace orvan
