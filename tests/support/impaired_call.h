// One call between two engine processes over an impaired link, phase by
// phase: alice sends camera video, bob receives it and sends only audio. The
// rate of every phase is a tbf queue on the namespace's loopback interface
// (support/shaped_link.h), its delay and loss the engines' own sockets
// (support/impaired_link.h). Run inside the test's own network namespace.
// Shared by the tests of our libwebrtc changes and their benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/impaired_link.h"

namespace orvan::test {

class SignalServerProcess;

struct CallPhase {
  std::string name;
  int rateKbit = 2000;
  ImpairmentSettings impairment;  // of both engines' sends
  std::chrono::milliseconds length{10000};
};

// The profile the changes are measured on: a 2 Mbit/s bottleneck with 40 ms
// RTT, then 2 % random and 2 % burst loss, then the capacity halved and back.
std::vector<CallPhase> StandardProfile(std::chrono::milliseconds phaseLength);

// Alice's synthetic camera: a moving gradient under noise. At 720p, 30 fps
// and noise up to 16 it asks for several Mbit/s, more than the bottleneck
// carries, so the link and the estimate, not the source, set the rate; full
// noise (64) makes frames no encoder keeps small at 2 Mbit/s.
struct CallCamera {
  int width = 1280;
  int height = 720;
  int fps = 30;
  int maxBitrateKbps = 4000;
  int noiseAmplitude = 16;
};

struct ImpairedCallOptions {
  // false: the SDK's field-trial text without our own trials (the reference).
  bool orvanMods = true;
  // The reference keeps the diagnostics trial (it only writes lines), so both
  // calls can be read side by side.
  bool referenceDiagnostics = false;
  // Trials (by name) left out of bob's text only: a peer without a feature.
  std::vector<std::string> bobWithoutTrials;
  // The engines' orvan_sdk_internal.json (its [bwe] section builds the trials).
  std::string internalConfigPath;
  // Log lines of both engines containing one of these are kept.
  std::vector<std::string> watch;
  std::vector<CallPhase> phases;
  CallCamera camera;
  // Stamp alice's frames with time codes and note when bob's engine hands
  // each to rendering: capture-to-render delay (needs a 800x120 picture).
  bool glassToGlass = false;
  // Read alice's send statistics into every kSenderStatsEvery-th sample.
  bool senderStats = false;
  std::string channel;
  std::string engineHostPath;
};

// Bob's view of alice's video, sampled every 100 ms (and alice's sends).
// Alice's send statistics are read once a second: on every tenth sample.
constexpr size_t kSenderStatsEvery = 10;
struct CallSample {
  int64_t ms = 0;  // since the first phase began
  uint64_t framesDecoded = 0;
  uint64_t videoBytesReceived = 0;
  // Alice's sends (ImpairedCallOptions::senderStats), read on every
  // kSenderStatsEvery-th sample; the others repeat the last read. `bytes`: all her transport sent
  // (FEC and padding included); `videoBytes`: her video's payload with FEC and
  // retransmissions merged in, of which `retransmittedBytes`.
  struct Sent {
    uint64_t bytes = 0;
    uint64_t videoBytes = 0;
    uint64_t retransmittedBytes = 0;
    uint64_t videoHeaderBytes = 0;
    uint64_t framesEncoded = 0;
    uint64_t framesSent = 0;
  } alice;
};

struct ImpairedCallResult {
  std::string error;  // empty when the call ran through every phase
  std::vector<CallSample> samples;
  // Steady clock (ms, the engine hosts' clock) of the first phase's start:
  // samples' `ms` and the log lines' times meet here.
  int64_t startMs = 0;
  std::vector<size_t> phaseStarts;  // index of each phase's first sample
  std::vector<std::string> aliceLog;
  std::vector<std::string> bobLog;
  // When each line of aliceLog and bobLog was written (the engine host's
  // steady clock, ms), index for index.
  std::vector<int64_t> aliceLogMs;
  std::vector<int64_t> bobLogMs;
  std::string logs;  // both engines' logs, for failure messages
  uint64_t datagramsLost = 0;
  // Capture-to-render delay of every frame bob rendered, ms (glassToGlass).
  std::vector<double> glassToGlassMs;
};

ImpairedCallResult RunImpairedCall(SignalServerProcess& server, const ImpairedCallOptions& options);

// Figures of one call, computed from its samples.
struct CallFigures {
  double freezesPerMinute = 0;
  // Share of the call spent inside those freezes, percent: one 9 s freeze
  // counts once per minute but weighs as much as thirty 300 ms ones.
  double frozenPercent = 0;
  double receivedFps = 0;
  // From the start of phase `restoredPhase` until the received video rate
  // (1 s window) is back at 90 % of its rate before the drop; the phase's
  // length when it never is.
  double recoverySeconds = 0;
  // Mean received video rate of each phase, kbps.
  std::vector<double> phaseKbps;
  // 95th percentile of the capture-to-render delays; -1 without any.
  double glassToGlassP95Ms = -1;
};
// A freeze is a gap between decoded frames longer than three times the mean
// interval and longer than the mean plus 150 ms.
CallFigures FiguresOf(const ImpairedCallResult& result, size_t dropPhase, size_t restoredPhase);

// Lines of `log` that contain `text`.
std::vector<std::string> LinesWith(const std::vector<std::string>& log, const std::string& text);
// The times (`ms`, index for index with `log`) of the lines that contain `text`.
std::vector<int64_t> TimesOfLinesWith(const std::vector<std::string>& log, const std::vector<int64_t>& ms,
                                      const std::string& text);

}  // namespace orvan::test
