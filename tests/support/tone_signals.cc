#include "support/tone_signals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvan::test {
namespace {

constexpr int kRate = 48000;

}  // namespace

std::string SineWav(double hz, double amplitude, double seconds) {
  const uint32_t frames = static_cast<uint32_t>(seconds * kRate);
  const uint32_t dataBytes = frames * 4;
  std::string wav;
  auto put32 = [&](uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
  wav += "RIFF";
  put32(36 + dataBytes);
  wav += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(2);
  put32(kRate);
  put32(kRate * 4);
  put16(4);
  put16(16);
  wav += "data";
  put32(dataBytes);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto s = static_cast<int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * i / kRate)));
    put16(static_cast<uint16_t>(s));
    put16(static_cast<uint16_t>(s));
  }
  return wav;
}

double TonePower(const std::vector<double>& x, double hz) {
  const double k = 2.0 * std::cos(2.0 * M_PI * hz / kRate);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return x.empty() ? 0.0 : power / (static_cast<double>(x.size()) * x.size());
}

double ToneShareDb(const std::vector<double>& x, double hz) {
  double total = 0;
  for (double v : x) total += v * v;
  if (x.empty() || total <= 0) return -200.0;
  // A pure sine of amplitude A has mean power A^2/2 and Goertzel power A^2/4.
  const double share = 2.0 * TonePower(x, hz) / (total / x.size());
  return 10.0 * std::log10(std::max(share, 1e-20));
}

std::vector<int16_t> Sine(double hz, double amplitude, int rate, int frames, int channels,
                          int64_t offset) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * channels);
  for (int f = 0; f < frames; ++f) {
    const auto v = static_cast<int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * (offset + f) / rate)));
    for (int c = 0; c < channels; ++c) out[static_cast<size_t>(f) * channels + c] = v;
  }
  return out;
}

std::vector<double> Channel(const std::vector<int16_t>& interleaved, int channels, int channel) {
  std::vector<double> out;
  out.reserve(interleaved.size() / channels);
  for (size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

double ToneAmplitude(const std::vector<double>& x, double hz) {
  // Goertzel power over N^2 is A^2/4 for a sine of amplitude A.
  return 2.0 * std::sqrt(std::max(TonePower(x, hz), 0.0));
}

double Rms(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  return x.empty() ? 0.0 : std::sqrt(sum / x.size());
}

double Db(double ratio) { return 20.0 * std::log10(ratio); }

double ZeroCrossingFrequency(const std::vector<double>& x, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double at = static_cast<double>(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

double MedianZeroCrossingFrequency(const std::vector<double>& x, int rate, size_t windowFrames) {
  std::vector<double> estimates;
  for (size_t at = 0; at + windowFrames <= x.size(); at += windowFrames) {
    const std::vector<double> window(x.begin() + static_cast<std::ptrdiff_t>(at),
                                     x.begin() + static_cast<std::ptrdiff_t>(at + windowFrames));
    estimates.push_back(ZeroCrossingFrequency(window, rate));
  }
  if (estimates.empty()) return 0.0;
  std::nth_element(estimates.begin(), estimates.begin() + estimates.size() / 2, estimates.end());
  return estimates[estimates.size() / 2];
}

}  // namespace orvan::test
