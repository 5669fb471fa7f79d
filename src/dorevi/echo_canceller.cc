#include "dorevi/echo_canceller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "dorevi/mdf_filter.h"

namespace orvan::dorevi {
namespace {

constexpr int kBlockMs = 4;
// How much of the filter lies before the estimated delay: the direct path
// must stay inside it when the estimate is a little late.
constexpr int kPreDelayBlocks = 2;
constexpr int kDefaultSearchBlocks = 256;
constexpr int kMaxSearchMs = 1000;
// Far history kept beyond the longest delay searched.
constexpr int kFarHistoryMs = kMaxSearchMs + 500;
constexpr float kDcPole = 0.982f;
// The linear filter is trusted once it removes this much of the echo.
constexpr float kTrustedErleDb = 6.0f;

// The neural stage's frames: its output and the classic one must line up.
constexpr int kNeuralWindow = 1024;

int SuppressorWindow(const aec_uplink_config& c, int rate, bool neural) {
  if (neural) return kNeuralWindow;
  int window = c.nlp_window;
  if (window == 0) window = rate <= 16000 ? 128 : rate <= 32000 ? 256 : 512;
  if (c.scenario > 1 && window <= 512) window = 512;
  // The suppressor steps one filter block at a time and needs two per window.
  return std::max(window, 2 * rate * kBlockMs / 1000);
}

std::unique_ptr<ILinearEchoFilter> MakeFilter(const aec_uplink_config& c, int block, int rate) {
  const int taps = c.filter_length / kBlockMs;  // one per block of 4 ms
  if (c.filter_mode == 1) return std::make_unique<SubbandNlmsFilter>(block, taps);
  return std::make_unique<MdfFilter>(block, taps, rate);
}

}  // namespace

bool RatePairAccepted(int rate, int processing) {
  switch (rate) {
    case 16000: return processing == 16000;
    case 32000: return processing == 16000 || processing == 32000;
    case 48000: return processing == 16000 || processing == 24000 || processing == 48000;
    default: return false;
  }
}

int EchoCanceller::Validate(const aec_uplink_config& c) {
  if (!RatePairAccepted(c.sample_rate_hz, c.processing_rate_hz)) return AEC_ERR_SAMPLE_RATE;
  if (c.render_channels < 1 || c.render_channels > 2 || c.capture_channels < 1 || c.capture_channels > 2) {
    return AEC_ERR_ARGUMENT;
  }
  if (c.filter_mode != 0 && c.filter_mode != 1) return AEC_ERR_ARGUMENT;
  const int max_length = c.filter_mode == 0 ? 128 : 1024;
  if (c.filter_length < 48 || c.filter_length > max_length || c.filter_length % 4 != 0) return AEC_ERR_ARGUMENT;
  if (c.nlp_mode < 0 || c.nlp_mode > 2) return AEC_ERR_ARGUMENT;
  if (c.nlp_window != 0 && (c.nlp_window < 2 || c.nlp_window > 1024 || (c.nlp_window & (c.nlp_window - 1)) != 0)) {
    return AEC_ERR_ARGUMENT;
  }
  if (c.nlp_hop < 0) return AEC_ERR_ARGUMENT;
  if (c.delay_method < 0 || c.delay_method > 2) return AEC_ERR_ARGUMENT;
  if (c.render_delay < 0 || c.render_delay > 96000 / (c.processing_rate_hz / 100)) return AEC_ERR_ARGUMENT;
  if (!std::isfinite(c.ai_nlp_reset_factor) || c.ai_nlp_reset_factor < 0.0f || c.ai_nlp_reset_factor >= 1.0f) {
    return AEC_ERR_ARGUMENT;
  }
  return AEC_OK;
}

EchoCanceller::EchoCanceller(const aec_uplink_config& config, int rate_hz,
                             std::shared_ptr<const std::vector<char>> weights)
    : config_(config),
      rate_(rate_hz),
      chunk_(rate_hz / 100),
      block_(rate_hz * kBlockMs / 1000),
      prefill_(block_ - std::gcd(block_, rate_hz / 100)),
      filter_(MakeFilter(config, block_, rate_hz)),
      suppressor_(SuppressorWindow(config, rate_hz, config.nlp_mode != 0 && weights && rate_hz == 16000),
                  rate_hz * kBlockMs / 1000,
                  config.nlp_level >= -1 && config.nlp_level <= 4
                      ? (config.nlp_level == -1 ? ((config.scenario == 0 || config.scenario == 2 || config.scenario == 5 ||
                                                    config.scenario == 10) ? 1 : 2)
                                                : std::max(1, config.nlp_level))
                      : 2,
                  rate_hz) {
  if (config.nlp_mode != 0) {
    neural_status_ = AEC_WARN_AI_NLP_UNAVAILABLE;
    if (weights && rate_hz == 16000) {
      neural_ = std::make_unique<NeuralEchoStage>(config.nlp_mode, config.sample_rate_hz, config.ai_nlp_reset_factor,
                                                  config.ai_nlp_budget_us);
      neural_status_ = neural_->load(std::make_unique<YnetEngine>(), std::move(weights));
      if (neural_status_ != AEC_OK) neural_.reset();
      neural_out_.resize(static_cast<size_t>(block_));
    }
  }
  int search_blocks = config.delay_search_length > 0 ? std::clamp(config.delay_search_length, 1, 1024) : kDefaultSearchBlocks;
  const int search_ms = std::min(search_blocks * kBlockMs, kMaxSearchMs);
  if (config.fixed_delay_ms >= 0) {
    align_ = std::max(0, (config.fixed_delay_ms - kBlockMs) * rate_hz / 1000 - kPreDelayBlocks * block_);
    delay_known_ = true;
    delay_ms_ = config.fixed_delay_ms;
  } else if (config.delay_method == 2) {
    // The subband filter holds the whole echo path unaligned; its peak tap
    // gives the delay. Without that filter there is nothing to follow.
    subband_ = dynamic_cast<SubbandNlmsFilter*>(filter_.get());
    if (subband_) peak_delay_ = std::make_unique<PeakTapDelayController>(config.filter_length / kBlockMs);
  } else {
    delay_estimator_ = std::make_unique<DelayEstimator>(rate_hz, search_ms);
  }
  far_ring_.assign(static_cast<size_t>(rate_hz * kFarHistoryMs / 1000 + config.render_delay * chunk_), 0.0f);
  output_fifo_.assign(static_cast<size_t>(prefill_), 0.0f);
  linear_chunk_.assign(static_cast<size_t>(chunk_), 0.0f);
  far_block_.resize(static_cast<size_t>(block_));
  aligned_far_.resize(static_cast<size_t>(block_));
  linear_out_.resize(static_cast<size_t>(block_));
  block_out_.resize(static_cast<size_t>(block_));
  latency_ = prefill_ + (config.linear_output_only ? 0 : suppressor_.latency());
  linear_fifo_.assign(static_cast<size_t>(latency_), 0.0f);
}

bool EchoCanceller::ok() const { return filter_->ok() && suppressor_.ok(); }

float EchoCanceller::farSample(long time) const {
  const long index = time - far_origin_;
  if (index < 0 || index >= far_written_ || far_written_ - index > static_cast<long>(far_ring_.size())) return 0.0f;
  return far_ring_[static_cast<size_t>(index % static_cast<long>(far_ring_.size()))];
}

void EchoCanceller::feedRender(const float* far) {
  // Far audio starts with the first chunk given after capture began; it
  // belongs to the capture chunk that comes next.
  if (far_written_ == 0) far_origin_ = capture_blocks_ * block_ + static_cast<long>(capture_fifo_.size());
  for (int i = 0; i < chunk_; ++i) {
    far_ring_[static_cast<size_t>(far_written_ % static_cast<long>(far_ring_.size()))] = far[i];
    ++far_written_;
  }
}

void EchoCanceller::processCapture(const float* capture, float* out) {
  // Delay estimation sees the chunk's far end as written for the same period.
  if (delay_estimator_) {
    delay_far_.resize(static_cast<size_t>(chunk_));
    const long capture_start = capture_blocks_ * block_ + static_cast<long>(capture_fifo_.size());
    const long render_delay = static_cast<long>(config_.render_delay) * chunk_;
    for (int i = 0; i < chunk_; ++i) delay_far_[static_cast<size_t>(i)] = farSample(capture_start + i - render_delay);
    delay_estimator_->process(delay_far_.data(), capture, chunk_);
    if (delay_estimator_->changes() != delay_changes_seen_) {
      delay_changes_seen_ = delay_estimator_->changes();
      const int delay = *delay_estimator_->delay() + config_.delay_offset_ms * rate_ / 1000;
      const int align = std::max(0, delay - kPreDelayBlocks * block_);
      delay_ms_ = delay * 1000 / rate_;
      // A move the filter cannot follow starts it afresh.
      if (!delay_known_ || std::abs(align - align_) >= block_) filter_->reset();
      align_ = align;
      delay_known_ = true;
    }
  }
  for (int i = 0; i < chunk_; ++i) {
    // DC removal before everything else.
    const float v = capture[i] - dc_in_ + kDcPole * dc_out_;
    dc_in_ = capture[i];
    dc_out_ = v;
    capture_fifo_.push_back(v);
  }
  while (static_cast<int>(capture_fifo_.size()) >= block_) {
    processBlock(capture_fifo_.data(), block_out_.data());
    capture_fifo_.erase(capture_fifo_.begin(), capture_fifo_.begin() + block_);
    output_fifo_.insert(output_fifo_.end(), block_out_.begin(), block_out_.end());
    linear_fifo_.insert(linear_fifo_.end(), linear_out_.begin(), linear_out_.end());
  }
  std::copy_n(output_fifo_.begin(), chunk_, out);
  output_fifo_.erase(output_fifo_.begin(), output_fifo_.begin() + chunk_);
  std::copy_n(linear_fifo_.begin(), chunk_, linear_chunk_.begin());
  linear_fifo_.erase(linear_fifo_.begin(), linear_fifo_.begin() + chunk_);
}

void EchoCanceller::processBlock(const float* capture, float* out) {
  const auto start = std::chrono::steady_clock::now();
  const long first = capture_blocks_ * block_ - align_ - static_cast<long>(config_.render_delay) * chunk_;
  float far_energy = 0;
  for (int i = 0; i < block_; ++i) {
    const float v = farSample(first + i);
    far_block_[static_cast<size_t>(i)] = v;
    far_energy += v * v;
  }
  if (far_energy > 0) far_seen_ = true;
  filter_->process(far_block_.data(), capture, linear_out_.data());
  // The suppressor and the neural stage want the far end where the echo is.
  const float* far_for_echo = far_block_.data();
  if (peak_delay_) {
    if (peak_delay_->update(subband_->peakTap(), filter_->erleDb(), 0)) {
      delay_ms_ = peak_delay_->delayMs();
      delay_known_ = true;
      delay_hold_ = peak_delay_->holdBlocks();
    }
    const long shift = static_cast<long>(delay_ms_) * rate_ / 1000;
    for (int i = 0; i < block_; ++i) aligned_far_[static_cast<size_t>(i)] = farSample(first - shift + i);
    far_for_echo = aligned_far_.data();
  }
  if (config_.linear_output_only) {
    std::copy(linear_out_.begin(), linear_out_.end(), out);
  } else {
    // Until a delay is known, and for at most delay_hold ms, an active far
    // end mutes the capture: its echo cannot be told from the talker yet.
    const long hold_blocks = config_.delay_hold > 0 ? config_.delay_hold / kBlockMs : 0;
    const bool startup_mute = !delay_known_ && far_seen_ && startup_blocks_ < hold_blocks;
    if (far_seen_ && !delay_known_) ++startup_blocks_;
    if (filter_->resets() != filter_resets_seen_) {
      filter_resets_seen_ = filter_->resets();
      converged_ = false;
    }
    if (filter_->adapted() && filter_->erleDb() > kTrustedErleDb) converged_ = true;
    // Right after the delay moved, the suppressor relearns against the new
    // alignment before it trusts the filter again.
    const bool trusted = converged_ && delay_hold_ == 0;
    if (delay_hold_ > 0) --delay_hold_;
    SuppressorFrame frame{capture, linear_out_.data(), far_for_echo, filter_->leak(), trusted, startup_mute};
    suppressor_.process(frame, out);
    upper_gain_ = suppressor_.upperGain();
    far_active_ = suppressor_.farActive();
    if (neural_) {
      if (config_.ai_nlp_reset_period >= 5 && capture_blocks_ > 0 &&
          capture_blocks_ % (config_.ai_nlp_reset_period / kBlockMs) == 0) {
        neural_->reset(0);
      }
      const NeuralStageHooks hooks{suppressor_.gains().data(), startup_mute};
      // A declined block keeps the classic output.
      if (neural_->processBlock(linear_out_.data(), capture, far_for_echo, hooks, neural_out_.data()) == 0) {
        std::copy(neural_out_.begin(), neural_out_.end(), out);
        upper_gain_ = neural_->highbandGain();
      }
    }
  }
  ++capture_blocks_;
  block_time_us_ = static_cast<int>(std::min<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count(),
      0x7fffffff));
}

void EchoCanceller::setCaptureNoiseEstimate(const float* spectrum) {
  if (!spectrum) return;
  // Read as 64 complex values: each pair of the 129 magnitudes is one
  // 125 Hz band; the DC and 8 kHz bands carry none.
  float bands[ResidualEchoSuppressor::kNoiseBands] = {};
  for (int k = 1; k + 1 < ResidualEchoSuppressor::kNoiseBands; ++k) {
    const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
    bands[k] = (re * re + im * im) / 4;
  }
  suppressor_.setNoiseEstimate(bands);
}

void EchoCanceller::stats(aec_echo_stats* out) const {
  *out = aec_echo_stats{};
  out->delay_ms = delay_ms_;
  out->delay_found = delay_known_ ? 1 : 0;
  out->erle_db = filter_->erleDb();
  out->saturation_event = filter_->saturated() ? 1 : 0;
  out->ai_inactive = neural_ && !neural_->inactive() ? 0 : 1;
  out->block_time_us = block_time_us_;
}

}  // namespace orvan::dorevi
