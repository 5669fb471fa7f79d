// One private PulseAudio server per playback test binary, with a 48 kHz
// stereo null sink "spk" as the default output: every test that plays sound
// plays it there (the SDK's audio HAL, and child processes through
// PULSE_SERVER), never on a user's server. Without pulseaudio installed the
// tests run without an audio device.
#pragma once

#include <memory>

#include "platform/audio_hal.h"
#include "support/pulse_server.h"

namespace orvan::test {

// The binary's server; null when pulseaudio could not be started.
const PulseServer* PlaybackAudioServer();
// The null sink the SDK plays into; record its ".monitor".
inline constexpr const char* kPlaybackSink = "spk";

// For its lifetime the players of this process find no audio device (a
// server address where nothing answers): their audio is then handed to the
// application at its media time, which is what a test of that pacing reads.
class ScopedNoAudioDevice {
 public:
  ScopedNoAudioDevice();
  ~ScopedNoAudioDevice();
  ScopedNoAudioDevice(const ScopedNoAudioDevice&) = delete;
  ScopedNoAudioDevice& operator=(const ScopedNoAudioDevice&) = delete;

 private:
  std::shared_ptr<internal::IAudioHal> previous_;
};

}  // namespace orvan::test
