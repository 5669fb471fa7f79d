// Synthetic echo for echo-canceller tests and benchmarks: a far-end signal,
// the microphone signal it makes through an echo path (delay, gain and a
// decaying tail) plus near-end noise, and the measures taken on the result.
// Mono 16-bit, in 10 ms frames; no dependency on any canceller.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace orvan::test {

struct EchoPath {
  double delay_ms = 60;   // loudspeaker to microphone, before the first tap
  double gain_db = -6;    // energy gain of the whole path
  double tail_ms = 40;    // length of the decaying reflections
};

struct EchoScenarioSettings {
  int sample_rate_hz = 48000;
  double seconds = 10;
  double far_level_dbfs = -20;     // RMS of the far-end signal
  double near_noise_dbfs = -65;    // RMS of the near-end noise
  EchoPath path;
  uint32_t seed = 1;
  // The far end talks until far_until_s (negative: throughout); a near-end
  // talker (another speech stand-in) from near_from_s on (negative: never).
  double far_until_s = -1;
  double near_from_s = -1;
  double near_level_dbfs = -26;
  // Recorded signals at sample_rate_hz instead of the stand-ins (repeated to
  // fill the scenario, then scaled to the levels above).
  std::vector<int16_t> far_signal;
  std::vector<int16_t> near_signal;
  // From change_at_s on (negative: never) the echo goes through changed_path.
  double change_at_s = -1;
  EchoPath changed_path;
  // Loudspeaker drive: 0 is linear; larger values bend peaks softly
  // (tanh of drive times the signal in full-scale units, over drive).
  double loudspeaker_drive = 0;
};

struct EchoScenario {
  int sample_rate_hz = 0;
  std::vector<int16_t> render;    // far-end, as played
  std::vector<int16_t> capture;   // echo plus near-end noise, as recorded
  std::vector<int16_t> near;      // the near-end talker alone (silent when none)
  int FrameLength() const { return sample_rate_hz / 100; }
  int FrameCount() const;
};

// Far-end: low-passed noise whose loudness moves like syllables (a speech
// stand-in), reproducible from the seed.
EchoScenario MakeEchoScenario(const EchoScenarioSettings& settings);

// One 10 ms step of a canceller: feed `render`, turn `capture` into `out`.
// Answers false on failure.
using EchoFrameStep =
    std::function<bool(const int16_t* render, const int16_t* capture, int16_t* out, int frames)>;

// Runs every frame of the scenario through `step`; the processed capture, or
// an empty vector when a step failed.
std::vector<int16_t> ProcessScenario(const EchoScenario& scenario, const EchoFrameStep& step);

// Echo return loss enhancement over [from_s, to_s): input energy over output
// energy, in dB.
double ErleDb(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int sample_rate_hz,
              double from_s, double to_s);

// RMS level in dBFS over [from_s, to_s).
double LevelDbfs(const std::vector<int16_t>& samples, int sample_rate_hz, double from_s,
                 double to_s);

// Seconds after from_s from which every 0.5 s window up to to_s whose
// capture carries echo (stands above -50 dBFS) keeps 20 dB of ERLE in `out`;
// negative when it never does.
double SettledAfterS(const EchoScenario& s, const std::vector<int16_t>& out, double from_s,
                     double to_s);

// A near-end talker in `out` from from_s on, told apart from its pauses by
// the clean near-end track in 20 ms pieces, the output taken `lag` samples
// later. The far end may talk on throughout, so the level over a whole
// stretch also rises with echo left in the pauses; these do not.
struct DoubleTalkLevels {
  // Output minus near-end level in the pieces where the talker speaks
  // (above -35 dBFS); 0 when there are none.
  double talking_db = 0;
  // Output in the pieces where it pauses (below -60 dBFS) against the
  // talker's level while speaking: the echo left; -100 when either is missing.
  double pause_echo_db = -100;
};
DoubleTalkLevels MeasureDoubleTalk(const EchoScenario& s, const std::vector<int16_t>& out,
                                   double from_s, size_t lag);

}  // namespace orvan::test
