// The volume and mute controls of an audio device module that has none:
// libwebrtc is told they are unavailable and every setting is refused, so the
// level is left to the device itself.
#pragma once

#include <cstdint>

#include "modules/audio_device/include/audio_device.h"

namespace orvan::internal {

class NoVolumeAudioDeviceModule : public webrtc::AudioDeviceModule {
 public:
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  int32_t SpeakerVolumeIsAvailable(bool* available) override { return Unavailable(available); }
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override { return Unavailable(available); }
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool* available) override { return Unavailable(available); }
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool*) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool* available) override { return Unavailable(available); }
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t MicrophoneMute(bool*) const override { return -1; }

 protected:
  static int32_t Unavailable(bool* available) {
    if (available) *available = false;
    return 0;
  }
};

}  // namespace orvan::internal
