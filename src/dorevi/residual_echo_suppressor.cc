#include "dorevi/residual_echo_suppressor.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Coherence smoothing, minimum far power (for W = 128), target suppression
// and minimum overdrive of the "moderate" setting.
constexpr float kSmooth = 0.93f;
constexpr float kMinFarPower = 15.0f;
constexpr float kTargetSuppression = -11.5f;
constexpr float kMinOverdrive = 2.0f;
constexpr float kPreferredFromHz = 250, kPreferredWidthHz = 1500;
constexpr float kQuietVoice = 0.005f;
constexpr float kFloorStep = 0.01f;
constexpr float kFarSilentPerSample = 10.0f;
constexpr int kBandHz = 125;
// The floor bins the capture's power spectrum caps.
constexpr int kCappedFloorBins = 64;
// A slow far level above this counts as a talking far end at start-up.
constexpr float kStartupFarLevel = 40.0f;
// The window and hop of the subband filter and the neural modes.
constexpr int kNeuralWindow = 1024, kNeuralHop = 64;
// The STFT front end's output FIFO.
constexpr int kMaxFifo = 1024;

// The comfort noise's phases on their 0..100 grid: (cos, -sin) of
// 2 pi u / 100.
const std::array<Complex, 101> kPhaseTurns = [] {
  std::array<Complex, 101> turns{};
  for (size_t u = 0; u < turns.size(); ++u) {
    const double angle = 2 * kPi * static_cast<double>(u) / 100.0;
    turns[u] = Complex(static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle)));
  }
  return turns;
}();

// Band edges (bins) for 21 bands, by table.
constexpr int kEdgeTables[][22] = {
    {0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 5, 5, 6, 8, 9, 10, 12, 15, 17, 21, 26, 32},                       // T0
    {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 16, 18, 21, 25, 30, 35, 43, 52, 64},                  // T1
    {0, 1, 3, 4, 6, 8, 10, 12, 14, 17, 20, 23, 27, 32, 37, 43, 51, 60, 71, 86, 105, 128},            // T2
    {0, 3, 6, 9, 12, 16, 20, 24, 29, 34, 41, 47, 55, 64, 75, 87, 102, 121, 143, 173, 210, 256},      // T3
    {0, 6, 12, 19, 25, 32, 40, 49, 59, 69, 82, 95, 111, 129, 150, 175, 205, 242, 287, 346, 420, 512}, // T4
    {0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 4, 5, 6, 7, 8, 10, 11, 14, 17, 21},                         // T5
    {0, 0, 1, 1, 2, 2, 3, 4, 4, 5, 6, 7, 9, 10, 12, 14, 17, 20, 23, 28, 35, 42},                     // T6
    {0, 1, 2, 3, 4, 5, 6, 8, 9, 11, 13, 15, 18, 21, 25, 29, 34, 40, 47, 57, 70, 85},                 // T7
    {0, 2, 4, 6, 8, 10, 13, 16, 19, 23, 27, 31, 37, 43, 50, 58, 68, 80, 95, 115, 140, 170},          // T8
    {0, 4, 8, 12, 17, 21, 27, 32, 39, 46, 54, 63, 74, 86, 100, 117, 137, 161, 191, 230, 280, 341},   // T24
};
constexpr int kT24 = 9;

int EdgeTable(int rate, int w) {
  const int column = w == 128 ? 0 : w == 256 ? 1 : w == 512 ? 2 : w == 1024 ? 3 : 4;
  static constexpr int k16[] = {1, 2, 3, 4, 3};
  static constexpr int k24[] = {6, 7, 8, kT24, 8};
  static constexpr int k32[] = {0, 1, 2, 3, 2};
  static constexpr int k48[] = {5, 6, 7, 8, 7};
  switch (rate) {
    case 16000: return k16[column];
    case 24000: return k24[column];
    case 32000: return k32[column];
    case 48000: return k48[column];
    default: return 3;
  }
}

float BandThreshold(int band) { return band < 18 ? 0.05f : band == 18 ? 0.1f : band == 19 ? 0.15f : 0.2f; }

}  // namespace

float ResidualEchoSuppressor::Window(int i, int w) {
  if (i < 0 || i >= w) return 0.0f;
  if (w == 128 || w == 256 || w == 512 || w == 1024) {
    return static_cast<float>(std::sqrt(128.0 / w) * std::sin(kPi * i / w));
  }
  return static_cast<float>(std::sin(kPi * (i + 0.5) / w));
}

float ResidualEchoSuppressor::GridPower(float g, float c) {
  const int v = static_cast<int>(100 * g + 0.5f);
  if (v < 1) return 0.0f;
  if (v > 100) return 1.0f;
  const int i = std::clamp(static_cast<int>(100 * c * std::log10(static_cast<float>(v) / 100.0f) + 0.5f + 400), 0, 401);
  return std::min(std::pow(10.0f, static_cast<float>(i) / 100 - 4), 1.0f);
}

SuppressorShape aec_nlp_default_window(const aec_uplink_config& c, int rate, int block) {
  SuppressorShape shape;
  int w = c.nlp_window;
  if (w == 0) w = rate <= 16000 ? 128 : rate <= 32000 ? 256 : 512;
  if (c.scenario > 1 && w <= 512) w = 512;
  int h = c.nlp_hop;
  if (h <= 0) h = rate <= 16000 && block > 0 ? block : w / 2;
  if (c.filter_mode == 1 || c.nlp_mode == 1 || c.nlp_mode == 2) {
    w = kNeuralWindow;
    h = kNeuralHop;
  }
  shape.window = w;
  shape.hop = h;
  if (c.filter_mode == 1) {
    shape.front_end = SuppressorFrontEnd::kSubband;
  } else if (c.nlp_mode == 2 || h != block) {
    shape.front_end = SuppressorFrontEnd::kStft;
  } else {
    shape.front_end = SuppressorFrontEnd::kBlock;
  }
  return shape;
}

ResidualEchoSuppressor::ResidualEchoSuppressor(int window, int hop, int level, int rate_hz, int block,
                                               SuppressorFrontEnd front_end)
    : window_(window),
      // The subband front end runs one frame, of the block's length, per block.
      hop_(front_end == SuppressorFrontEnd::kSubband && block > 0 ? block : hop),
      block_(block > 0 ? block : hop),
      bins_(window / 2 + 1),
      level_(level < -1 || level > 4 ? 2 : level == -1 ? 1 : level),
      rate_(rate_hz),
      front_end_(front_end),
      fft_(window >= 2 ? window : 2) {
  ok_ = window >= 2 && window <= 1024 && (window & (window - 1)) == 0 && hop_ >= 1 && hop_ <= window &&
        block_ <= window && fft_.ok() && (front_end != SuppressorFrontEnd::kBlock || hop_ == block_);
  if (!ok_) return;
  const size_t w = static_cast<size_t>(window), k = static_cast<size_t>(bins_);
  win_.resize(w);
  wola_.resize(w);
  for (int i = 0; i < window; ++i) win_[static_cast<size_t>(i)] = Window(i, window);
  if (front_end == SuppressorFrontEnd::kSubband) {
    // The zero-padded blocks are not windowed: overlap-adding the whole
    // inverse transforms rebuilds the signal. (Weighted by the analysis
    // window, a block at the front of the frame would leave at a few
    // percent of its level.)
    std::fill(wola_.begin(), wola_.end(), 1.0f);
  } else {
    // Synthesis weight: the window over the sum of the squared windows that
    // overlap at each sample.
    for (int j = 0; j < window; ++j) {
      double sum = 0;
      for (int m = j % hop_; m < window; m += hop_) sum += static_cast<double>(win_[static_cast<size_t>(m)]) * win_[static_cast<size_t>(m)];
      wola_[static_cast<size_t>(j)] = static_cast<float>(win_[static_cast<size_t>(j)] / (sum + 1e-6));
    }
  }
  for (auto* v : {&d_line_, &e_line_, &x_line_, &frame_, &time_, &overlap_}) v->assign(w, 0.0f);
  for (auto* v : {&d_, &e_, &x_, &sde_, &sxd_}) v->assign(k, Complex());
  for (auto* v : {&se_, &cohde_, &cohxd_, &floor_}) v->assign(k, 0.0f);
  sd_.assign(k, 1.0f);
  sx_.assign(k, 1.0f);
  switch (front_end) {
    case SuppressorFrontEnd::kBlock:
      latency_ = window - hop_;
      break;
    case SuppressorFrontEnd::kSubband:
      latency_ = 0;
      break;
    case SuppressorFrontEnd::kStft: {
      for (auto* v : {&d_hop_, &e_hop_, &x_hop_}) v->assign(static_cast<size_t>(hop_), 0.0f);
      if (rate_hz == 16000 && block_ <= 192) far_line_.assign(static_cast<size_t>(kFarLine * block_), 0.0f);
      // The output leaves window - hop behind its frame's input, after the
      // blocks that pass as zeros until the FIFO first holds a block.
      int gathered = 0, fifo = 0, zeros = 0;
      for (int b = 0; b < 2 * kMaxFifo && fifo < block_; ++b) {
        gathered += block_;
        fifo += gathered / hop_ * hop_;
        gathered %= hop_;
        if (fifo < block_) ++zeros;
      }
      latency_ = zeros * block_ + window - hop_;
      break;
    }
  }
  gain_.assign(k, 1.0f);
  shaped_.assign(k, 1.0f);
  noise_input_.assign(kNoiseBands, 0.0f);
  const int table = EdgeTable(rate_hz, window);
  for (int b = 0; b <= kBands; ++b) edges_[static_cast<size_t>(b)] = kEdgeTables[table][b];
  // Comfort-noise phases: a fixed congruential sequence on a 0..100 grid.
  uint32_t s = 777;
  for (auto& p : phases_) {
    const uint32_t t = s * 69069u + 1u;
    p = static_cast<uint16_t>(std::lround(static_cast<double>((t >> 16) & 32767u) * 100.0 / 32768.0));
    s = t & 0x7fffffffu;
  }
}

void ResidualEchoSuppressor::setNoiseEstimate(const float* band_powers) {
  if (band_powers && ok_) std::copy_n(band_powers, kNoiseBands, noise_input_.begin());
}

void ResidualEchoSuppressor::coherence(const float* near_power) {
  float sum_sd = 0, sum_se = 0;
  std::vector<float>& se_new = cohde_;  // scratch for the new error power
  for (int k = 0; k < bins_; ++k) {
    const size_t u = static_cast<size_t>(k);
    sd_[u] = kSmooth * sd_[u] + (1 - kSmooth) * std::norm(d_[u]);
    se_new[u] = kSmooth * se_[u] + (1 - kSmooth) * std::norm(e_[u]);
    sum_sd += sd_[u];
    sum_se += se_new[u];
  }
  // The filter diverges when its output is louder than its input.
  if (!divergent_ && sum_se > sum_sd) {
    divergent_ = true;
  } else if (divergent_ && sum_sd > 1.05f * sum_se) {
    divergent_ = false;
  }
  const float scale = static_cast<float>(window_) / 128.0f;
  const bool power_of_two_window = window_ == 128 || window_ == 256 || window_ == 512 || window_ == 1024;
  const float min_far = power_of_two_window ? kMinFarPower * scale * scale : kMinFarPower;
  for (int k = 0; k < bins_; ++k) {
    const size_t u = static_cast<size_t>(k);
    if (std::norm(e_[u]) > std::norm(d_[u])) e_[u] = d_[u];
    se_[u] = divergent_ ? kSmooth * se_[u] + (1 - kSmooth) * std::norm(e_[u]) : se_new[u];
    sx_[u] = kSmooth * sx_[u] + (1 - kSmooth) * std::max(std::norm(x_[u]), min_far);
    sde_[u] = kSmooth * sde_[u] + (1 - kSmooth) * d_[u] * std::conj(e_[u]);
    sxd_[u] = kSmooth * sxd_[u] + (1 - kSmooth) * d_[u] * std::conj(x_[u]);
  }
  for (int k = 0; k < bins_; ++k) {
    const size_t u = static_cast<size_t>(k);
    cohde_[u] = std::norm(sde_[u]) / (sd_[u] * se_[u] + 1e-6f);
    cohxd_[u] = std::norm(sxd_[u]) / (sx_[u] * sd_[u] + 1e-6f);
  }
  // The comfort-noise floor learns while the talker is unlikely.
  const int floor_bins = std::min(kNoiseBands, bins_);
  if (voice_probability_ < kQuietVoice) {
    for (int b = 0; b < floor_bins; ++b) {
      floor_[static_cast<size_t>(b)] = (1 - kFloorStep) * floor_[static_cast<size_t>(b)] + kFloorStep * noise_input_[static_cast<size_t>(b)];
    }
  }
  if (near_power) {
    for (int b = 0; b < std::min(kCappedFloorBins, bins_); ++b) {
      floor_[static_cast<size_t>(b)] = std::min(floor_[static_cast<size_t>(b)], near_power[b]);
    }
  }
}

void ResidualEchoSuppressor::startupMute(const SuppressorFrame& f) {
  startup_muted_ = false;
  if (!startup_rule_) return;
  // The far end is loud and no delay is known yet, or one was confirmed so
  // lately that its hold still runs.
  bool far_unplaced = f.far_level_slow > kStartupFarLevel && !f.delay_confirmed;
  if (f.far_level_slow > kStartupFarLevel && f.delay_confirmed && f.hold_counter) {
    int& hold = *f.hold_counter;
    far_unplaced = hold > 1;
    if (hold > 0) --hold;
  }
  const bool quiet = countdown_ < 1 && !far_unplaced;
  if (countdown_ > 0) --countdown_;
  const bool mute = f.startup_window && ((level_ == 2 || level_ == 3) ? !quiet
                                         : level_ == 4             ? f.far_level_slow > kStartupFarLevel
                                                                   : false);
  if (mute) std::fill(gain_.begin(), gain_.end(), 0.0f);
  startup_muted_ = mute;
}

void ResidualEchoSuppressor::overdrive() {
  int b0 = static_cast<int>(static_cast<long>(window_) * kPreferredFromHz / rate_);
  int width = static_cast<int>(static_cast<long>(window_) * kPreferredWidthHz / rate_);
  if (b0 >= bins_ || width <= 0) {
    b0 = 0;
    width = bins_;
  }
  const int b1 = std::min(bins_, b0 + width);
  const int count = std::max(1, b1 - b0);
  float xd = 0, de = 0;
  for (int k = b0; k < b1; ++k) {
    xd += cohxd_[static_cast<size_t>(k)];
    de += cohde_[static_cast<size_t>(k)];
  }
  const float xd_avg = 1 - xd / static_cast<float>(count);
  xd_avg_ = xd_avg;
  const float de_avg = de / static_cast<float>(count);
  if (xd_avg < 0.75f && xd_avg < xd_avg_min_) xd_avg_min_ = xd_avg;
  if (de_avg > 0.98f && xd_avg > 0.9f) {
    near_state_ = true;
  } else if (de_avg < 0.95f || xd_avg < 0.8f) {
    near_state_ = false;
  }
  float fb_low = 1;
  if (near_state_) {
    for (int k = 0; k < bins_; ++k) gain_[static_cast<size_t>(k)] = cohde_[static_cast<size_t>(k)];
    fb_ = fb_low = de_avg;
  } else {
    for (int k = 0; k < bins_; ++k) {
      gain_[static_cast<size_t>(k)] = std::min(cohde_[static_cast<size_t>(k)], 1 - cohxd_[static_cast<size_t>(k)]);
    }
    if (xd_avg_min_ == 1) {
      overdrive_ = kMinOverdrive;
      fb_ = fb_low = xd_avg;
    } else {
      std::vector<float> band(gain_.begin() + b0, gain_.begin() + b1);
      std::sort(band.begin(), band.end());
      fb_ = band[static_cast<size_t>(std::floor(0.75 * (count - 1)))];
      fb_low = band[static_cast<size_t>(std::floor(0.5 * (count - 1)))];
    }
  }
  if (fb_low < 0.6f && fb_low < fb_local_min_) {
    fb_min_ = fb_local_min_ = fb_low;
    new_min_ = true;
    min_counter_ = 0;
  }
  fb_local_min_ = std::min(fb_local_min_ + 0.0004f, 1.0f);
  xd_avg_min_ = std::min(xd_avg_min_ + 0.0003f, 1.0f);
  if (new_min_ && ++min_counter_ >= 2) {
    new_min_ = false;
    min_counter_ = 0;
    overdrive_ = std::max(kTargetSuppression / (std::log(fb_min_ + 1e-10f) + 1e-10f), kMinOverdrive);
  }
  overdrive_scaling_ = overdrive_ < overdrive_scaling_ ? 0.99f * overdrive_scaling_ + 0.01f * overdrive_
                                                       : 0.9f * overdrive_scaling_ + 0.1f * overdrive_;
  for (auto& g : gain_) g = std::clamp(g, 0.0f, 1.0f);
}

void ResidualEchoSuppressor::shape() {
  gain_[static_cast<size_t>(window_ / 2)] = 0;
  const float last = static_cast<float>(bins_ - 1);
  for (int k = 0; k < bins_; ++k) {
    float& g = gain_[static_cast<size_t>(k)];
    const float c = 1 + std::sqrt(static_cast<float>(k) / last);
    const float f = k == 0 ? 0.0f : 0.1f + 0.3f * std::sqrt(static_cast<float>(k - 1) / std::max(1.0f, last - 1));
    if (level_ == 1 || level_ == 2) {
      g = GridPower(g, c);
    } else if (level_ == 3 || level_ == 4) {
      const float blended = g > fb_ ? f * fb_ + (1 - f) * g : g;
      g = std::pow(blended, overdrive_scaling_ * c);
    }
  }
  if (level_ == 0 && scenario_ == 3) {
    // Keep the 15 strongest far-end bins, soften 2..5.5 kHz.
    std::vector<int> order(static_cast<size_t>(bins_));
    for (int k = 0; k < bins_; ++k) order[static_cast<size_t>(k)] = k;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return std::norm(x_[static_cast<size_t>(a)]) > std::norm(x_[static_cast<size_t>(b)]);
    });
    for (int i = 0; i < std::min(15, bins_); ++i) gain_[static_cast<size_t>(order[static_cast<size_t>(i)])] = 1;
    for (int k = 0; k < bins_; ++k) {
      const long hz = static_cast<long>(k) * rate_ / (2 * bins_ - 2);
      float& g = gain_[static_cast<size_t>(k)];
      if (hz >= 2000 && hz <= 5500 && g > 0.2f) g = std::sqrt(g);
    }
  }
}

void ResidualEchoSuppressor::bandRule() {
  if (level_ < 2) return;
  if (voice_probability_ > 0.8f) {
    if (++voice_run_ >= 10) speech_hold_ = 100;
  } else {
    voice_run_ = 0;
  }
  const int hold = speech_hold_;
  if (speech_hold_ > 0) --speech_hold_;
  std::array<float, kBands> mean{}, ratio{};
  std::array<bool, kBands> used{};
  float residual_sum = 0, capture_sum = 0;
  for (int b = 0; b < kBands; ++b) {
    const int from = edges_[static_cast<size_t>(b)] + 1, to = edges_[static_cast<size_t>(b + 1)];
    if (from - 1 >= window_ / 2 || to < from) continue;
    float g = 0, capture = 0, residual = 0;
    for (int k = from; k <= to && k < bins_; ++k) {
      const size_t u = static_cast<size_t>(k);
      g += gain_[u];
      capture += std::norm(d_[u]);
      residual += gain_[u] * gain_[u] * std::norm(e_[u]);
    }
    used[static_cast<size_t>(b)] = true;
    mean[static_cast<size_t>(b)] = g / static_cast<float>(to - from + 1);
    ratio[static_cast<size_t>(b)] = residual / (capture + 0.0001f);
    residual_sum += residual;
    capture_sum += capture;
  }
  if (residual_sum / (capture_sum + 0.0001f) < 0.1f) {
    // Little is left: all of it goes, or above 4 kHz while the talker was heard lately.
    const int from = hold >= 1 ? 4 * window_ / (rate_ / 1000) : 0;
    for (int k = std::max(0, from); k <= window_ / 2 && k < bins_; ++k) gain_[static_cast<size_t>(k)] = 0;
  }
  for (int b = 0; b < kBands; ++b) {
    if (!used[static_cast<size_t>(b)] || ratio[static_cast<size_t>(b)] >= BandThreshold(b)) continue;
    const int from = edges_[static_cast<size_t>(b)] + 1, to = edges_[static_cast<size_t>(b + 1)];
    for (int k = from; k <= to && k < bins_; ++k) gain_[static_cast<size_t>(k)] *= mean[static_cast<size_t>(b)];
  }
}

void ResidualEchoSuppressor::synthesize(float* out) {
  // Comfort noise where the gains take the talker's floor away.
  seed_ = static_cast<uint32_t>(static_cast<uint64_t>(seed_) * 48271u % 2147483647u);
  const int offset = std::clamp(static_cast<int>((seed_ - 1) * (1.0 / 2147483648.0) * 1024), 0, 1023);
  const int taken = std::min(window_ / 2, 1024);
  const int top = (bins_ - 1) * 16000 / rate_;
  // Overlap-added without weights (subband), window / hop frames of noise
  // overlap at every sample: each carries its share of the power.
  const float noise_scale = front_end_ == SuppressorFrontEnd::kSubband
                                ? std::sqrt(static_cast<float>(hop_) / static_cast<float>(window_))
                                : 1.0f;
  for (int k = 0; k < bins_; ++k) {
    const size_t u = static_cast<size_t>(k);
    Complex c = 0;
    if (k == 0) {
      c = std::sqrt(floor_[0]);
    } else if (k < top) {
      const int hz = static_cast<int>(static_cast<long>(rate_) * k / window_);
      const int band = hz > kBandHz - 1 ? hz / kBandHz : 1;
      const float p = band < kNoiseBands && band < bins_ ? floor_[static_cast<size_t>(band)] : 0.0f;
      const int phase = k - 1 < taken ? std::min<int>(phases_[static_cast<size_t>((offset + k - 1) % 1024)], 100) : 0;
      c = 2 * std::sqrt(p) * kPhaseTurns[static_cast<size_t>(phase)];
    }
    const float g = gain_[u];
    e_[u] = e_[u] * g + noise_scale * c * std::sqrt(std::max(1 - g * g, 0.0f));
  }
  fft_.inverse(e_.data(), time_.data());
  for (int j = 0; j < window_; ++j) overlap_[static_cast<size_t>(j)] += wola_[static_cast<size_t>(j)] * time_[static_cast<size_t>(j)];
  std::copy_n(overlap_.begin(), hop_, out);
  std::copy(overlap_.begin() + hop_, overlap_.end(), overlap_.begin());
  std::fill(overlap_.end() - hop_, overlap_.end(), 0.0f);
}

int ResidualEchoSuppressor::process(const SuppressorFrame& f, float* out) {
  if (!ok_) {
    std::copy_n(f.error, block_, out);
    return 0;
  }
  // Shifts a line by a hop, appends the hop, windows it and transforms it.
  const auto push = [&](std::vector<float>& line, const float* in, std::vector<Complex>& spectrum) {
    std::copy(line.begin() + hop_, line.end(), line.begin());
    std::copy_n(in, hop_, line.end() - hop_);
    for (int i = 0; i < window_; ++i) frame_[static_cast<size_t>(i)] = line[static_cast<size_t>(i)] * win_[static_cast<size_t>(i)];
    fft_.forward(frame_.data(), spectrum.data());
  };
  const auto far_spectrum = [&]() {
    for (int k = 0; k < bins_; ++k) {
      x_[static_cast<size_t>(k)] = f.far_re && f.far_im ? Complex(f.far_re[k], f.far_im[k]) : Complex();
    }
  };
  switch (front_end_) {
    case SuppressorFrontEnd::kBlock:
      push(d_line_, f.capture, d_);
      push(e_line_, f.error, e_);
      far_spectrum();
      core(f, out);
      return 0;
    case SuppressorFrontEnd::kSubband: {
      const auto padded = [&](const float* in, std::vector<Complex>& spectrum) {
        std::fill(frame_.begin(), frame_.end(), 0.0f);
        std::copy_n(in, block_, frame_.begin());
        fft_.forward(frame_.data(), spectrum.data());
      };
      padded(f.capture, d_);
      padded(f.error, e_);
      far_spectrum();
      core(f, out);
      return 0;
    }
    case SuppressorFrontEnd::kStft:
      break;
  }
  const float* far = f.far;
  if (!far_line_.empty() && far) {
    // At 16 kHz the far end is taken where the echo peaks in the filter.
    std::copy_n(far, block_, far_line_.begin() + far_line_at_ * block_);
    const int lag = std::clamp(f.peak_partition, 1, kFarLine) - 1;
    far = far_line_.data() + ((far_line_at_ - lag + kFarLine) % kFarLine) * block_;
    far_line_at_ = (far_line_at_ + 1) % kFarLine;
  }
  std::vector<float> hop_out(static_cast<size_t>(hop_));
  for (int i = 0; i < block_; ++i) {
    d_hop_[static_cast<size_t>(gathered_)] = f.capture[i];
    e_hop_[static_cast<size_t>(gathered_)] = f.error[i];
    x_hop_[static_cast<size_t>(gathered_)] = far ? far[i] : 0.0f;
    if (++gathered_ < hop_) continue;
    gathered_ = 0;
    push(d_line_, d_hop_.data(), d_);
    push(e_line_, e_hop_.data(), e_);
    push(x_line_, x_hop_.data(), x_);
    core(f, hop_out.data());
    // With a hop that is no multiple of the block the FIFO holds up to a
    // hop and two blocks; a bound of 1024 alone refused hops near 1024 for
    // good once a block's leftover stayed in it.
    const size_t limit = static_cast<size_t>(std::max(kMaxFifo, hop_ + 2 * block_));
    if (fifo_.size() + static_cast<size_t>(hop_) > limit) return 12001;
    fifo_.insert(fifo_.end(), hop_out.begin(), hop_out.end());
  }
  if (fifo_.size() >= static_cast<size_t>(block_)) {
    std::copy_n(fifo_.begin(), block_, out);
    fifo_.erase(fifo_.begin(), fifo_.begin() + block_);
  } else {
    std::fill_n(out, block_, 0.0f);
  }
  return 0;
}

void ResidualEchoSuppressor::core(const SuppressorFrame& f, float* out) {
  float far_power = 0;
  for (int k = 0; k < bins_; ++k) far_power += std::norm(x_[static_cast<size_t>(k)]);
  const float scale = window_ == 128 || window_ == 256 || window_ == 512 || window_ == 1024 ? 128.0f / window_ : 1.0f;
  far_active_ = far_power > kFarSilentPerSample * kFarSilentPerSample * window_ * scale * bins_ / 16.0f;

  coherence(f.near_power);
  overdrive();
  shape();
  startupMute(f);
  shaped_ = gain_;
  bandRule();
  float upper = 0;
  int counted = 0;
  for (int k = 3 * window_ / 8; k < window_ / 2; ++k) {
    upper += gain_[static_cast<size_t>(k)];
    ++counted;
  }
  upper_gain_ = counted > 0 ? upper / static_cast<float>(counted) : 1.0f;
  synthesize(out);
}

}  // namespace orvan::dorevi
