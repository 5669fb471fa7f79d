#include "support/echo/echo_scenario.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace orvan::test {
namespace {

constexpr double kFullScale = 32768.0;
constexpr double kSyllableHz = 4.0;      // loudness changes of running speech
constexpr double kLowPassHz = 3000.0;    // most of speech's energy lies below
constexpr double kTailTimeConstantMs = 10.0;

double DbToAmplitude(double db) { return std::pow(10.0, db / 20.0); }

double Rms(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

void ScaleToRms(std::vector<double>& x, double rms) {
  double now = Rms(x);
  if (now <= 0) return;
  for (double& v : x) v *= rms / now;
}

int16_t ToPcm(double v) {
  return static_cast<int16_t>(std::lround(std::clamp(v, -kFullScale, kFullScale - 1)));
}

std::pair<size_t, size_t> Window(size_t size, int rate, double from_s, double to_s) {
  size_t from = std::min(size, static_cast<size_t>(std::max(0.0, from_s) * rate));
  size_t to = std::min(size, static_cast<size_t>(std::max(0.0, to_s) * rate));
  return {from, std::max(from, to)};
}

// Low-passed noise whose loudness moves like syllables.
std::vector<double> SpeechStandIn(size_t count, int rate, std::mt19937& random) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> x(count);
  const double alpha = 1.0 - std::exp(-2.0 * M_PI * kLowPassHz / rate);
  const double phase = 2.0 * M_PI * std::uniform_real_distribution<double>(0, 1)(random);
  double low = 0;
  for (size_t i = 0; i < count; ++i) {
    low += alpha * (gauss(random) - low);
    const double t = static_cast<double>(i) / rate;
    const double envelope =
        0.55 + 0.45 * std::sin(2.0 * M_PI * kSyllableHz * t + phase + std::sin(2.0 * M_PI * 0.7 * t));
    x[i] = low * envelope;
  }
  return x;
}

double Energy(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

// `signal` repeated to `count` samples.
std::vector<double> Repeated(const std::vector<int16_t>& signal, size_t count) {
  std::vector<double> x(count, 0.0);
  if (signal.empty()) return x;
  for (size_t i = 0; i < count; ++i) x[i] = signal[i % signal.size()];
  return x;
}

struct PathTaps {
  size_t delay = 0;
  std::vector<double> taps;
};

// Echo path: a delay, then taps of random sign that decay exponentially,
// scaled so the path's energy gain is gain_db.
PathTaps MakePath(const EchoPath& path, int rate, std::mt19937& random,
                  std::normal_distribution<double>& gauss) {
  PathTaps p;
  p.delay = static_cast<size_t>(path.delay_ms * rate / 1000.0);
  const size_t tail = std::max<size_t>(1, static_cast<size_t>(path.tail_ms * rate / 1000.0));
  p.taps.resize(tail);
  double tap_energy = 0;
  for (size_t k = 0; k < tail; ++k) {
    const double decay = std::exp(-1000.0 * static_cast<double>(k) / (kTailTimeConstantMs * rate));
    p.taps[k] = (k == 0 ? 1.0 : 0.3 * gauss(random)) * decay;
    tap_energy += p.taps[k] * p.taps[k];
  }
  const double tap_scale = DbToAmplitude(path.gain_db) / std::sqrt(tap_energy);
  for (double& t : p.taps) t *= tap_scale;
  return p;
}

// Adds the echo of `played` through `path` to mic[from, to).
void ApplyPath(const PathTaps& path, const std::vector<double>& played, size_t from, size_t to,
               std::vector<double>& mic) {
  for (size_t i = std::max(from, path.delay); i < to; ++i) {
    double sum = 0;
    const size_t n = std::min(path.taps.size(), i - path.delay + 1);
    for (size_t k = 0; k < n; ++k) sum += path.taps[k] * played[i - path.delay - k];
    mic[i] += sum;
  }
}

}  // namespace

int EchoScenario::FrameCount() const {
  const int length = FrameLength();
  return length > 0 ? static_cast<int>(render.size() / static_cast<size_t>(length)) : 0;
}

EchoScenario MakeEchoScenario(const EchoScenarioSettings& settings) {
  const int rate = settings.sample_rate_hz;
  const size_t count = static_cast<size_t>(settings.seconds * rate);
  std::mt19937 random(settings.seed);
  std::normal_distribution<double> gauss(0.0, 1.0);

  std::vector<double> far = settings.far_signal.empty() ? SpeechStandIn(count, rate, random)
                                                     : Repeated(settings.far_signal, count);
  ScaleToRms(far, DbToAmplitude(settings.far_level_dbfs) * kFullScale);
  if (settings.far_until_s >= 0) {
    for (size_t i = static_cast<size_t>(settings.far_until_s * rate); i < count; ++i) far[i] = 0;
  }
  std::vector<double> near(count, 0.0);
  if (settings.near_from_s >= 0) {
    near = settings.near_signal.empty() ? SpeechStandIn(count, rate, random)
                                        : Repeated(settings.near_signal, count);
    ScaleToRms(near, DbToAmplitude(settings.near_level_dbfs) * kFullScale);
    for (size_t i = 0; i < count && i < static_cast<size_t>(settings.near_from_s * rate); ++i) {
      near[i] = 0;
    }
  }

  // What the loudspeaker makes of the far end.
  std::vector<double> played = far;
  if (settings.loudspeaker_drive > 0) {
    const double drive = settings.loudspeaker_drive;
    for (double& v : played) v = std::tanh(drive * v / kFullScale) / drive * kFullScale;
  }
  const size_t change = settings.change_at_s >= 0 ? static_cast<size_t>(settings.change_at_s * rate) : count;
  std::vector<double> mic(count, 0.0);
  ApplyPath(MakePath(settings.path, rate, random, gauss), played, 0, std::min(change, count), mic);
  if (change < count) ApplyPath(MakePath(settings.changed_path, rate, random, gauss), played, change, count, mic);
  const double noise_rms = DbToAmplitude(settings.near_noise_dbfs) * kFullScale;
  for (size_t i = 0; i < count; ++i) mic[i] += near[i] + noise_rms * gauss(random);

  EchoScenario scenario;
  scenario.sample_rate_hz = rate;
  scenario.render.reserve(count);
  scenario.capture.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    scenario.render.push_back(ToPcm(far[i]));
    scenario.capture.push_back(ToPcm(mic[i]));
    scenario.near.push_back(ToPcm(near[i]));
  }
  return scenario;
}

std::vector<int16_t> ProcessScenario(const EchoScenario& scenario, const EchoFrameStep& step) {
  const int length = scenario.FrameLength();
  std::vector<int16_t> out(static_cast<size_t>(scenario.FrameCount()) * length);
  for (int f = 0; f < scenario.FrameCount(); ++f) {
    const size_t at = static_cast<size_t>(f) * length;
    if (!step(&scenario.render[at], &scenario.capture[at], &out[at], length)) return {};
  }
  return out;
}

double ErleDb(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int sample_rate_hz,
              double from_s, double to_s) {
  auto [from, to] = Window(std::min(in.size(), out.size()), sample_rate_hz, from_s, to_s);
  const double e_in = Energy(in, from, to);
  const double e_out = std::max(Energy(out, from, to), 1.0);
  return 10.0 * std::log10(std::max(e_in, 1.0) / e_out);
}

double LevelDbfs(const std::vector<int16_t>& samples, int sample_rate_hz, double from_s,
                 double to_s) {
  auto [from, to] = Window(samples.size(), sample_rate_hz, from_s, to_s);
  if (to <= from) return -200;
  const double mean = Energy(samples, from, to) / static_cast<double>(to - from);
  return 10.0 * std::log10(std::max(mean, 1e-20) / (kFullScale * kFullScale));
}

double SettledAfterS(const EchoScenario& s, const std::vector<int16_t>& out, double from_s,
                     double to_s) {
  constexpr double kWindowS = 0.5, kSettledDb = 20.0, kSilentDbfs = -50.0;
  double settled = -1;
  for (double t = from_s; t + kWindowS <= to_s; t += kWindowS) {
    if (LevelDbfs(s.capture, s.sample_rate_hz, t, t + kWindowS) < kSilentDbfs) continue;
    if (ErleDb(s.capture, out, s.sample_rate_hz, t, t + kWindowS) >= kSettledDb) {
      if (settled < 0) settled = t - from_s;
    } else {
      settled = -1;
    }
  }
  return settled;
}

DoubleTalkLevels MeasureDoubleTalk(const EchoScenario& s, const std::vector<int16_t>& out,
                                   double from_s, size_t lag) {
  const size_t piece = static_cast<size_t>(s.sample_rate_hz / 50);
  double near_talk = 0, out_talk = 0, out_pause = 0;
  size_t talk_pieces = 0, pause_pieces = 0;
  for (size_t at = static_cast<size_t>(from_s * s.sample_rate_hz);
       at + piece + lag <= out.size() && at + piece <= s.near.size(); at += piece) {
    double e_near = 0, e_out = 0;
    for (size_t i = at; i < at + piece; ++i) {
      e_near += static_cast<double>(s.near[i]) * s.near[i];
      e_out += static_cast<double>(out[i + lag]) * out[i + lag];
    }
    const double near_dbfs = 10 * std::log10(e_near / piece / (kFullScale * kFullScale) + 1e-20);
    if (near_dbfs < -60) {
      out_pause += e_out;
      ++pause_pieces;
    } else if (near_dbfs > -35) {
      near_talk += e_near;
      out_talk += e_out;
      ++talk_pieces;
    }
  }
  DoubleTalkLevels levels;
  if (talk_pieces == 0) return levels;
  levels.talking_db = 10 * std::log10((out_talk + 1) / (near_talk + 1));
  if (pause_pieces == 0) return levels;
  levels.pause_echo_db = 10 * std::log10((out_pause / static_cast<double>(pause_pieces) + 1) /
                                         (near_talk / static_cast<double>(talk_pieces) + 1));
  return levels;
}

}  // namespace orvan::test
