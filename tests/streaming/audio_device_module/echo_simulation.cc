#include "streaming/audio_device_module/echo_simulation.h"

#include "support/echo/speech.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace orvan::test {
namespace {

constexpr int kRate = 48000;
constexpr int kChunk = 480;
constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kChunkNs = 10 * kNsPerMs;
// The player hands audio over this many chunks before it is heard.
constexpr int kPlayoutQueueChunks = 3;

double ToDb(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-12)); }

// Voice-band noise under a syllable envelope, with a pause every `phrase`
// seconds: close enough to speech for noise suppression to let it through.
std::vector<int16_t> SpeechLike(int seconds, unsigned seed, double syllableHz, double phrase,
                                double rms) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<int16_t> out(static_cast<size_t>(seconds) * kRate);
  double low = 0, slow = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    low += 0.25 * (noise(random) - low);
    slow += 0.02 * (low - slow);
    const double t = static_cast<double>(i) / kRate;
    const bool pause = std::fmod(t, phrase) > phrase - 0.3;
    const double envelope = pause ? 0.0 : std::sqrt(std::fabs(std::sin(kPi * syllableHz * t)));
    // The filtered noise has an RMS of about 0.33.
    out[i] = static_cast<int16_t>(std::clamp((low - slow) / 0.33 * envelope * rms, -32767.0, 32767.0));
  }
  return out;
}

// Replaces `signal` with the talker's sentences, repeated to its length and
// brought to its level; leaves it as it is without espeak-ng.
void SpeakInstead(std::vector<int16_t>* signal, Talker talker) {
  const std::vector<int16_t> spoken = SpokenSentences(talker, kRate);
  if (spoken.empty() || signal->empty()) return;
  auto power = [](const std::vector<int16_t>& v) {
    double sum = 0;
    for (int16_t x : v) sum += static_cast<double>(x) * x;
    return sum / static_cast<double>(v.size());
  };
  std::vector<int16_t> repeated(signal->size());
  for (size_t i = 0; i < repeated.size(); ++i) repeated[i] = spoken[i % spoken.size()];
  const double scale = std::sqrt(power(*signal) / std::max(power(repeated), 1e-9));
  for (int16_t& x : repeated) {
    x = static_cast<int16_t>(std::clamp(std::lround(x * scale), -32768L, 32767L));
  }
  *signal = std::move(repeated);
}

}  // namespace

double EchoRunLevels::erleDb() const { return ToDb(echoPower / std::max(outputPower, 1e-9)); }

double EchoRunLevels::outputDbfs() const { return ToDb(outputPower / (32768.0 * 32768.0)); }

std::vector<int16_t> FarEndSignal(int seconds) { return SpeechLike(seconds, 1234, 3.1, 1.7, 7000); }

std::vector<int16_t> NearEndSignal(int seconds) { return SpeechLike(seconds, 98765, 2.3, 2.3, 2500); }

EchoRunLevels RunEchoPath(const EchoPathSettings& settings,
                          const std::function<void(const int16_t*, int, int64_t)>& played,
                          const std::function<void(int16_t*, int, int64_t)>& process) {
  std::vector<int16_t> far = FarEndSignal(settings.seconds);
  std::vector<int16_t> near = NearEndSignal(settings.seconds);
  if (settings.spokenTalkers) {
    SpeakInstead(&far, Talker::kFarEnd);
    SpeakInstead(&near, Talker::kNearEnd);
  }
  const double gain = std::pow(10.0, -settings.attenuationDb / 20.0);
  const size_t delay = static_cast<size_t>(settings.delayMs) * kRate / 1000;
  const size_t measureFrom = static_cast<size_t>(settings.convergenceSeconds) * kRate;
  EchoRunLevels levels;
  size_t measured = 0;
  int16_t mic[kChunk * 2];
  int16_t silence[kChunk] = {};
  const size_t burst = static_cast<size_t>(std::max(settings.playoutBurstChunks, 1)) * kChunk;
  std::mt19937 random(4242);
  std::uniform_int_distribution<int64_t> jitter(-settings.captureJitterMs * kNsPerMs,
                                                settings.captureJitterMs * kNsPerMs);
  auto timeOf = [](size_t sample) {
    return kSimulationStartNs + static_cast<int64_t>(sample / kChunk) * kChunkNs;
  };
  const size_t ahead = static_cast<size_t>(kPlayoutQueueChunks + 1) * kChunk;
  size_t handedOver = 0;  // far-end samples given to `played`
  for (size_t start = 0; start + kChunk <= far.size(); start += kChunk) {
    // The player keeps its queue filled, a burst at a time.
    while (handedOver < start + ahead && handedOver + kChunk <= far.size()) {
      for (size_t b = 0; b < burst && handedOver + kChunk <= far.size(); b += kChunk) {
        played(settings.farEnd ? &far[handedOver] : silence, kChunk, timeOf(handedOver));
        handedOver += kChunk;
      }
    }
    double echoSum = 0;
    for (int i = 0; i < kChunk; ++i) {
      const size_t n = start + i;
      const double echo = settings.farEnd && n >= delay ? far[n - delay] * gain : 0.0;
      const double value = echo + (settings.nearEnd ? near[n] : 0.0);
      const int16_t sample = static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
      mic[2 * i] = mic[2 * i + 1] = sample;
      echoSum += echo * echo;
    }
    process(mic, kChunk, timeOf(start) + (settings.captureJitterMs > 0 ? jitter(random) : 0));
    if (start < measureFrom) continue;
    double outSum = 0;
    for (int i = 0; i < kChunk; ++i) outSum += static_cast<double>(mic[2 * i]) * mic[2 * i];
    levels.echoPower += echoSum;
    levels.outputPower += outSum;
    measured += kChunk;
  }
  if (measured > 0) {
    levels.echoPower /= measured;
    levels.outputPower /= measured;
  }
  return levels;
}

}  // namespace orvan::test
