// The reference of orvan-audio-call-bench: a bare libwebrtc audio call in one
// process. Alice and bob each have a stack of their own (the SDK's RtcStack
// with the call's audio processing in libwebrtc's usual place) whose audio
// device module is the least one can be: a thread reading the microphone of
// that side's PulseAudio server in 10 ms blocks straight into libwebrtc's
// device buffer, and one writing what it renders to the speaker with 30 ms
// queued on the server (the SDK's own floor; libwebrtc's PulseAudio module
// starts at 20 ms, where a null sink runs in blocks of a few frames), both
// through PulseAudio's simple API and paced by the devices.
// No engine, no SDK audio module, no echo reference, no queue of ours.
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
// stdout and runs until SIGTERM or SIGINT; each SIGUSR1 writes the line
// "jitter TARGET EMITTED" (the receiving side's jitter buffer: target delay
// in seconds summed over the samples that left it, and their count); 0 after a clean end, 1 when the
// call could not be set up (the reason on stderr).
int RunBareAudioCall(const BareAudioCallOptions& options);

}  // namespace orvan::bench
