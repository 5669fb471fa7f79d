// The reference of orvan-audio-call-bench: a bare libwebrtc audio call in one
// process. Alice and bob each have a stack of their own (the SDK's RtcStack,
// the call's audio processing in libwebrtc's usual place) whose audio device
// is libwebrtc's test module reading the microphone and writing the speaker of
// that side's PulseAudio server through PulseAudio's simple API: 10 ms capture
// fragments, 20 ms of playout buffered (libwebrtc's own PulseAudio module
// asks for the same minimum). No engine, no SDK audio module, no echo
// reference, no thread of ours between the device and libwebrtc.
#pragma once

#include <string>

namespace orvan::bench {

struct BareAudioCallOptions {
  std::string aliceServer;  // libpulse addresses ("unix:/path/native")
  std::string bobServer;
  std::string microphone = "mic";
  std::string speaker = "spk";
};

// Connects the call (audio both ways over loopback), writes "connected" on
// stdout and runs until SIGTERM or SIGINT; 0 after a clean end, 1 when the
// call could not be set up (the reason on stderr).
int RunBareAudioCall(const BareAudioCallOptions& options);

}  // namespace orvan::bench
