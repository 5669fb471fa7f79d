// The one way every libwebrtc peer-connection factory of the SDK gets its
// audio device module: the owner names its situation (a scene) and gets a
// recording module assembled for it.
#pragma once

#include <cstdint>
#include <string>

#include "api/scoped_refptr.h"
#include "orvan/engine_types.h"
#include "rtc/audio_devices.h"

namespace orvan::internal {

class LoopbackAudioDeviceModule;

enum SdkAudioScene : int32_t {
  kSdkAudioSceneLivePush = 0,             // live publishing of mixed local audio
  kSdkAudioSceneLivePull = 1,             // playback of a live stream
  kSdkAudioSceneCall = 2,                 // a one-to-one or mesh call
  kSdkAudioSceneConferencePublish = 3,    // publishing into a group call
  kSdkAudioSceneConferenceSubscribe = 4,  // receiving from a group call
  kSdkAudioSceneDesktopShare = 5,         // sharing the desktop's audio
};

struct SdkAudioSceneConfig {
  // Read only by live-push and desktop-share; the call scenes capture the
  // microphone.
  AudioSourceType sourceType = AUDIO_SOURCE_MICROPHONE;
  // The microphone to open; empty: the default input.
  std::string microphoneDeviceId;
};

// "live-push", "live-pull", "call", "conference-publish",
// "conference-subscribe", "desktop-share"; "unknown" for anything else.
const char* SdkAudioSceneName(int32_t scene);

// A new, uninitialised module for `scene`, or null. The caller calls Init()
// on its libwebrtc worker thread and hands the module to its factory.
rtc::scoped_refptr<LoopbackAudioDeviceModule> CreateSdkAudioDeviceModule(
    int32_t scene, const SdkAudioSceneConfig& config);

// The module of `scene` as a WebRTC stack takes it (RtcStackOptions::sdkAudioDevices):
// it processes audio itself when it cancels echo, and takes later capture
// settings. Call on the WebRTC worker thread.
SdkAudioDevice CreateSdkAudioDeviceForStack(int32_t scene, AudioSourceType sourceType,
                                            const std::string& microphoneDeviceId);

}  // namespace orvan::internal
