// The audio device modules a WebRTC stack can be built with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"
#include "orvan/engine_types.h"

namespace orvan::internal {

// The SDK audio device module of one audio scene; `processesAudio` tells that
// it already runs echo cancellation, noise suppression and gain control.
struct SdkAudioDevice {
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module;
  bool processesAudio = false;
  // Hands the capture settings (source type, microphone id) to the module;
  // empty when the module takes none. Free-threaded.
  std::function<void(AudioSourceType, const std::string&)> applyAudioConfig;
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
