// Platform objects asked for by code shared across platforms.
#pragma once

#include <memory>

#include "platform/audio_device.h"
#include "platform/video_capturer.h"

namespace orvan {

// This platform's camera capturer, not started; null when the platform has none.
std::unique_ptr<IVideoCapturer> createPlatformVideoCapturer();
// This platform's audio device object; null when the platform has none.
std::unique_ptr<IAudioDevice> createPlatformAudioDevice();

}  // namespace orvan
