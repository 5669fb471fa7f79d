// Platform objects asked for by code shared across platforms.
#pragma once

#include <memory>
#include <vector>

#include "orvan/video_renderer.h"
#include "platform/audio_device.h"
#include "platform/desktop_capturer.h"
#include "platform/video_capturer.h"

namespace orvan {

// The environment variable that replaces this machine's cameras with fake
// ones (FakeCameraBackend's description text).
inline constexpr char kFakeCamerasEnvironmentVariable[] = "ORVAN_FAKE_CAMERAS";

// This platform's camera capturer, not started: over V4L2, or over the fake
// cameras ORVAN_FAKE_CAMERAS describes (null when that text is malformed).
std::unique_ptr<IVideoCapturer> createPlatformVideoCapturer();
// The cameras that capturer can open, without making one.
std::vector<CameraInfo> listPlatformCameras();
// This platform's screen and window capturer, not initialized; null when no
// display can be captured here.
std::unique_ptr<IDesktopCapturer> createPlatformDesktopCapturer();
// The preferred renderer (ORVAN_RENDERER, OpenGL on $DISPLAY), not bound;
// null when none can be made.
std::unique_ptr<IVideoRenderer> createPlatformVideoRenderer();
// This platform's audio device object; null when the platform has none.
std::unique_ptr<IAudioDevice> createPlatformAudioDevice();

}  // namespace orvan
