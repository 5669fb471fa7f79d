// The audio device modules a WebRTC stack can be built with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"
#include "orvan/engine_types.h"

namespace orvan::internal {

// The SDK audio device module of one audio scene; `processesAudio` tells that
// it already runs echo cancellation, noise suppression and gain control.
// The application's capture controls of an SDK audio device module.
// Free-threaded (the owner's control thread, the device selection's worker).
class ISdkAudioControls {
 public:
  virtual ~ISdkAudioControls() = default;
  // Capture settings handed to the stack (source type, microphone id).
  virtual void applyAudioConfig(AudioSourceType sourceType, const std::string& microphoneId) = 0;
  virtual void setMicrophoneDeviceId(const std::string& microphoneId) = 0;
  virtual void setMicrophoneEnabled(bool enabled) = 0;
  virtual void setDesktopAudioEnabled(bool enabled) = 0;
  virtual void setMicrophoneMuted(bool muted) = 0;
  // Whether the module plays remote audio at all.
  virtual bool hasPlayout() const = 0;
};

struct SdkAudioDevice {
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module;
  bool processesAudio = false;
  // Null when the module takes no settings (libwebrtc's test module). It may
  // hold the module: drop it with the module, on the worker thread.
  std::shared_ptr<ISdkAudioControls> controls;
};

// Makes the SDK audio device module of a scene for a stack (the SDK's own
// modules live above this folder and are handed in by the stack's owner).
// Called on the WebRTC worker thread.
using SdkAudioDeviceFactory = std::function<SdkAudioDevice(
    int32_t scene, AudioSourceType sourceType, const std::string& recordingDeviceId)>;

// The SDK audio device module for `scene` (0 live push, 2 call, 3 conference
// publish, 5 desktop share), or a null module when none can be made. Until
// the owner hands in the SDK's own (RtcStackOptions::sdkAudioDevices) this
// is libwebrtc's test module: a pulsed-noise capturer and a renderer that discards, processing
// nothing. Call on the WebRTC worker thread.
SdkAudioDevice CreateSdkAudioDevice(int32_t scene, AudioSourceType sourceType,
                                    const std::string& recordingDeviceId);

// libwebrtc's platform-default module (in this build a silent dummy), or null.
// Call on the WebRTC worker thread.
rtc::scoped_refptr<webrtc::AudioDeviceModule> CreatePlatformDefaultAudioDevice();

}  // namespace orvan::internal
