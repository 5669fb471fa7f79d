#include "dorevi/three_band_bank.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

constexpr int kHistory = ThreeBandBank::kTaps - 1;  // 54
constexpr int kBandHistory = kHistory / 3;          // 18
// First half of the symmetric lowpass prototype (p[54 - n] = p[n]).
constexpr double kPrototype[28] = {
    0.000858269944, 0.00185197965, 0.00254830026, 0.00245407204, 0.00124156122, -0.00103704236, -0.00383686338,
    -0.00618851498, -0.00696919437, -0.00531897114, -0.00107066197, 0.00497539925, 0.0110787087,  0.014952162,
    0.0144624705,   0.00845352511, -0.00257117919, -0.0161702655, -0.0282609977, -0.0339965323, -0.0290407116,
    -0.0109050229,  0.0200482636,  0.0602729144,  0.103540709,   0.142208273,   0.168949165,   0.178500164};
constexpr double kPi = 3.14159265358979323846;

}  // namespace

ThreeBandBank::ThreeBandBank() {
  for (int b = 0; b < 3; ++b) {
    for (int n = 0; n < kTaps; ++n) {
      const double p = kPrototype[n <= 27 ? n : kTaps - 1 - n];
      const double phase = (2 * b + 1) * (kPi / 6) * (n - 27) + (b % 2 == 0 ? 1 : -1) * kPi / 4;
      filters_[static_cast<size_t>(b)][static_cast<size_t>(n)] = static_cast<float>(2 * p * std::cos(phase));
    }
  }
  reset();
}

void ThreeBandBank::reset() {
  analysis_.assign(kHistory, 0.0f);
  for (auto& s : synthesis_) s.assign(kBandHistory, 0.0f);
}

void ThreeBandBank::analyze(const float* in, int count, float* const bands[3]) {
  if (count <= 0) return;
  analysis_.resize(kHistory);
  analysis_.insert(analysis_.end(), in, in + 3 * count);
  for (int b = 0; b < 3; ++b) {
    const float* h = filters_[static_cast<size_t>(b)].data();
    for (int k = 0; k < count; ++k) {
      const float* x = analysis_.data() + 3 * k;
      float sum = 0;
      for (int t = 0; t < kTaps; ++t) sum += h[t] * x[t];
      bands[b][k] = sum;
    }
  }
  analysis_.erase(analysis_.begin(), analysis_.end() - kHistory);
}

void ThreeBandBank::synthesize(const float* const bands[3], int count, float* out) {
  if (count <= 0) return;
  for (int b = 0; b < 3; ++b) {
    auto& y = synthesis_[static_cast<size_t>(b)];
    y.resize(kBandHistory);
    y.insert(y.end(), bands[b], bands[b] + count);
  }
  for (int k = 0; k < count; ++k) {
    for (int phase = 0; phase < 3; ++phase) {
      float sum = 0;
      for (int b = 0; b < 3; ++b) {
        const float* h = filters_[static_cast<size_t>(b)].data();  // taps 55, 56 are zero
        const float* y = synthesis_[static_cast<size_t>(b)].data() + k;
        for (int t = 0; t <= kBandHistory; ++t) sum += h[3 * (kBandHistory - t) + phase] * y[t];
      }
      out[3 * k + phase] = 3.0f * sum;
    }
  }
  for (auto& y : synthesis_) y.erase(y.begin(), y.end() - kBandHistory);
}

void aec_filter48_analyze(aec_filter48* object, const float* in, float* const bands[3], int count) {
  if (object && in && bands) object->analyze(in, count, bands);
}

void aec_filter48_synthesize(aec_filter48* object, const float* const bands[3], float* out, int count) {
  if (object && bands && out) object->synthesize(bands, count, out);
}

}  // namespace orvan::dorevi
