#include "dorevi/residual_echo_suppressor.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

constexpr float kSmoothing = 0.8f;
constexpr float kCoherenceSmoothing = 0.9f;
constexpr float kCoherenceBias = (1 - kCoherenceSmoothing) / (1 + kCoherenceSmoothing);
constexpr float kMinGain = 1e-3f;          // -60 dB
constexpr float kStartupGain = 0.01f;      // -40 dB while nothing is known
// The residual estimate never trusts the filter's leakage below this.
constexpr float kMinLeak = 0.02f;
// The residual estimates are rough: they are trusted only with a margin.
constexpr float kResidualOverdrive = 3.0f;
// Per-bin power (16-bit units squared, per window) under which the far end
// counts as silent in that bin.
constexpr float kFarSilentPerSample = 10.0f;
constexpr float kReleasePerFrame = 0.35f;
// The far end talks alone while the filter output holds less than this
// share of the capture's power.
constexpr float kFarOnlyErrorShare = 0.1f;
constexpr float kRatioSmoothing = 0.95f;
constexpr float kMaxResidualRatio = 100.0f;
// The noise floor learns while the talker is this unlikely.
constexpr float kQuietVoice = 0.005f;
constexpr float kFloorSmoothing = 0.99f;
// Comfort noise per bin: twice the root of its band's floor, whatever the
// window (so about 30 dB under the noise the floor was learnt from).
constexpr float kComfortScale = 2.0f;
constexpr int kBandHz = 125;
constexpr int kNoiseTopHz = 8000;

}  // namespace

ResidualEchoSuppressor::ResidualEchoSuppressor(int window, int hop, int level, int rate_hz)
    : window_(window), hop_(hop), bins_(window / 2 + 1), fft_(window), rate_(rate_hz) {
  overdrive_ = level <= 1 ? 1.5f : level == 2 ? 2.5f : level == 3 ? 4.0f : 6.0f;
  win_.resize(static_cast<size_t>(window));
  for (int i = 0; i < window; ++i) win_[static_cast<size_t>(i)] = std::sqrt(0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / window));
  // Square-root Hann twice is Hann; frames every hop add up to window/(2 hop).
  synthesis_scale_ = 2.0f * static_cast<float>(hop) / static_cast<float>(window);
  for (auto* v : {&d_hist_, &e_hist_, &x_hist_, &frame_, &overlap_}) v->assign(static_cast<size_t>(window), 0.0f);
  for (auto* v : {&d_, &e_, &x_, &sxe_}) v->assign(static_cast<size_t>(bins_), Complex());
  for (auto* v : {&sdd_, &see_, &sxx_, &syy_, &residual_ratio_, &coh_xx_, &coh_ee_}) v->assign(static_cast<size_t>(bins_), 0.0f);
  gain_.assign(static_cast<size_t>(bins_), 1.0f);
  noise_input_.assign(kNoiseBands, 0.0f);
  noise_floor_.assign(kNoiseBands, 0.0f);
  noise_band_.assign(static_cast<size_t>(bins_), -1);
  for (int k = 1; k < bins_; ++k) {
    const int hz = static_cast<int>(static_cast<long>(rate_) * k / window_);
    if (hz < kNoiseTopHz) noise_band_[static_cast<size_t>(k)] = hz > kBandHz - 1 ? hz / kBandHz : 1;
  }
}

void ResidualEchoSuppressor::setNoiseEstimate(const float* band_powers) {
  if (band_powers) std::copy_n(band_powers, kNoiseBands, noise_input_.begin());
}

void ResidualEchoSuppressor::process(const SuppressorFrame& f, float* out) {
  auto push = [&](std::vector<float>& hist, const float* in) {
    std::copy(hist.begin() + hop_, hist.end(), hist.begin());
    std::copy_n(in, hop_, hist.end() - hop_);
  };
  push(d_hist_, f.capture);
  push(e_hist_, f.error);
  push(x_hist_, f.far);
  auto analyze = [&](const std::vector<float>& hist, std::vector<Complex>& spec) {
    for (size_t i = 0; i < frame_.size(); ++i) frame_[i] = hist[i] * win_[i];
    fft_.forward(frame_.data(), spec.data());
  };
  analyze(d_hist_, d_);
  analyze(e_hist_, e_);
  analyze(x_hist_, x_);

  const float leak = std::max(f.leak, kMinLeak);
  const float far_floor = kFarSilentPerSample * kFarSilentPerSample * static_cast<float>(window_);
  float total_d = 0, total_e = 0, total_x = 0;
  for (int k = 0; k < bins_; ++k) {
    const size_t u = static_cast<size_t>(k);
    const Complex y = d_[u] - e_[u];
    sdd_[u] = kSmoothing * sdd_[u] + (1 - kSmoothing) * std::norm(d_[u]);
    see_[u] = kSmoothing * see_[u] + (1 - kSmoothing) * std::norm(e_[u]);
    sxx_[u] = kSmoothing * sxx_[u] + (1 - kSmoothing) * std::norm(x_[u]);
    syy_[u] = kSmoothing * syy_[u] + (1 - kSmoothing) * std::norm(y);
    sxe_[u] = kCoherenceSmoothing * sxe_[u] + (1 - kCoherenceSmoothing) * x_[u] * std::conj(e_[u]);
    coh_xx_[u] = kCoherenceSmoothing * coh_xx_[u] + (1 - kCoherenceSmoothing) * std::norm(x_[u]);
    coh_ee_[u] = kCoherenceSmoothing * coh_ee_[u] + (1 - kCoherenceSmoothing) * std::norm(e_[u]);
    total_d += sdd_[u];
    total_e += see_[u];
    total_x += sxx_[u];
  }
  far_active_ = total_x > far_floor * static_cast<float>(bins_) / 16.0f;
  // Only the far end talks when the filter removes most of the capture:
  // then what is left teaches the residual ratio.
  const bool far_only = far_active_ && f.filter_trusted && total_e < kFarOnlyErrorShare * total_d;

  float upper_sum = 0;
  int upper_count = 0;
  for (int k = 0; k < bins_; ++k) {
    const size_t u = static_cast<size_t>(k);
    float& ratio = residual_ratio_[u];
    if (far_only && sxx_[u] > 0) {
      ratio = std::min(kMaxResidualRatio, kRatioSmoothing * ratio + (1 - kRatioSmoothing) * see_[u] / (sxx_[u] + 1e-6f));
    }
    // What the filter predicts it left behind, and what the far end leaves.
    const float residual = kResidualOverdrive * overdrive_ * std::max(leak * syy_[u], ratio * sxx_[u]);
    const float wiener = std::max(0.0f, 1.0f - residual / (see_[u] + 1e-6f));
    // What of the output still follows the far end.
    // Unrelated signals still show some coherence over a short average:
    // that bias is taken off.
    const float raw = std::min(1.0f, std::norm(sxe_[u]) / (coh_xx_[u] * coh_ee_[u] + 1e-6f));
    const float coherence = std::max(0.0f, (raw - kCoherenceBias) / (1 - kCoherenceBias));
    const float coherent = std::pow(std::max(0.0f, 1.0f - coherence), overdrive_);
    float g = f.filter_trusted ? wiener : std::min(wiener, coherent);
    if (far_active_ && !f.filter_trusted) g = std::min(g, coherent * coherent);
    if (f.startup_mute) g = std::min(g, kStartupGain);
    g = std::max(g, kMinGain);
    // Fall at once, rise over a few frames: no echo bursts after a pause.
    float& smooth = gain_[u];
    smooth = g < smooth ? g : smooth + kReleasePerFrame * (g - smooth);
    if (k >= bins_ / 2) {
      upper_sum += smooth;
      ++upper_count;
    }
  }
  // The bands above carry little of a talker and much of a loudspeaker's
  // distortion: they get the square of the mean gain.
  const float upper_mean = upper_count ? upper_sum / static_cast<float>(upper_count) : 1.0f;
  upper_gain_ = upper_mean * upper_mean;

  if (voice_probability_ < kQuietVoice) {
    for (size_t b = 0; b < noise_floor_.size(); ++b) {
      noise_floor_[b] = kFloorSmoothing * noise_floor_[b] + (1 - kFloorSmoothing) * noise_input_[b];
    }
  }
  for (int k = 0; k < bins_; ++k) {
    const size_t u = static_cast<size_t>(k);
    e_[u] *= gain_[u];
    // What the gain took away is refilled with background noise of random
    // phase.
    const int band = noise_band_[u];
    if (band < 0 || noise_floor_[static_cast<size_t>(band)] <= 0) continue;
    phase_seed_ = static_cast<uint32_t>(static_cast<uint64_t>(phase_seed_) * 48271u % 2147483647u);
    const float phase = 2.0f * static_cast<float>(M_PI) * static_cast<float>(phase_seed_) / 2147483647.0f;
    const float magnitude = kComfortScale * std::sqrt(noise_floor_[static_cast<size_t>(band)]) *
                            std::sqrt(std::max(1.0f - gain_[u] * gain_[u], 0.0f));
    e_[u] += std::polar(magnitude, phase);
  }
  fft_.inverse(e_.data(), frame_.data());
  for (size_t i = 0; i < frame_.size(); ++i) overlap_[i] += frame_[i] * win_[i] * synthesis_scale_;
  std::copy_n(overlap_.begin(), hop_, out);
  std::copy(overlap_.begin() + hop_, overlap_.end(), overlap_.begin());
  std::fill(overlap_.end() - hop_, overlap_.end(), 0.0f);
}

}  // namespace orvan::dorevi
