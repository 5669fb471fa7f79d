#include "dorevi/echo_canceller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "dorevi/mdf_filter.h"
#include "dorevi/port.h"

namespace orvan::dorevi {
namespace {

constexpr int kBlockMs = 4;
constexpr int kReferenceRate = 16000;
constexpr int kReferenceCapacity = 1024;
constexpr int kMaxPairs = 8;
// A delay below this is non-causal: render audio queued before the first
// capture would come too late, so the queues start empty.
constexpr int kNonCausalMs = 60;
// Dc filter 0.982 (1 - z^-1)^2 / (1 - 1.964 z^-1 + 0.9645508 z^-2).
constexpr float kDcGain = 0.982f;
constexpr float kDcPole2 = 0.9645508f;
// Far level smoothing and the partition counts it scales by.
constexpr float kFarEnergyKeep = 0.6f, kFarEnergyTake = 0.4f;
// A fixed delay counts from the render call to the echo; the canceller's
// delay (reported and aligned to) is one block less.
constexpr int kFixedDelayLeadMs = 4;
// The delay finder trusts the linear filter below this error-to-capture
// energy ratio.
constexpr float kFilterGoodRatio = 0.4f;
// Underrun guard: at most this many single-block moves back.
constexpr int kUnderrunMoves = 3;
constexpr int kEmptyRingMove = 2;
// A slow far level above this is a talking far end for the start-up mute.
constexpr float kStartupFarLevel = 40.0f;
// The linear filter is trusted once it removes this much of the echo.
constexpr float kTrustedErleDb = 6.0f;

std::unique_ptr<ResidualEchoSuppressor> MakeSuppressor(const aec_uplink_config& config, int rate) {
  const int level = config.nlp_level >= -1 && config.nlp_level <= 4
                        ? (config.nlp_level == -1 ? ((config.scenario == 0 || config.scenario == 2 || config.scenario == 5 ||
                                                      config.scenario == 10) ? 1 : 2)
                                                  : config.nlp_level)
                        : 2;
  const int block = rate * kBlockMs / 1000;
  const SuppressorShape shape = aec_nlp_default_window(config, rate, block);
  auto suppressor = std::make_unique<ResidualEchoSuppressor>(shape.window, shape.hop, level, rate, block,
                                                             shape.front_end);
  suppressor->setScenario(config.scenario);
  suppressor->setStartupHold(config.nlp_startup_hold);
  // Mode 1 leaves the start-up mute to the neural stage's onset gate.
  suppressor->setStartupMuteEnabled(config.nlp_mode != 1);
  return suppressor;
}

std::unique_ptr<ILinearEchoFilter> MakeFilter(const aec_uplink_config& c, int block, int rate) {
  const int taps = c.filter_length / kBlockMs;  // one per block of 4 ms
  if (c.filter_mode == 1) return std::make_unique<SubbandNlmsFilter>(block, taps);
  // A stereo far end gives the filter a second reference. A mono uplink
  // asking for stereo render is built with two references as well, its
  // second one silent (the stereo feed never comes).
  const bool stereo = c.stereo_render == 1 && c.render_channels == 2;
  const bool dummy = c.stereo_render == 1 && c.render_channels == 1 && c.capture_channels == 1;
  auto mdf = std::make_unique<MdfFilter>(block, taps, rate, stereo || dummy ? 2 : 1, dummy);
  mdf->setPartialConstraint(c.filter_constraint == 2);
  return mdf;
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
      chunk5_(rate_hz / 200),
      block_(rate_hz * kBlockMs / 1000),
      samples_per_ms_(std::max(rate_hz / 1000, 1)),
      filter_(MakeFilter(config, block_, rate_hz)),
      weights_(weights),
      suppressor_(MakeSuppressor(config, rate_hz)) {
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
  makeDelayFinder();
  // The far spectra are of the pre-emphasised far end for the block filter.
  far_emphasis_ = config.filter_mode == 0 ? 0.98f : 0.0f;
  aec_apm_create(&apm_);
  aec_far_create(block_, suppressor_->window(), &far_);
  aec_far_set_spectra_read(far_.get(), suppressor_->frontEnd() != SuppressorFrontEnd::kStft);
  if (rate_hz != kReferenceRate) {
    for (Resampler* r : {&delay_far_rs_, &delay_near_rs_, &ref_out_rs_, &ref_capture_rs_}) {
      aec_resampler* made = nullptr;
      aec_resampler_create(rate_hz, kReferenceRate, &made);
      r->reset(made);
    }
  }
  split_pair_ = config.sample_rate_hz == 48000 && rate_hz == 24000;
  block_in_.assign(static_cast<size_t>(block_), 0.0f);
  last_chunk_.assign(static_cast<size_t>(chunk5_), 0.0f);
  linear_chunk_.assign(static_cast<size_t>(chunk_), 0.0f);
  // The chunk loop pads its output FIFO at the start until blocks keep it
  // filled: that padding is the loop's latency.
  int fill = 0, fifo = 0, padding = 0;
  for (int c = 0; c < 4 * block_; ++c) {
    fill += chunk5_;
    fifo += (fill / block_) * block_;
    fill %= block_;
    if (fifo < chunk5_) {
      padding += chunk5_ - fifo;
      fifo = chunk5_;
    }
    fifo -= chunk5_;
  }
  padding_ = padding;
  const int suppressor_latency = config.linear_output_only ? 0 : suppressor_->latency();
  latency_ = padding + suppressor_latency;
  linear_fifo_.assign(static_cast<size_t>(suppressor_latency), 0.0f);
}

int EchoCanceller::ApplyConfig(std::unique_ptr<EchoCanceller>* canceller, const aec_uplink_config& config) {
  if (!canceller || !*canceller) return AEC_ERR_NULL;
  if (int r = Validate(config); r != AEC_OK) return r;
  EchoCanceller& old = **canceller;
  const aec_uplink_config& was = old.config_;
  if (config.sample_rate_hz != was.sample_rate_hz || config.processing_rate_hz != was.processing_rate_hz ||
      config.render_channels != was.render_channels || config.capture_channels != was.capture_channels) {
    // A new core for the new rates; the old one stays when that fails.
    auto fresh = std::make_unique<EchoCanceller>(config, config.processing_rate_hz, old.weights_);
    if (!fresh->ok()) return AEC_ERR_ARGUMENT;
    // Read before the move below frees the old canceller.
    const int old_builds = old.core_builds_;
    *canceller = std::move(fresh);
    (*canceller)->core_builds_ += 1 + old_builds;
    return config.nlp_mode != 0 ? (*canceller)->neural_status_ : AEC_OK;
  }
  return old.reconfigure(config);
}

int EchoCanceller::reconfigure(const aec_uplink_config& config) {
  const aec_uplink_config was = config_;
  const bool new_filter = config.filter_mode != was.filter_mode || config.filter_length != was.filter_length ||
                          config.stereo_render != was.stereo_render;
  const bool new_suppressor = new_filter || config.nlp_mode != was.nlp_mode || config.nlp_window != was.nlp_window ||
                              config.nlp_hop != was.nlp_hop || config.scenario != was.scenario;
  const bool new_neural = config.nlp_mode != was.nlp_mode && config.nlp_mode != 0;
  const bool new_finder = new_filter || config.delay_method != was.delay_method ||
                          config.delay_search_length != was.delay_search_length || config.scenario != was.scenario ||
                          config.peak_scale != was.peak_scale || config.fixed_delay_ms != was.fixed_delay_ms;
  // Every field from filter_mode to scenario; nlp_startup_hold stays.
  const int32_t startup_hold = config_.nlp_startup_hold;
  config_ = config;
  config_.nlp_startup_hold = startup_hold;
  far_emphasis_ = config.filter_mode == 0 ? 0.98f : 0.0f;
  if (new_filter) {
    auto filter = MakeFilter(config_, block_, rate_);
    if (!filter->ok()) return AEC_ERR_ARGUMENT;
    filter_ = std::move(filter);
    filter_->reset();
    filter_resets_seen_ = filter_->resets();
    converged_ = false;
    ++filter_builds_;
  }
  if (new_suppressor) {
    auto suppressor = MakeSuppressor(config_, rate_);
    if (!suppressor->ok()) return AEC_ERR_ARGUMENT;
    suppressor_ = std::move(suppressor);
    aec_far_set_window(far_.get(), suppressor_->window());
    aec_far_set_spectra_read(far_.get(), suppressor_->frontEnd() != SuppressorFrontEnd::kStft);
    // The output keeps its timing: the linear FIFO follows the new latency.
    const int suppressor_latency = config_.linear_output_only ? 0 : suppressor_->latency();
    const int change = padding_ + suppressor_latency - latency_;
    if (change > 0) linear_fifo_.insert(linear_fifo_.begin(), static_cast<size_t>(change), 0.0f);
    if (change < 0) linear_fifo_.erase(linear_fifo_.begin(), linear_fifo_.begin() + std::min<long>(-change, static_cast<long>(linear_fifo_.size()) - chunk5_));
    latency_ = padding_ + suppressor_latency;
    ++suppressor_builds_;
  }
  if (new_finder) makeDelayFinder();
  // A new fixed delay beyond the filter's reach moves the far end away from
  // what the filter learnt. (Once, when it is set: a reset in every block
  // would keep the filter from ever converging.)
  const int fixed = config_.fixed_delay_ms - kFixedDelayLeadMs;
  if (!new_filter && config_.fixed_delay_ms >= 0 && config_.fixed_delay_ms != was.fixed_delay_ms &&
      fixed > config_.filter_length) {
    filter_->reset();
  }
  if (new_neural) {
    neural_status_ = AEC_WARN_AI_NLP_UNAVAILABLE;
    neural_.reset();
    if (weights_ && rate_ == kReferenceRate) {
      neural_ = std::make_unique<NeuralEchoStage>(config_.nlp_mode, config_.sample_rate_hz, config_.ai_nlp_reset_factor,
                                                  config_.ai_nlp_budget_us);
      neural_status_ = neural_->load(std::make_unique<YnetEngine>(), weights_);
      if (neural_status_ != AEC_OK) neural_.reset();
      neural_out_.resize(static_cast<size_t>(block_));
    }
    return neural_status_;
  }
  return AEC_OK;
}

void EchoCanceller::makeDelayFinder() {
  delay_estimator_.reset();
  peak_delay_.reset();
  subband_ = nullptr;
  if (config_.fixed_delay_ms >= 0) {
    acceptDelay(config_.fixed_delay_ms - kFixedDelayLeadMs, 0);
  } else if (config_.delay_method == 2) {
    // The subband filter holds the whole echo path unaligned; its peak tap
    // gives the delay. Without that filter there is nothing to follow.
    subband_ = dynamic_cast<SubbandNlmsFilter*>(filter_.get());
    if (subband_) peak_delay_ = std::make_unique<PeakTapDelayController>(config_.filter_length / kBlockMs);
  } else {
    delay_estimator_ = std::make_unique<DelayEstimator>(config_, kReferenceRate);
  }
}

int aec_apm_apply_config(std::unique_ptr<EchoCanceller>* canceller, const aec_uplink_config* config) {
  if (!canceller || !*canceller || !config) return AEC_ERR_NULL;
  return EchoCanceller::ApplyConfig(canceller, *config);
}

bool EchoCanceller::ok() const {
  bool resamplers = rate_ == kReferenceRate || (delay_far_rs_ && delay_near_rs_ && ref_out_rs_ && ref_capture_rs_);
  return filter_->ok() && suppressor_->ok() && far_ && !apm_.queues[0].empty() && resamplers;
}

bool EchoCanceller::delayConfirmed() {
  // A fixed delay and the peak-tap controller count as confirmed; the
  // finders confirm by their votes and hand their hold counter over when
  // they confirm or move the delay.
  if (!delay_estimator_) return delay_known_ || peak_delay_ != nullptr;
  const bool confirmed = delay_estimator_->confirmed();
  if ((confirmed && !estimator_confirmed_) || delay_estimator_->changes() != estimator_changes_) {
    startup_hold_ = delay_estimator_->holdCounter();
  }
  estimator_confirmed_ = confirmed;
  estimator_changes_ = delay_estimator_->changes();
  return confirmed;
}

void EchoCanceller::updateStartupWindow() {
  // The window opens at start and lasts delay_hold ms from the first mute.
  const int64_t hold = std::clamp<int64_t>(config_.delay_hold, 0, (int64_t{1} << 30) - 1);
  if (startup_blocks_ >= 0) ++startup_blocks_;
  if (startup_blocks_ * kBlockMs < hold) {
    startup_window_ = true;
  } else {
    startup_blocks_ = hold;
    startup_window_ = false;
  }
}

bool EchoCanceller::neuralOnsetMute(bool confirmed) {
  const bool loud = far_level_slow_ > kStartupFarLevel;
  const bool unplaced = loud && (!confirmed || startup_hold_ > 0);
  // The hold runs down while no delay is confirmed or the far end is quiet.
  if (!confirmed || !loud) startup_hold_ = std::max(startup_hold_ - kBlockMs, 0);
  const int level = suppressor_->level();
  const bool mute = startup_window_ && ((level == 2 || level == 3) ? unplaced : level == 4 && loud);
  if (mute && startup_blocks_ < 0) startup_blocks_ = 0;
  return mute;
}

void EchoCanceller::acceptDelay(int delay_ms, int margin_ms) {
  delay_ms_ = delay_ms;
  align_delay_ms_ = delay_ms - margin_ms;
  delay_known_ = true;
  noncausal_ = delay_ms < kNonCausalMs;
}

void EchoCanceller::feedRender(const float* far) {
  render_scratch_.assign(far, far + chunk_);
  if (aec_apm_delay_render(&apm_, 0, render_scratch_.data(), chunk_, config_.render_delay, rate_) != AEC_OK) return;
  aec_apm_push(&apm_, far_.get(), 0, render_scratch_.data(), chunk_);
}

void EchoCanceller::feedRenderStereo(const float* left, const float* right) {
  feedRender(left);
  if (!config_.stereo_render || config_.render_channels != 2) return;
  render_scratch_.assign(right, right + chunk_);
  if (aec_apm_delay_render(&apm_, 3, render_scratch_.data(), chunk_, config_.render_delay, rate_) != AEC_OK) return;
  aec_apm_push(&apm_, far_.get(), 5, render_scratch_.data(), chunk_);
}

int EchoCanceller::feedRenderStream(int stream, const float* samples, int count) {
  if (!samples) return AEC_ERR_NULL;
  if (stream < 1 || stream > 3 || count < 1) return AEC_ERR_ARGUMENT;
  if (stream == 3) {
    // Stream 3 is kept as 16-bit audio and read by nothing.
    std::vector<int16_t> pcm(static_cast<size_t>(count));
    aec_dsp_float_to_i16(samples, pcm.data(), count);
    return aec_apm_push(&apm_, far_.get(), 3, pcm.data(), count);
  }
  render_scratch_.assign(samples, samples + count);
  if (int r = aec_apm_delay_render(&apm_, stream, render_scratch_.data(), count, config_.render_delay, rate_); r != AEC_OK) {
    return r;
  }
  return aec_apm_push(&apm_, far_.get(), stream, render_scratch_.data(), count);
}

int EchoCanceller::drainRender() {
  aec_apm_consumers consumers;
  consumers.main = [this](const float* block, int n) {
    return aec_feed_far_block(far_.get(), block, n, far_emphasis_, &far_emphasis_state_);
  };
  consumers.extra1 = [this](const float* block, int n) { return aec_push_extra_ref(far_.get(), 1, block, n); };
  consumers.extra2 = [this](const float* block, int n) { return aec_push_extra_ref(far_.get(), 2, block, n); };
  consumers.stereo = [this](const float* block, int n) {
    return aec_feed_far_stereo_block(far_.get(), block, n, far_emphasis_);
  };
  return aec_apm_drain(&apm_, block_, consumers);
}

int EchoCanceller::processCapture(const float* capture, float* out) {
  // Render audio queued since the last call goes into the far-end buffer.
  if (int r = drainRender(); r != AEC_OK) return r;
  for (int at = 0; at < chunk_; at += chunk5_) {
    if (int r = processChunk(capture + at, out + at); r != AEC_OK) return r;
    // The linear output of the same samples, behind the suppressor's latency.
    std::copy_n(linear_fifo_.begin(), chunk5_, linear_chunk_.begin() + at);
    linear_fifo_.erase(linear_fifo_.begin(), linear_fifo_.begin() + chunk5_);
  }
  return AEC_OK;
}

int EchoCanceller::processCaptureBands(const float* capture, const float* const* upper, int count, float* out,
                                       float* const* upper_out) {
  if (!capture || !out || !upper || !upper_out) return AEC_ERR_NULL;
  if (count < 1 || count > kMaxUpperBands) return AEC_ERR_CHANNELS;
  for (int b = 0; b < count; ++b) {
    if (!upper[b] || !upper_out[b]) return AEC_ERR_NULL;
  }
  if (int r = drainRender(); r != AEC_OK) return r;
  for (int at = 0; at < chunk_; at += chunk5_) {
    const float* in_at[kMaxUpperBands] = {};
    float* out_at[kMaxUpperBands] = {};
    for (int b = 0; b < count; ++b) {
      in_at[b] = upper[b] + at;
      out_at[b] = upper_out[b] + at;
    }
    if (int r = processChunk(capture + at, out + at, in_at, out_at, count); r != AEC_OK) return r;
    std::copy_n(linear_fifo_.begin(), chunk5_, linear_chunk_.begin() + at);
    linear_fifo_.erase(linear_fifo_.begin(), linear_fifo_.begin() + chunk5_);
  }
  return AEC_OK;
}

void EchoCanceller::delayUpperBlock(int band, const float* in, float* out) {
  // The line is as long as the suppressor's latency (which a new
  // configuration may change): zeros enter at its front, or its oldest
  // samples go.
  std::vector<float>& line = upper_line_[band];
  const size_t length = static_cast<size_t>(latency_ - padding_);
  if (line.size() < length) line.insert(line.begin(), length - line.size(), 0.0f);
  if (line.size() > length) line.erase(line.begin(), line.end() - static_cast<long>(length));
  line.insert(line.end(), in, in + block_);
  for (int i = 0; i < block_; ++i) out[i] = upper_gain_ * line[static_cast<size_t>(i)];
  line.erase(line.begin(), line.begin() + block_);
}

int EchoCanceller::processFrames(const int16_t* in, int16_t* out, int frames) {
  if (!in || !out) return AEC_ERR_NULL;
  const int ratio = config_.sample_rate_hz / rate_;
  const int channels = std::max(1, config_.capture_channels);
  if (frames <= 0 || frames % (config_.sample_rate_hz / 100) != 0) return AEC_ERR_ARGUMENT;
  if (!config_.aec_enabled) {
    std::copy_n(in, static_cast<size_t>(frames) * channels, out);
    return AEC_OK;
  }
  if (split_pair_) return processSplitFrames(in, out, frames);
  if (int r = drainRender(); r != AEC_OK) return r;
  std::vector<float> low(static_cast<size_t>(chunk5_)), low_out(static_cast<size_t>(chunk5_));
  std::vector<int16_t> pcm(static_cast<size_t>(chunk5_));
  const int chunk_frames = chunk5_ * ratio;
  for (int at = 0; at < frames; at += chunk_frames) {
    const int16_t* x = in + static_cast<size_t>(at) * channels;
    // Each block sample is the mean of its ratio x channels input samples.
    for (int i = 0; i < chunk5_; ++i) {
      float sum = 0;
      for (int k = 0; k < ratio * channels; ++k) sum += x[i * ratio * channels + k];
      low[static_cast<size_t>(i)] = sum / static_cast<float>(ratio * channels);
    }
    if (int r = processChunk(low.data(), low_out.data()); r != AEC_OK) return r;
    linear_fifo_.erase(linear_fifo_.begin(), linear_fifo_.begin() + chunk5_);
    // Sample and hold: each output sample fills its ratio frames, every channel.
    aec_dsp_float_to_i16(low_out.data(), pcm.data(), chunk5_);
    int16_t* y = out + static_cast<size_t>(at) * channels;
    for (int i = 0; i < chunk5_; ++i) {
      for (int k = 0; k < ratio * channels; ++k) y[i * ratio * channels + k] = pcm[static_cast<size_t>(i)];
    }
  }
  return AEC_OK;
}

int EchoCanceller::processSplitFrames(const int16_t* in, int16_t* out, int frames) {
  if (config_.capture_channels != 1) return AEC_ERR_CHANNELS;
  const size_t half = static_cast<size_t>(chunk_);
  split_low_.resize(half);
  split_high_.resize(half);
  for (auto* v : {&split_in_[0], &split_in_[1], &split_out_[0], &split_out_[1]}) v->resize(half);
  const float* upper_in[1] = {split_in_[1].data()};
  float* upper_out[1] = {split_out_[1].data()};
  for (int at = 0; at < frames; at += 2 * chunk_) {
    aec_qmf32_analyze(&capture_bank_, in + at, split_low_.data(), split_high_.data(), chunk_);
    std::copy(split_low_.begin(), split_low_.end(), split_in_[0].begin());
    std::copy(split_high_.begin(), split_high_.end(), split_in_[1].begin());
    if (int r = processCaptureBands(split_in_[0].data(), upper_in, 1, split_out_[0].data(), upper_out); r != AEC_OK) {
      return r;
    }
    aec_dsp_float_to_i16(split_out_[0].data(), split_low_.data(), chunk_);
    aec_dsp_float_to_i16(split_out_[1].data(), split_high_.data(), chunk_);
    aec_qmf32_synthesize(&capture_bank_, split_low_.data(), split_high_.data(), out + at, chunk_);
  }
  return AEC_OK;
}

int EchoCanceller::feedRenderSplitFrames(int stream, const int16_t* samples, int frames) {
  const int channels = config_.render_channels;
  if (frames % (2 * chunk_) != 0 || channels < 1 || channels > 2) return AEC_ERR_ARGUMENT;
  const bool second = stream == 0 && channels == 2 && config_.stereo_render;
  const size_t half = static_cast<size_t>(chunk_);
  std::vector<int16_t> channel(2 * half), low(half), high(half);
  std::vector<float> band(half);
  for (int at = 0; at < frames; at += 2 * chunk_) {
    // Every channel's bank runs, so that each keeps its own signal's state.
    for (int c = 0; c < channels; ++c) {
      for (size_t i = 0; i < 2 * half; ++i) channel[i] = samples[(static_cast<size_t>(at) + i) * channels + c];
      aec_qmf32_analyze(&render_bank_[stream][c], channel.data(), low.data(), high.data(), chunk_);
      if (c == 1 && !second) continue;
      std::copy(low.begin(), low.end(), band.begin());
      const int line = c == 0 ? stream : 3;
      if (int r = aec_apm_delay_render(&apm_, line, band.data(), chunk_, config_.render_delay, rate_); r != AEC_OK) {
        return r;
      }
      if (int r = aec_apm_push(&apm_, far_.get(), c == 0 ? stream : 5, band.data(), chunk_); r != AEC_OK) return r;
    }
  }
  return AEC_OK;
}

int EchoCanceller::feedRenderFrames(int stream, const int16_t* samples, int frames) {
  if (!samples) return AEC_ERR_NULL;
  if (stream < 0 || stream > 3 || frames <= 0) return AEC_ERR_ARGUMENT;
  if (stream == 3) return aec_apm_push(&apm_, far_.get(), 3, samples, frames);
  if (split_pair_) return feedRenderSplitFrames(stream, samples, frames);
  const int ratio = config_.sample_rate_hz / rate_;
  const int channels = std::max(1, config_.render_channels);
  if (frames % ratio != 0) return AEC_ERR_ARGUMENT;
  const int count = frames / ratio;
  const bool second = stream == 0 && channels == 2 && config_.stereo_render;
  std::vector<float> first(static_cast<size_t>(count)), other(second ? static_cast<size_t>(count) : 0);
  // Each sample is the mean of ratio consecutive samples of its channel.
  for (int i = 0; i < count; ++i) {
    float a = 0, b = 0;
    for (int k = 0; k < ratio; ++k) {
      a += samples[(i * ratio + k) * channels];
      if (second) b += samples[(i * ratio + k) * channels + 1];
    }
    first[static_cast<size_t>(i)] = a / static_cast<float>(ratio);
    if (second) other[static_cast<size_t>(i)] = b / static_cast<float>(ratio);
  }
  if (int r = aec_apm_delay_render(&apm_, stream, first.data(), count, config_.render_delay, rate_); r != AEC_OK) {
    return r;
  }
  if (int r = aec_apm_push(&apm_, far_.get(), stream, first.data(), count); r != AEC_OK) return r;
  if (!second) return AEC_OK;
  if (int r = aec_apm_delay_render(&apm_, 3, other.data(), count, config_.render_delay, rate_); r != AEC_OK) return r;
  return aec_apm_push(&apm_, far_.get(), 5, other.data(), count);
}

void EchoCanceller::moveReadPointers(int64_t delta, bool with_marker) {
  for (int ring = 0; ring <= (with_marker ? 3 : 2); ++ring) aec_far_move(far_.get(), ring, delta);
}

int EchoCanceller::processChunk(const float* capture, float* out, const float* const* upper, float* const* upper_out,
                                int upper_count) {
  aec_far_buffer* far = far_.get();
  // Alignment: the far read pointer follows the delay target, in blocks.
  const int k = samples_per_ms_;
  const int32_t held = aec_far_delay_samples(far);
  const int target_ms = align_delay_ms_ + config_.delay_offset_ms;
  const int wanted = block_ < 1 ? 0 : (held - 2 * k - k * target_ms) / block_;
  // Underrun guard: not enough far blocks for this chunk.
  const int64_t available = aec_far_available_blocks(far, 0);
  if (available < (block_fill_ + chunk5_) / block_) {
    aec_port_fprintf(stderr, "AEC_Buffer, MoveFarReadPtr by -3 block for only (%d) blocks are available in far_buf\n",
                     static_cast<int>(available));
    for (int i = 0; i < kUnderrunMoves; ++i) {
      const bool moved = aec_far_move(far, 0, -1) == AEC_OK;
      for (int ring = 1; ring <= 3; ++ring) aec_far_move(far, ring, -1);
      if (!moved) break;
    }
    aec_far_r288_move(far, -kUnderrunMoves);
  }
  if (wanted != 0) {
    const int step = wanted > 0 ? 1 : -1;
    int done = 0;
    while (done != wanted) {
      if (aec_far_move(far, 0, step) != AEC_OK) break;
      aec_far_move(far, 1, step);
      aec_far_move(far, 2, step);
      if (step < 0) aec_far_move(far, 3, step);
      done += step;
    }
    if (done != 0) {
      aec_far_note_align_move(far, done);
      aec_far_add_delay_samples(far, -done * block_);
      aec_port_fprintf(stderr, "%s=%d %s=%d %s=%d\n", "AEC_Delay, PreDelay", held / k, "CurrDelay", target_ms,
                       "MovedElements", 4 * done);
    }
  }
  // Blocks.
  std::vector<float> block_out(static_cast<size_t>(block_));
  for (int b = 0; b < upper_count; ++b) {
    upper_block_[b].resize(static_cast<size_t>(block_));
    if (upper_last_[b].size() != static_cast<size_t>(chunk5_)) upper_last_[b].assign(static_cast<size_t>(chunk5_), 0.0f);
  }
  for (int i = 0; i < chunk5_; ++i) {
    for (int b = 0; b < upper_count; ++b) upper_block_[b][static_cast<size_t>(block_fill_)] = upper[b][i];
    block_in_[static_cast<size_t>(block_fill_++)] = capture[i];
    if (block_fill_ < block_) continue;
    block_fill_ = 0;
    if (int r = processBlock(block_in_.data(), block_out.data()); r != AEC_OK) return r;
    out_fifo_.insert(out_fifo_.end(), block_out.begin(), block_out.end());
    // The bands above take the gain this block left for them.
    for (int b = 0; b < upper_count; ++b) {
      delayUpperBlock(b, upper_block_[b].data(), block_out.data());
      upper_fifo_[b].insert(upper_fifo_[b].end(), block_out.begin(), block_out.end());
    }
  }
  // Output: at the start the FIFO is short; the front is padded with the
  // end of the previous chunk.
  const int missing = chunk5_ - static_cast<int>(out_fifo_.size());
  if (missing > 0) {
    out_fifo_.insert(out_fifo_.begin(), last_chunk_.end() - missing, last_chunk_.end());
    // Padding only happens before any output: the linear FIFO holds zeros
    // up to its blocks, so it pads at its front alike.
    linear_fifo_.insert(linear_fifo_.begin(), static_cast<size_t>(missing), 0.0f);
  }
  std::copy_n(out_fifo_.begin(), chunk5_, out);
  std::copy_n(out_fifo_.begin(), chunk5_, last_chunk_.begin());
  out_fifo_.erase(out_fifo_.begin(), out_fifo_.begin() + chunk5_);
  for (int b = 0; b < upper_count; ++b) {
    // Each band pads and leaves as the lower band does.
    std::vector<float>& fifo = upper_fifo_[b];
    const int short_by = chunk5_ - static_cast<int>(fifo.size());
    if (short_by > 0) fifo.insert(fifo.begin(), upper_last_[b].end() - short_by, upper_last_[b].end());
    std::copy_n(fifo.begin(), chunk5_, upper_out[b]);
    std::copy_n(fifo.begin(), chunk5_, upper_last_[b].begin());
    fifo.erase(fifo.begin(), fifo.begin() + chunk5_);
  }
  if (first_chunk_) {
    if (delay_known_ && delay_ms_ < kNonCausalMs) {
      noncausal_ = true;
      aec_apm_clear_queues(&apm_);
    }
    first_chunk_ = false;
  }
  return AEC_OK;
}

int EchoCanceller::processBlock(const float* capture, float* out) {
  const auto start = std::chrono::steady_clock::now();
  aec_far_buffer* far = far_.get();
  const int n = block_;
  const int64_t far_position = aec_far_time_cursor(far);
  // Far and capture in arrival order for the delay finder.
  int64_t pair_index[kMaxPairs];
  std::vector<float> pair_blocks(static_cast<size_t>(kMaxPairs * aec_far_buffer::kMaxBlock));
  const int pairs = aec_far_pair(far, capture, n, pair_index, pair_blocks.data(), kMaxPairs);
  if (aec_far_available_blocks(far, 0) == 0) {
    moveReadPointers(-kEmptyRingMove, true);
    aec_far_r288_move(far, -kEmptyRingMove);
    aec_port_fprintf(stderr, "%s=-2\n", "MovedElements");
  }
  float re[aec_far_buffer::kMaxBlock + 1], im[aec_far_buffer::kMaxBlock + 1];
  std::vector<float> far_block(static_cast<size_t>(n), 0.0f), aligned(static_cast<size_t>(n), 0.0f);
  const int64_t read = far->rings[0].read;
  const bool got_far = aec_far_read_main(far, re, im, n + 1) == AEC_OK;
  float far_energy = 0;
  if (got_far) {
    if (config_.stereo_render && config_.render_channels == 2 && config_.filter_mode == 0) {
      // The second render channel's block of the same position; silence
      // when that channel has not been fed.
      float second_re[aec_far_buffer::kMaxBlock + 1] = {}, second_im[aec_far_buffer::kMaxBlock + 1] = {};
      if (aec_far_read_stereo(far, second_re, second_im, n + 1) != AEC_OK) {
        std::fill_n(second_re, n + 1, 0.0f);
        std::fill_n(second_im, n + 1, 0.0f);
      }
      if (int r = filter_->setSecondReference(second_re, second_im, n + 1); r != AEC_OK) return r;
    }
    float extra[aec_far_buffer::kMaxBlock + 1];
    aec_far_pop(far, 1, extra, n + 1);
    aec_far_pop(far, 2, extra, n + 1);
    if (config_.delay_method == 1) {
      aec_far_read_headset_time(far, far_block.data());
    } else {
      aec_far_time_at(far, far_position, far_block.data());
    }
    // The block whose spectrum was read: the far end aligned to the echo.
    aec_far_time_at(far, read, aligned.data());
    far_energy = far->last_energy;
  }
  // Far level.
  int partitions = config_.filter_length > 0 ? config_.filter_length / kBlockMs : 12;
  partitions = std::clamp(partitions, 12, config_.filter_mode == 0 ? 32 : 256);
  far_energy_ = kFarEnergyKeep * far_energy_ + kFarEnergyTake * static_cast<float>(partitions * n) * far_energy;
  far_level_ = 5.0f * std::log10(far_energy_ / static_cast<float>(n) + 1.0f);
  far_level_slow_ = far_level_ > far_level_slow_ ? 0.5f * far_level_slow_ + 0.5f * far_level_
                                                 : 0.99f * far_level_slow_ + 0.01f * far_level_;
  // Delay finding on the pairs, at 16 kHz.
  if (delay_estimator_) {
    float far16[aec_far_buffer::kMaxBlock], near16[aec_far_buffer::kMaxBlock];
    std::vector<float> pair_far(static_cast<size_t>(n));
    for (int p = 0; p < pairs; ++p) {
      aec_far_time_at(far, pair_index[p], pair_far.data());
      const float* near = pair_blocks.data() + static_cast<size_t>(p) * aec_far_buffer::kMaxBlock;
      int far_count = n, near_count = n;
      const float* f = pair_far.data();
      if (rate_ != kReferenceRate) {
        if (int r = aec_resampler_process(delay_far_rs_.get(), pair_far.data(), n, far16, aec_far_buffer::kMaxBlock, &far_count); r) return r;
        if (int r = aec_resampler_process(delay_near_rs_.get(), near, n, near16, aec_far_buffer::kMaxBlock, &near_count); r) return r;
        f = far16;
        near = near16;
      }
      const int count = std::min(far_count, near_count);
      if (count <= 0) continue;
      const int changes = delay_estimator_->changes();
      delay_estimator_->process(f, near, count);
      if (delay_estimator_->changes() != changes && delay_estimator_->delay()) {
        // The finder gives the far read position (the delay less the
        // filter's pre-delay) beside the echo delay itself.
        const int echo_ms = *delay_estimator_->delay() * 1000 / kReferenceRate;
        acceptDelay(echo_ms, echo_ms - delay_estimator_->delayMs());
        // The far end the filter learnt has moved away from under it.
        filter_->reset();
      }
    }
  }
  // Dc filter of the capture.
  std::vector<float> x(static_cast<size_t>(n)), e(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float in = capture[i];
    const float v = in + dc_s1_;
    x[static_cast<size_t>(i)] = kDcGain * v;
    dc_s1_ = 2.0f * (kDcGain * v - in) + dc_s2_;
    dc_s2_ = in - kDcPole2 * v;
  }
  filter_->updateNearPower(x.data(), n);
  // Linear filter: the block filter on the aligned far end; the subband
  // filter on the far block of this position (it holds the path itself).
  const float* filter_far = config_.filter_mode == 1 ? far_block.data() : aligned.data();
  filter_->process(filter_far, x.data(), e.data());
  if (delay_estimator_) {
    float error_energy = 0, capture_energy = 0;
    for (int i = 0; i < n; ++i) {
      error_energy += e[static_cast<size_t>(i)] * e[static_cast<size_t>(i)];
      capture_energy += x[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
    }
    delay_estimator_->setFilterGood(capture_energy > 0 && error_energy < kFilterGoodRatio * capture_energy);
  }
  // Capture reference at 16 kHz.
  if (reference_enabled_) {
    if (reference_fill_ + n > kReferenceCapacity) return AEC_ERR_STATE;
    int made_out = n, made_capture = n;
    if (rate_ == kReferenceRate) {
      std::copy(e.begin(), e.end(), reference_out_.begin() + reference_fill_);
      std::copy(x.begin(), x.end(), reference_capture_.begin() + reference_fill_);
    } else {
      float out16[kReferenceCapacity], capture16[kReferenceCapacity];
      if (int r = aec_resampler_process_frame(ref_out_rs_.get(), e.data(), n, out16, &made_out); r) return r;
      if (int r = aec_resampler_process_frame(ref_capture_rs_.get(), x.data(), n, capture16, &made_capture); r) return r;
      if (made_out != made_capture || reference_fill_ + made_out > kReferenceCapacity) return AEC_ERR_STATE;
      std::copy_n(out16, made_out, reference_out_.begin() + reference_fill_);
      std::copy_n(capture16, made_capture, reference_capture_.begin() + reference_fill_);
    }
    reference_fill_ += made_out;
  }
  linear_fifo_.insert(linear_fifo_.end(), e.begin(), e.end());
  // The suppressor and the neural stage want the far end where the echo is.
  const float* far_for_echo = aligned.data();
  std::vector<float> shifted;
  if (peak_delay_) {
    if (peak_delay_->update(subband_->peakTap(), filter_->erleDb(), 0)) {
      acceptDelay(peak_delay_->delayMs(), 0);
      delay_hold_ = peak_delay_->holdBlocks();
    }
    shifted.resize(static_cast<size_t>(n));
    aec_far_time_at(far, far_position - delay_ms_ / kBlockMs, shifted.data());
    far_for_echo = shifted.data();
  }
  if (config_.linear_output_only) {
    std::copy(e.begin(), e.end(), out);
  } else {
    updateStartupWindow();
    const bool confirmed = delayConfirmed();
    if (filter_->resets() != filter_resets_seen_) {
      filter_resets_seen_ = filter_->resets();
      converged_ = false;
    }
    if (filter_->adapted() && filter_->erleDb() > kTrustedErleDb) converged_ = true;
    const bool trusted = converged_ && delay_hold_ == 0;
    if (delay_hold_ > 0) --delay_hold_;
    // The suppressor's far end from the far-end buffer: the spectrum at the
    // filter's peak partition (block and subband front ends), or the time
    // block for the STFT front end (at 16 kHz two behind the read position,
    // the suppressor delaying it by the peak partition; elsewhere the
    // block the peak partition points at).
    const int peak = filter_->peakPartition();
    float far_re[ResidualEchoSuppressor::kMaxBins] = {}, far_im[ResidualEchoSuppressor::kMaxBins] = {};
    std::vector<float> suppressor_far;
    if (suppressor_->frontEnd() == SuppressorFrontEnd::kStft) {
      suppressor_far.resize(static_cast<size_t>(n));
      if (rate_ == kReferenceRate) {
        aec_far_read_sxx_time(far, suppressor_far.data());
      } else {
        aec_far_read_ai_time(far, peak, suppressor_far.data());
      }
    } else {
      aec_far_nlp_spectrum(far, peak, config_.filter_length / kBlockMs, far_re, far_im);
    }
    SuppressorFrame frame{x.data(), e.data(), suppressor_far.empty() ? nullptr : suppressor_far.data(),
                          filter_->leak(), trusted, startup_window_, peak};
    frame.far_re = far_re;
    frame.far_im = far_im;
    frame.far_level_slow = far_level_slow_;
    frame.delay_confirmed = confirmed;
    frame.hold_counter = &startup_hold_;
    frame.near_power = filter_->nearPower();
    if (int r = suppressor_->process(frame, out); r != AEC_OK) return r;
    // A mute inside the window starts its count of delay_hold ms.
    if (suppressor_->startupMuted() && startup_blocks_ < 0) startup_blocks_ = 0;
    upper_gain_ = suppressor_->upperGain();
    far_active_ = suppressor_->farActive();
    if (neural_) {
      if (config_.ai_nlp_reset_period > 4 && (blocks_ + 1) % (config_.ai_nlp_reset_period / kBlockMs) == 0) {
        neural_->reset(0);
      }
      // The network sees the filter output as the 16-bit samples it was trained on.
      std::vector<int16_t> pcm(static_cast<size_t>(n));
      aec_dsp_float_to_i16(e.data(), pcm.data(), n);
      for (int i = 0; i < n; ++i) e[static_cast<size_t>(i)] = pcm[static_cast<size_t>(i)];
      const NeuralStageHooks hooks{suppressor_->gains().data(), neuralOnsetMute(confirmed)};
      // A declined block keeps the classic output.
      if (neural_->processBlock(e.data(), capture, far_for_echo, hooks, neural_out_.data()) == 0) {
        std::copy(neural_out_.begin(), neural_out_.end(), out);
        upper_gain_ = neural_->highbandGain();
      }
    }
  }
  ++blocks_;
  const int32_t sources[aec_apm_state::kEvents] = {filter_->saturated() ? 1 : 0, noncausal_ ? 1 : 0, 0, 0, 0};
  aec_apm_report(&apm_, sources);
  block_time_us_ = static_cast<int>(std::min<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count(),
      0x7fffffff));
  return AEC_OK;
}

int EchoCanceller::enableCaptureReference() {
  reference_enabled_ = true;
  reference_fill_ = rate_ == kReferenceRate ? 32 : 160;
  reference_out_.assign(kReferenceCapacity, 0.0f);
  reference_capture_.assign(kReferenceCapacity, 0.0f);
  return AEC_OK;
}

int EchoCanceller::takeCaptureReference(float* output, float* capture, int count) {
  if (!output || !capture) return AEC_ERR_NULL;
  if (!reference_enabled_) return AEC_ERR_STATE;
  if (count <= 0 || count > reference_fill_) return AEC_ERR_ARGUMENT;
  std::copy_n(reference_out_.begin(), count, output);
  std::copy_n(reference_capture_.begin(), count, capture);
  std::copy(reference_out_.begin() + count, reference_out_.begin() + reference_fill_, reference_out_.begin());
  std::copy(reference_capture_.begin() + count, reference_capture_.begin() + reference_fill_, reference_capture_.begin());
  reference_fill_ -= count;
  return AEC_OK;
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
  suppressor_->setNoiseEstimate(bands);
}

void EchoCanceller::stats(aec_echo_stats* out) const {
  *out = aec_echo_stats{};
  out->delay_ms = delay_ms_;
  out->delay_found = delay_known_ ? 1 : 0;
  out->erle_db = filter_->erleDb();
  out->saturation_event = apm_.events[0];
  out->noncausal_event = apm_.events[1];
  out->ai_inactive = neural_ && !neural_->inactive() ? 0 : 1;
  out->block_time_us = block_time_us_;
}

}  // namespace orvan::dorevi
