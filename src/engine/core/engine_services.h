// What the interactive engine takes from its surroundings.
#pragma once

#include <functional>
#include <memory>

#include "platform/audio_device.h"
#include "platform/desktop_capturer.h"
#include "platform/video_capturer.h"
#include "rtc/audio_devices.h"

namespace orvan {
class GroupSessionController;
}  // namespace orvan

namespace rtc {
class SocketServer;
}  // namespace rtc

namespace orvan::internal {

class AudioDeviceSelection;
class InternalConfig;
class TarvikManager;

// The platform's by default; tests replace parts of it. Null pointers mean
// the process-wide object.
struct EngineServices {
  // May return null (no camera, no device).
  std::function<std::unique_ptr<IVideoCapturer>()> createCameraCapturer;
  // One per screen-share start; may return null (no screen capture here).
  std::function<std::unique_ptr<IDesktopCapturer>()> createDesktopCapturer;
  std::function<std::unique_ptr<IAudioDevice>()> createAudioDevice;
  // GROUP calls' controllers; empty: WHIP publisher and WHEP players on the
  // shared stacks.
  std::function<std::shared_ptr<GroupSessionController>()> createGroupController;
  TarvikManager* tarvik = nullptr;
  InternalConfig* config = nullptr;
  AudioDeviceSelection* audioSelection = nullptr;
  // Speed of the engine's monotonic clock relative to real time; tests run
  // the call timer faster with values above 1.
  double timeSpeed = 1.0;
  // Speed of the sessions' signaling clients (resend, keep-alive, reconnect
  // timing); tests reach the JOIN time-out quickly with values above 1.
  double signalingTimeSpeed = 1.0;
  // Speed of the peer connections' ICE timing (receiving, unwritable and
  // inactive timeouts, check intervals): tests see a dead connection
  // disconnect and fail sooner with values above 1. At 1 libwebrtc's
  // defaults stay untouched.
  double iceTimeSpeed = 1.0;
  // Peer connections gather candidates on the loopback interface only, so
  // that engines on one machine call each other without its other networks.
  bool loopbackNetworkOnly = false;
  // The WebRTC network thread's socket server; empty: the platform's. Tests
  // drop packets with their own.
  std::function<std::unique_ptr<rtc::SocketServer>()> createNetworkSocketServer;
  // The SDK audio device module of the call's stack; empty: libwebrtc's test
  // module (pulsed noise, nothing played), for tests without a sound server.
  SdkAudioDeviceFactory createSdkAudioDevice;

  static EngineServices Platform();
};

}  // namespace orvan::internal
