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

}  // namespace orvan::test
