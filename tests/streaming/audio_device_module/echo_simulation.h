// A room in software: far-end audio played (fed to the echo reference as a
// playout module would), returned to the microphone through an echo path
// (delay and attenuation), optionally with near-end speech on top, and the
// levels that tell how much echo a canceller removed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace orvan::test {

struct EchoPathSettings {
  int delayMs = 60;
  double attenuationDb = 10.0;
  int seconds = 10;
  int convergenceSeconds = 2;  // excluded from the measurement
  bool farEnd = true;
  bool nearEnd = false;
  // The player hands over this many chunks at once, ahead of when they are
  // heard (a sound server asking for several blocks, then for none).
  int playoutBurstChunks = 1;
  // The capture times reported wander this much around the true ones.
  int captureJitterMs = 0;
  // Both talkers are espeak-ng's sentences (voiced speech, as a person's is)
  // at the same levels as the stand-ins; the stand-ins when espeak-ng is
  // missing.
  bool spokenTalkers = false;
};

// Mono 48 kHz signals, 10 ms per chunk.
struct EchoRunLevels {
  double echoPower = 0;    // what reached the microphone from the far end
  double outputPower = 0;  // what the canceller let through
  double erleDb() const;
  double outputDbfs() const;
};

// Speech-like test signals (voice-band noise, syllables and pauses) with their
// own rhythms: far end about -15 dBFS, near end about -23 dBFS. Deterministic.
std::vector<int16_t> FarEndSignal(int seconds);
std::vector<int16_t> NearEndSignal(int seconds);

// Runs the simulation chunk by chunk on a clock of its own (steady-clock
// nanoseconds, chunk k at kSimulationStartNs + k * 10 ms): `played` receives
// every far-end chunk with the time it is heard, no later than then;
// `process` cleans each stereo microphone chunk (480 frames, 2 channels,
// 48 kHz) in place, given when it was captured. Powers are measured after
// the convergence time.
inline constexpr int64_t kSimulationStartNs = 5'000'000'000;
EchoRunLevels RunEchoPath(
    const EchoPathSettings& settings,
    const std::function<void(const int16_t* mono, int frames, int64_t playTimeNs)>& played,
    const std::function<void(int16_t* stereo, int frames, int64_t capturedNs)>& process);

}  // namespace orvan::test
