// Measuring and making test tones: sines, their level at one frequency
// (Goertzel), RMS, the frequency from zero crossings, WAV files for paplay.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace orvan::test {

// Interleaved 16-bit sine of `channels` identical channels, starting at
// sample `offset` of the same wave (so that consecutive chunks join).
inline std::vector<int16_t> Sine(double hz, double amplitude, int rate, int frames, int channels,
                                 int64_t offset = 0) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * channels);
  for (int f = 0; f < frames; ++f) {
    const auto v = static_cast<int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * (offset + f) / rate)));
    for (int c = 0; c < channels; ++c) out[static_cast<size_t>(f) * channels + c] = v;
  }
  return out;
}

// One channel of interleaved samples, as doubles.
inline std::vector<double> Channel(const std::vector<int16_t>& interleaved, int channels,
                                   int channel = 0) {
  std::vector<double> out;
  out.reserve(interleaved.size() / channels);
  for (size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

// Amplitude (peak, in sample units) of the component at `hz` (Goertzel over
// the whole signal; exact for a whole number of periods).
inline double ToneAmplitude(const std::vector<double>& x, double hz, int rate) {
  const double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return x.empty() ? 0.0 : 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

inline double Rms(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  return x.empty() ? 0.0 : std::sqrt(sum / x.size());
}

inline double Db(double ratio) { return 20.0 * std::log10(ratio); }

// The frequency of a clean tone from its rising zero crossings (linearly
// interpolated between samples); 0 without two crossings.
inline double ZeroCrossingFrequency(const std::vector<double>& x, int rate) {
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

// ZeroCrossingFrequency over consecutive windows of `windowFrames`, the median
// of them: a few windows broken by a dropout (a loaded machine) do not move it.
inline double MedianZeroCrossingFrequency(const std::vector<double>& x, int rate,
                                          size_t windowFrames) {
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

// A 16-bit PCM WAV file of `channels` identical channels of a sine.
inline std::string SineWav(double hz, double amplitude, int rate, int channels, double seconds) {
  const std::vector<int16_t> pcm =
      Sine(hz, amplitude, rate, static_cast<int>(seconds * rate), channels);
  const auto dataBytes = static_cast<uint32_t>(pcm.size() * 2);
  std::string wav;
  auto put32 = [&](uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
  wav += "RIFF";
  put32(36 + dataBytes);
  wav += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(static_cast<uint16_t>(channels));
  put32(static_cast<uint32_t>(rate));
  put32(static_cast<uint32_t>(rate * channels * 2));
  put16(static_cast<uint16_t>(channels * 2));
  put16(16);
  wav += "data";
  put32(dataBytes);
  wav.append(reinterpret_cast<const char*>(pcm.data()), dataBytes);
  return wav;
}

}  // namespace orvan::test
