#include "dorevi/band_split.h"

#include "dorevi/fft.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

// Taps per unit of the factor: enough for some 60 dB of stop band.
constexpr int kTapsPerFactor = 32;
// Pass band edge as a fraction of the lower band's Nyquist frequency.
constexpr double kCutoffFraction = 0.92;

std::vector<float> LowPass(int factor) {
  if (factor <= 1) return {1.0f};
  const int count = kTapsPerFactor * factor + 1;
  const double cutoff = kCutoffFraction / factor;  // of the input's Nyquist
  std::vector<float> taps(static_cast<size_t>(count));
  const double middle = (count - 1) / 2.0;
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    const double t = i - middle;
    const double sinc = t == 0 ? cutoff : std::sin(M_PI * cutoff * t) / (M_PI * t);
    // Blackman window.
    const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / (count - 1)) +
                     0.08 * std::cos(4 * M_PI * i / (count - 1));
    taps[static_cast<size_t>(i)] = static_cast<float>(sinc * w);
    sum += sinc * w;
  }
  for (float& t : taps) t = static_cast<float>(t / sum);
  return taps;
}

}  // namespace

void DelayLine::process(const float* in, int n, float* out) {
  const size_t d = buffer_.size();
  if (d == 0) {
    std::copy_n(in, n, out);
    return;
  }
  for (int i = 0; i < n; ++i) {
    // A ring would avoid the shifting; chunks are short and delays small.
    buffer_.push_back(in[i]);
  }
  std::copy_n(buffer_.begin(), n, out);
  buffer_.erase(buffer_.begin(), buffer_.begin() + n);
}

Decimator::Decimator(int factor) : factor_(std::max(1, factor)), taps_(LowPass(factor_)) {
  history_.assign(taps_.size() - 1, 0.0f);
}

int Decimator::delay() const { return static_cast<int>(taps_.size() - 1) / 2; }

void Decimator::reset() { std::fill(history_.begin(), history_.end(), 0.0f); }

void Decimator::process(const float* in, int n, float* out) {
  if (factor_ == 1) {
    std::copy_n(in, n, out);
    return;
  }
  const size_t keep = taps_.size() - 1;
  history_.resize(keep);
  history_.insert(history_.end(), in, in + n);
  const size_t count = taps_.size();
  for (int o = 0; o < n / factor_; ++o) {
    // Output o is the filter at input position (o + 1) * factor - 1.
    const float* x = history_.data() + static_cast<size_t>(o + 1) * factor_ - 1 + keep;
    float sum = 0;
    for (size_t k = 0; k < count; ++k) sum += taps_[k] * x[-static_cast<long>(k)];
    out[o] = sum;
  }
  history_.erase(history_.begin(), history_.end() - static_cast<long>(keep));
}

Interpolator::Interpolator(int factor) : factor_(std::max(1, factor)), taps_(LowPass(factor_)) {
  for (float& t : taps_) t *= static_cast<float>(factor_);
  history_.assign((taps_.size() - 1) / factor_ + 1, 0.0f);
}

int Interpolator::delay() const { return static_cast<int>(taps_.size() - 1) / 2; }

void Interpolator::reset() { std::fill(history_.begin(), history_.end(), 0.0f); }

void Interpolator::process(const float* in, int n, float* out) {
  if (factor_ == 1) {
    std::copy_n(in, n, out);
    return;
  }
  const size_t keep = history_.size();
  history_.insert(history_.end(), in, in + n);
  const long count = static_cast<long>(taps_.size());
  for (int i = 0; i < n; ++i) {
    const float* x = history_.data() + keep + i;  // the newest input sample
    for (int phase = 0; phase < factor_; ++phase) {
      // Output at upsampled position i*factor+phase sums taps k with
      // (phase - k) a multiple of factor: input i - (k - phase)/factor.
      float sum = 0;
      for (long k = phase, j = 0; k < count; k += factor_, ++j) sum += taps_[static_cast<size_t>(k)] * x[-j];
      out[i * factor_ + phase] = sum;
    }
  }
  history_.erase(history_.begin(), history_.end() - static_cast<long>(keep));
}

BandSplitter::BandSplitter(int factor)
    : factor_(std::max(1, factor)), input_delay_(factor_ == 3 ? ThreeBandBank::kDelay : 0) {}

void BandSplitter::analyzeLow(const float* in, int n, float* low) {
  if (factor_ == 1) {
    std::copy_n(in, n, low);
    return;
  }
  if (factor_ == 2) {
    const int half = n / 2;
    pcm_in_.resize(static_cast<size_t>(n));
    pcm_low_.resize(static_cast<size_t>(half));
    pcm_high_.resize(static_cast<size_t>(half));
    aec_dsp_float_to_i16(in, pcm_in_.data(), n);
    aec_qmf32_analyze(&split_qmf_, pcm_in_.data(), pcm_low_.data(), pcm_high_.data(), half);
    for (int i = 0; i < half; ++i) low[i] = pcm_low_[static_cast<size_t>(i)];
    return;
  }
  scratch_bands_.resize(static_cast<size_t>(2 * n / 3));
  float* const bands[3] = {low, scratch_bands_.data(), scratch_bands_.data() + n / 3};
  bank_.analyze(in, n / 3, bands);
}

void BandSplitter::analyze(const float* in, int n, float* low, float* high) {
  if (factor_ == 1) {
    std::copy_n(in, n, low);
    std::fill_n(high, n, 0.0f);
    return;
  }
  analyzeLow(in, n, low);
  scratch_up_.resize(static_cast<size_t>(n));
  if (factor_ == 2) {
    // The high band brought back to the full rate on its own.
    const int half = n / 2;
    pcm_zero_.assign(static_cast<size_t>(half), 0);
    pcm_out_.resize(static_cast<size_t>(n));
    aec_qmf32_synthesize(&upper_qmf_, pcm_zero_.data(), pcm_high_.data(), pcm_out_.data(), half);
    for (int i = 0; i < n; ++i) high[i] = pcm_out_[static_cast<size_t>(i)];
    return;
  }
  // The bank's lowest band; the upper part is what that band, merged back
  // alone, leaves of the input: bands 1 and 2 and the bank's small
  // reconstruction error, so an untouched split gives the input back.
  scratch_delayed_.resize(static_cast<size_t>(n));
  scratch_silent_.assign(static_cast<size_t>(n / 3), 0.0f);
  const float* const alone[3] = {low, scratch_silent_.data(), scratch_silent_.data()};
  reference_bank_.synthesize(alone, n / 3, scratch_up_.data());
  input_delay_.process(in, n, scratch_delayed_.data());
  for (int i = 0; i < n; ++i) high[i] = scratch_delayed_[static_cast<size_t>(i)] - scratch_up_[static_cast<size_t>(i)];
}

void BandSplitter::synthesize(const float* low, const float* high, float high_gain, int n, float* out) {
  if (factor_ == 1) {
    std::copy_n(low, n, out);
    return;
  }
  if (factor_ == 2) {
    const int half = n / 2;
    pcm_low_.resize(static_cast<size_t>(half));
    pcm_zero_.assign(static_cast<size_t>(half), 0);
    pcm_out_.resize(static_cast<size_t>(n));
    aec_dsp_float_to_i16(low, pcm_low_.data(), half);
    aec_qmf32_synthesize(&merge_qmf_, pcm_low_.data(), pcm_zero_.data(), pcm_out_.data(), half);
    for (int i = 0; i < n; ++i) out[i] = pcm_out_[static_cast<size_t>(i)];
  } else {
    scratch_silent_.assign(static_cast<size_t>(n / 3), 0.0f);
    const float* const alone[3] = {low, scratch_silent_.data(), scratch_silent_.data()};
    bank_.synthesize(alone, n / 3, out);
  }
  scratch_delayed_.resize(static_cast<size_t>(n));
  upper_delay_.process(high, n, scratch_delayed_.data());
  // The gain moves linearly across the chunk: no step at chunk edges.
  for (int i = 0; i < n; ++i) {
    const float g = last_gain_ + (high_gain - last_gain_) * static_cast<float>(i + 1) / static_cast<float>(n);
    out[i] += g * scratch_delayed_[static_cast<size_t>(i)];
  }
  last_gain_ = high_gain;
}

BandBank::BandBank(int bands) : bands_(bands == 2 ? 2 : 3) {}

void BandBank::reset() {
  qmf_ = aec_qmf32{};
  bank_.reset();
}

void BandBank::analyze(const float* in, int n, float* const* bands) {
  const int count = n / bands_;
  if (bands_ == 3) {
    float* const out[3] = {bands[0], bands[1], bands[2]};
    bank_.analyze(in, count, out);
    return;
  }
  pcm_in_.resize(static_cast<size_t>(n));
  pcm_low_.resize(static_cast<size_t>(count));
  pcm_high_.resize(static_cast<size_t>(count));
  aec_dsp_float_to_i16(in, pcm_in_.data(), n);
  aec_qmf32_analyze(&qmf_, pcm_in_.data(), pcm_low_.data(), pcm_high_.data(), count);
  for (int i = 0; i < count; ++i) {
    bands[0][i] = pcm_low_[static_cast<size_t>(i)];
    bands[1][i] = pcm_high_[static_cast<size_t>(i)];
  }
}

void BandBank::synthesize(const float* const* bands, int n, float* out) {
  const int count = n / bands_;
  if (bands_ == 3) {
    const float* const in[3] = {bands[0], bands[1], bands[2]};
    bank_.synthesize(in, count, out);
    return;
  }
  pcm_low_.resize(static_cast<size_t>(count));
  pcm_high_.resize(static_cast<size_t>(count));
  pcm_out_.resize(static_cast<size_t>(n));
  aec_dsp_float_to_i16(bands[0], pcm_low_.data(), count);
  aec_dsp_float_to_i16(bands[1], pcm_high_.data(), count);
  aec_qmf32_synthesize(&qmf_, pcm_low_.data(), pcm_high_.data(), pcm_out_.data(), count);
  for (int i = 0; i < n; ++i) out[i] = pcm_out_[static_cast<size_t>(i)];
}

}  // namespace orvan::dorevi
