#include "dorevi/uplink_leaf.h"

#include <algorithm>
#include <cmath>

#include "dorevi/fft.h"
#include "dorevi/model_blob.h"

namespace orvan::dorevi {
namespace {

constexpr int kMaxStream = 3;
// Every stage after the bank works on 10 ms chunks at 16 kHz; so does the
// echo canceller's capture reference at any processing rate.
constexpr int kBandRate = 16000;
constexpr int kReferenceChunk = 160;

int16_t ToPcm(float v) {
  int16_t out;
  aec_dsp_float_to_i16(&v, &out, 1);
  return out;
}

// A band carried in float takes 16-bit sample values (ties to even, limited).
void RoundToPcm(float* x, int n) {
  for (int i = 0; i < n; ++i) x[i] = ToPcm(x[i]);
}

// The gain control's view of a lowest band: 160 samples at 16 kHz (a band
// at a higher processing rate is averaged down).
void ToAgcBand(const float* x, int n, int16_t* out) {
  const int group = n / agc::kChunkSamples;
  for (int i = 0; i < agc::kChunkSamples; ++i) {
    float sum = 0;
    for (int j = 0; j < group; ++j) sum += x[i * group + j];
    out[i] = ToPcm(sum / static_cast<float>(group));
  }
}

void ScaleByVirtualGains(const uint16_t* gains, float* x, int n) {
  const int group = n / agc::kChunkSamples;
  for (int i = 0; i < n; ++i) {
    const float g = static_cast<float>(gains[i / group]) / 1024.0f;
    x[i] = std::clamp(std::floor(x[i] * g), -32768.0f, 32767.0f);
  }
}

// The gain control's eleven gains (Q16, at the ms boundaries) over a chunk
// of n samples, moving linearly within each ms.
void ApplyAgcGains(const int32_t* gains, float* x, int n) {
  const int sub = n / agc::kSubframes;
  for (int k = 0; k < agc::kSubframes; ++k) {
    const float from = static_cast<float>(gains[k]) / 65536.0f;
    const float step = (static_cast<float>(gains[k + 1]) / 65536.0f - from) / static_cast<float>(sub);
    for (int i = 0; i < sub; ++i) {
      float& v = x[k * sub + i];
      v = std::clamp(v * (from + step * static_cast<float>(i)), -32768.0f, 32767.0f);
    }
  }
}

}  // namespace

UplinkLeaf::UplinkLeaf(const aec_uplink_config& config, int* result)
    : config_(config),
      rate_(config.sample_rate_hz),
      processing_(config.processing_rate_hz),
      bands_(std::max(1, config.sample_rate_hz / kBandRate)),
      chunk_(config.sample_rate_hz / 100),
      band_chunk_(kReferenceChunk),
      banded_(config.sample_rate_hz == 32000 || config.sample_rate_hz == 48000),
      full_band_echo_(config.processing_rate_hz != kBandRate) {
  *result = EchoCanceller::Validate(config);
  if (*result != AEC_OK) return;
  // 48 kHz to 24 kHz is a factor of two; all accepted pairs divide exactly.
  if (rate_ % processing_ != 0) {
    *result = AEC_ERR_SAMPLE_RATE;
    return;
  }
  if (config.aec_enabled) {
    aec_ = std::make_unique<EchoCanceller>(config, processing_,
                                           config.nlp_mode != 0 ? InstalledResidualNetwork() : nullptr);
    if (!aec_->ok()) {
      *result = AEC_ERR_ARGUMENT;
      return;
    }
    if (processing_ == kBandRate) aux_noise_ = std::make_unique<AuxNoiseStatistics>();
    // The canceller's 16 kHz references (its linear output and the filtered
    // microphone), taken every chunk.
    *result = aec_->enableCaptureReference();
    if (*result != AEC_OK) return;
    reference_output_.resize(kReferenceChunk);
    reference_capture_.resize(kReferenceChunk);
  }
  if (config.ans_enabled) {
    ns_ = std::make_unique<NoiseSuppressor>(band_chunk_);
    if (!ns_->ok()) {
      *result = AEC_ERR_ARGUMENT;
      return;
    }
  }
  // The talker's voice probability, which steers the noise estimates.
  vad_ = VoiceActivityDetector::Create();
  if (!vad_) {
    *result = AEC_ERR_ARGUMENT;
    return;
  }
  vad_chunk_.resize(static_cast<size_t>(band_chunk_));
  if (config.agc_enabled) {
    *result = GainControl::Create(rate_, &agc_);
    if (*result != AEC_OK) return;
  }
  float_bands_ = rate_ == 48000 && !config.aec_enabled && !config.hpf_enabled && !config.agc_enabled;
  for (int b = 0; b < BandBank::kMaxBands; ++b) {
    band_in_[b].assign(static_cast<size_t>(band_chunk_), 0.0f);
    band_out_[b].assign(static_cast<size_t>(band_chunk_), 0.0f);
    kept_[b].assign(static_cast<size_t>(band_chunk_), 0.0f);
  }
  if (banded_) {
    bank_ = std::make_unique<BandBank>(bands_);
    if (full_band_echo_) resplit_ = std::make_unique<BandBank>(bands_);
    render_bank_ = std::make_unique<BandBank>(bands_);
    render_bank_right_ = std::make_unique<BandBank>(bands_);
    for (int b = 0; b < BandBank::kMaxBands; ++b) {
      band_neural_[b].assign(static_cast<size_t>(band_chunk_), 0.0f);
      render_bands_[b].assign(static_cast<size_t>(band_chunk_), 0.0f);
    }
  }
  work_.resize(static_cast<size_t>(chunk_));
  for (auto& v : pair_in_) v.resize(static_cast<size_t>(chunk_));
  for (auto& v : pair_out_) v.resize(static_cast<size_t>(chunk_));
  full_.resize(static_cast<size_t>(chunk_));
  echo_in_.resize(static_cast<size_t>(chunk_));
  echo_out_.resize(static_cast<size_t>(chunk_));
  render_full_.resize(static_cast<size_t>(chunk_));
  render_low_.resize(static_cast<size_t>(band_chunk_));
  render_right_full_.resize(static_cast<size_t>(chunk_));
  render_right_low_.resize(static_cast<size_t>(band_chunk_));
  // Without installed weights the neural residual stage cannot run: the
  // classic suppressor works alone.
  *result = config.nlp_mode == 0 ? AEC_OK
            : aec_               ? aec_->neuralStatus()
                                 : AEC_WARN_AI_NLP_UNAVAILABLE;
}

int UplinkLeaf::processRender(int stream, const int16_t* samples, size_t frames) {
  if (!samples) return AEC_ERR_NULL;
  if (stream < 0 || stream > kMaxStream || frames == 0 || frames % static_cast<size_t>(chunk_) != 0) {
    return AEC_ERR_ARGUMENT;
  }
  const int channels = std::max(1, config_.render_channels);
  // A stereo reference keeps its channels apart: the left one is the far end
  // (and the AGC's), the right one the echo filter's second reference.
  const bool stereo = channels == 2 && config_.stereo_render == 1;
  const auto lowest_band = [&](BandBank* bank, const float* full, float* low) {
    if (!bank) {
      std::copy_n(full, chunk_, low);
      return;
    }
    float* bands[BandBank::kMaxBands] = {low, render_bands_[1].data(), render_bands_[2].data()};
    bank->analyze(full, chunk_, bands);
  };
  for (size_t at = 0; at < frames; at += static_cast<size_t>(chunk_)) {
    const int16_t* chunk = samples + at * static_cast<size_t>(channels);
    if (full_band_echo_ && aec_ && capture_started_) {
      // The canceller takes the far end at the sample rate, as the capture.
      const int r = aec_->feedRenderFrames(stream, chunk, chunk_);
      if (r != AEC_OK || stream == 3) return r;
    } else if (full_band_echo_ && stream == 3) {
      return AEC_OK;
    }
    for (int i = 0; i < chunk_; ++i) {
      if (stereo) {
        render_full_[static_cast<size_t>(i)] = chunk[2 * i];
        render_right_full_[static_cast<size_t>(i)] = chunk[2 * i + 1];
        continue;
      }
      float sum = 0;
      for (int c = 0; c < channels; ++c) sum += chunk[i * channels + c];
      render_full_[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
    }
    if (render_bank_ && render_chunks_++ == 1) {
      // The first chunk only primes the banks: the split proper starts from
      // silence with the second.
      render_bank_->reset();
      render_bank_right_->reset();
    }
    lowest_band(render_bank_.get(), render_full_.data(), render_low_.data());
    if (stereo) lowest_band(render_bank_right_.get(), render_right_full_.data(), render_right_low_.data());
    // Render before the first capture is dropped: it has no capture to pair with.
    // Stream 0 is the far end; 1 and 2 are extra references, 3 is kept unread.
    if (aec_ && capture_started_ && !full_band_echo_) {
      if (stream == 0 && stereo) {
        aec_->feedRenderStereo(render_low_.data(), render_right_low_.data());
      } else if (stream == 0) {
        aec_->feedRender(render_low_.data());
      } else if (int r = aec_->feedRenderStream(stream, render_low_.data(), band_chunk_); r != AEC_OK) {
        return r;
      }
    }
    if (agc_ && config_.agc_far_end && stream == 0) {
      ToAgcBand(render_low_.data(), band_chunk_, agc_band_);
      if (int r = agc_->processRender(agc_band_, agc::kChunkSamples); r != AEC_OK) return r;
    }
  }
  return AEC_OK;
}

int UplinkLeaf::processCapture(const int16_t* in, int16_t* out, size_t frames) {
  if (!in || !out) return AEC_ERR_NULL;
  if (frames == 0 || frames % static_cast<size_t>(chunk_) != 0) return AEC_ERR_ARGUMENT;
  capture_started_ = true;
  UplinkLeaf* const self = this;
  for (size_t at = 0; at < frames; at += static_cast<size_t>(chunk_)) {
    const int16_t* chunk_in = in + at;
    int16_t* chunk_out = out + at;
    if (int r = CaptureChunk(&self, 1, &chunk_in, &chunk_out); r != AEC_OK) return r;
  }
  return AEC_OK;
}

int UplinkLeaf::ProcessCapturePair(UplinkLeaf& left, UplinkLeaf& right, const int16_t* in, int16_t* out,
                                   size_t frames) {
  if (!in || !out) return AEC_ERR_NULL;
  const size_t chunk = static_cast<size_t>(left.chunk_);
  if (frames == 0 || frames % chunk != 0 || right.chunk_ != left.chunk_) return AEC_ERR_ARGUMENT;
  left.capture_started_ = true;
  right.capture_started_ = true;
  UplinkLeaf* const leaves[2] = {&left, &right};
  const int16_t* const ins[2] = {left.pair_in_[0].data(), left.pair_in_[1].data()};
  int16_t* const outs[2] = {left.pair_out_[0].data(), left.pair_out_[1].data()};
  for (size_t at = 0; at < frames; at += chunk) {
    for (size_t i = 0; i < chunk; ++i) {
      left.pair_in_[0][i] = in[2 * (at + i)];
      left.pair_in_[1][i] = in[2 * (at + i) + 1];
    }
    if (int r = CaptureChunk(leaves, 2, ins, outs); r != AEC_OK) return r;
    for (size_t i = 0; i < chunk; ++i) {
      out[2 * (at + i)] = left.pair_out_[0][i];
      out[2 * (at + i) + 1] = left.pair_out_[1][i];
    }
  }
  return AEC_OK;
}

bool UplinkLeaf::passesThrough() const {
  return banded_ && !config_.aec_enabled && !ns_ && !agc_ && !config_.hpf_enabled && config_.gate_threshold <= 0;
}

int UplinkLeaf::CaptureChunk(UplinkLeaf* const* leaves, int count, const int16_t* const* in, int16_t* const* out) {
  UplinkLeaf& first = *leaves[0];
  if (first.passesThrough()) {
    for (int c = 0; c < count; ++c) {
      UplinkLeaf& leaf = *leaves[c];
      std::copy_n(in[c], leaf.chunk_, out[c]);
      if (first.config_.preamp_enabled) {
        uplink_preamp(&leaf.preamp_, leaf.config_.preamp_gain, out[c], static_cast<size_t>(leaf.chunk_));
      }
    }
    return AEC_OK;
  }
  // What the first leaf's statistics learnt from the chunks before this
  // one, for every canceller of the group.
  if (first.aux_noise_) {
    float noise[AuxNoiseStatistics::kHandOverBins];
    if (first.noise_override_) {
      std::copy(std::begin(first.override_noise_), std::end(first.override_noise_), noise);
    } else {
      first.aux_noise_->noise(noise);
    }
    for (int c = 0; c < count; ++c) {
      if (leaves[c]->aec_) leaves[c]->aec_->setCaptureNoiseEstimate(noise);
    }
  }
  const float side = first.voice_override_ ? first.override_side_ : first.voiceProbability();
  for (int c = 0; c < count; ++c) {
    if (int r = leaves[c]->captureFront(in[c], side, count == 1); r != AEC_OK) return r;
  }
  // A far end the estimates must not learn from: a far level above 45 (a
  // far end from about -30 dBFS) in any canceller of the group.
  bool far_active = false;
  for (int c = 0; c < count; ++c) {
    far_active = far_active || (leaves[c]->aec_ && leaves[c]->aec_->farLevelOver45());
  }
  if (first.aux_noise_) first.learnNoise(far_active);
  for (int c = 0; c < count; ++c) {
    if (leaves[c]->config_.hpf_enabled) leaves[c]->highPassLowestBand();
  }
  for (int c = 0; c < count; ++c) {
    if (leaves[c]->ns_) leaves[c]->ns_->setMeta(far_active, 0.0f, first.speech_level_);
  }
  for (int c = 0; c < count; ++c) {
    if (int r = leaves[c]->captureBack(first, c == 0, out[c]); r != AEC_OK) return r;
  }
  return AEC_OK;
}

int UplinkLeaf::captureFront(const int16_t* in, float side_info, bool raw_reference) {
  const int count = bands_;
  std::copy_n(in, chunk_, work_.data());
  if (config_.preamp_enabled) uplink_preamp(&preamp_, config_.preamp_gain, work_.data(), static_cast<size_t>(chunk_));
  for (int i = 0; i < chunk_; ++i) full_[static_cast<size_t>(i)] = work_[static_cast<size_t>(i)];
  for (int b = 0; b < count; ++b) {
    cur_[b] = band_in_[b].data();
    spare_[b] = band_out_[b].data();
  }
  const auto swap_bands = [&] {
    for (int b = 0; b < count; ++b) std::swap(cur_[b], spare_[b]);
  };
  if (banded_) {
    bank_->analyze(full_.data(), chunk_, cur_);
    for (int b = 0; b < count; ++b) {
      if (float_bands_) std::copy_n(cur_[b], band_chunk_, kept_[b].data());
      RoundToPcm(cur_[b], band_chunk_);
    }
  } else {
    std::copy_n(full_.data(), chunk_, cur_[0]);
  }
  if (ns_ && !aec_) {
    // Without a canceller the suppressor learns from the band as split (a
    // lone 16 kHz leaf: from the chunk as the caller gave it).
    if (!banded_ && raw_reference) {
      unfiltered_.assign(in, in + chunk_);
    } else {
      const float* from = float_bands_ ? kept_[0].data() : cur_[0];
      unfiltered_.assign(from, from + band_chunk_);
    }
  }
  if (aec_) aec_->setVoiceProbability(side_info);
  if (agc_) {
    if (int r = analyzeGain(); r != AEC_OK) return r;
  }
  if (!aec_) return AEC_OK;
  if (full_band_echo_) {
    aec_dsp_float_to_i16(full_.data(), echo_in_.data(), chunk_);
    if (int r = aec_->processFrames(echo_in_.data(), echo_out_.data(), chunk_); r != AEC_OK) return r;
    for (int i = 0; i < chunk_; ++i) full_[static_cast<size_t>(i)] = echo_out_[static_cast<size_t>(i)];
    resplit_->analyze(full_.data(), chunk_, spare_);
  } else if (banded_) {
    if (int r = aec_->processCaptureBands(cur_[0], cur_ + 1, count - 1, spare_[0], spare_ + 1); r != AEC_OK) return r;
  } else if (int r = aec_->processCapture(cur_[0], spare_[0]); r != AEC_OK) {
    return r;
  }
  for (int b = 0; b < count; ++b) RoundToPcm(spare_[b], band_chunk_);
  swap_bands();
  return aec_->takeCaptureReference(reference_output_.data(), reference_capture_.data(), kReferenceChunk);
}

void UplinkLeaf::learnNoise(bool far_active) {
  // An array child's statistics learn from silence.
  static const float kSilence[kReferenceChunk] = {};
  const float* input = array_child_ ? kSilence : reference_output_.data();
  if (defer_noise_) {
    pending_noise_.assign(input, input + AuxNoiseStatistics::kChunk);
    pending_level_ = speech_level_;
    noise_pending_ = true;
  } else {
    aux_noise_->process(input, far_active, speech_level_);
  }
}

void UplinkLeaf::highPassLowestBand() {
  aec_dsp_float_to_i16(cur_[0], band16_[0], kConditioningChunk);
  uplink_hpf(&hpf_, band16_[0]);
  for (int i = 0; i < kConditioningChunk; ++i) cur_[0][i] = band16_[0][i];
}

// The two views the suppressor learns the noise from: the canceller's
// linear output (a 16 kHz reference of the lowest band itself) and the
// capture its filter saw; without a canceller the band as it came, before
// the high-pass. A follower leaf learns from its leader's.
std::pair<const float*, const float*> UplinkLeaf::noiseViews() {
  const float* analysis = aec_ ? reference_output_.data() : unfiltered_.data();
  reference_.assign(analysis, analysis + band_chunk_);
  if (reference_from_ && reference_from_->reference_.size() == reference_.size()) {
    analysis = reference_from_->reference_.data();
  }
  const float* analysis2 = analysis == reference_output_.data() ? reference_capture_.data() : analysis;
  return {analysis, analysis2};
}

int UplinkLeaf::captureBack(UplinkLeaf& first, bool lead, int16_t* out) {
  const int count = bands_;
  const auto swap_bands = [&] {
    for (int b = 0; b < count; ++b) std::swap(cur_[b], spare_[b]);
  };
  if (ns_ && !ns_bypass_) {
    const auto [analysis, analysis2] = noiseViews();
    const float* in_bands[BandBank::kMaxBands] = {};
    for (int b = 0; b < count; ++b) in_bands[b] = float_bands_ ? kept_[b].data() : cur_[b];
    ns_->processBands(analysis, analysis2, in_bands, spare_, count);
    if (neural_ns_ && ns_->mode() >= 1 && neural_ns_->upperBands() == count - 1) {
      // The classic path keeps learning; the network's bands stand when it
      // ran, and a failed run keeps the classic chunk.
      float* neural[BandBank::kMaxBands] = {};
      for (int b = 0; b < count; ++b) neural[b] = band_neural_[b].data();
      int ran = -1;
      if (!banded_) {
        neural_out_.resize(static_cast<size_t>(band_chunk_));
        neural[0] = neural_out_.data();
        ran = leader_ && leader_->neural_ns_
                  ? neural_ns_->follow(*leader_->neural_ns_, cur_[0], neural[0])
                  : neural_ns_->process(cur_[0], neural[0], ns_->mode(), analysis, analysis);
      } else {
        ran = leader_ && leader_->neural_ns_
                  ? neural_ns_->followBands(*leader_->neural_ns_, cur_[0], neural[0], cur_ + 1, neural + 1)
                  : neural_ns_->processBands(cur_[0], neural[0], ns_->mode(), analysis, analysis, cur_ + 1,
                                             neural + 1);
      }
      if (ran == 0) {
        for (int b = 0; b < count; ++b) std::copy_n(neural[b], band_chunk_, spare_[b]);
      }
    }
    // The merge takes the float output only where nothing after the
    // suppressor needs 16-bit bands.
    if (!(float_bands_ && config_.gate_threshold <= 0 && !agc_)) {
      for (int b = 0; b < count; ++b) RoundToPcm(spare_[b], band_chunk_);
    }
    swap_bands();
  }
  if (config_.gate_threshold > 0) {
    int16_t* gated[BandBank::kMaxBands] = {};
    for (int b = 0; b < count; ++b) {
      aec_dsp_float_to_i16(cur_[b], band16_[b], kConditioningChunk);
      gated[b] = band16_[b];
    }
    uplink_gate_bands(&first.gate_, gated, count, config_.gate_threshold);
    for (int b = 0; b < count; ++b) {
      for (int i = 0; i < kConditioningChunk; ++i) cur_[b][i] = band16_[b][i];
    }
  }
  if (lead) {
    for (int i = 0; i < band_chunk_; ++i) vad_chunk_[static_cast<size_t>(i)] = ToPcm(cur_[0][i]);
    if (!vad_->processChunk(vad_chunk_.data(), vad_chunk_.size(), kBandRate)) return AEC_ERR_STATE;
    refUpdate();
  }
  if (agc_) {
    // The gains come from the lowest band and scale every band.
    ToAgcBand(cur_[0], band_chunk_, agc_band_);
    if (int r = agc_->processCapture(agc_band_, agc_band_, agc::kChunkSamples); r != AEC_OK) return r;
    for (int b = 0; b < count; ++b) {
      ApplyAgcGains(agc_->lastGains(), cur_[b], band_chunk_);
      RoundToPcm(cur_[b], band_chunk_);
    }
  }
  if (banded_) {
    // The merge mirrors the split the bands last went through.
    (full_band_echo_ ? resplit_ : bank_)->synthesize(cur_, chunk_, full_.data());
    for (int i = 0; i < chunk_; ++i) out[i] = ToPcm(full_[static_cast<size_t>(i)]);
  } else {
    for (int i = 0; i < chunk_; ++i) out[i] = ToPcm(cur_[0][i]);
  }
  return AEC_OK;
}

void UplinkLeaf::refUpdate() {
  // Smoothed, but at once near 1 when the talker starts.
  const float p = voice_override_ ? override_level_ : vad_ ? vad_->probability() : 1.0f;
  speech_level_ = p > 0.9f ? 0.99f : 0.99f * speech_level_ + 0.009999990463256836f * p;
}

int UplinkLeaf::analyzeGain() {
  ToAgcBand(cur_[0], band_chunk_, agc_band_);
  if (int r = agc_->analyzeCapture(agc_band_, agc::kChunkSamples); r != AEC_OK) return r;
  // The virtual microphone's gain per sample scales every band alike (and
  // the full band a full-band canceller takes).
  if (agc_->mode() == 2) {
    for (int b = 0; b < bands_; ++b) ScaleByVirtualGains(agc_->virtualGains(), cur_[b], band_chunk_);
    if (full_band_echo_) ScaleByVirtualGains(agc_->virtualGains(), full_.data(), chunk_);
  }
  return AEC_OK;
}

void UplinkLeaf::overrideVoice(float side, float level) {
  voice_override_ = true;
  override_side_ = side;
  override_level_ = level;
}

void UplinkLeaf::overrideNoiseEstimate(const float* estimate) {
  noise_override_ = true;
  std::copy(estimate, estimate + AuxNoiseStatistics::kHandOverBins, override_noise_);
}

void UplinkLeaf::feedDeferredNoise(bool far_active) {
  if (!noise_pending_ || !aux_noise_) return;
  aux_noise_->process(pending_noise_.data(), far_active, pending_level_);
  noise_pending_ = false;
}

bool UplinkLeaf::setNoiseMode(int mode) {
  if (!ns_) return false;
  const int old = ns_->mode();
  if (!ns_->setMode(mode)) return false;
  const bool was_on = old >= 1, now_on = mode >= 1;
  if (neural_ns_ && was_on != now_on) neural_ns_->clear();
  return true;
}

bool UplinkLeaf::setNoiseModel(const void* blob, size_t bytes) {
  leader_ = nullptr;
  if (!blob) {
    neural_ns_.reset();
    return true;
  }
  auto model = NeuralNoiseSuppressor::Create(blob, bytes);
  if (!model) return false;
  if (banded_) model->setUpperBands(bands_ - 1);
  neural_ns_ = std::move(model);
  return true;
}

void UplinkLeaf::followNoiseOf(const UplinkLeaf* leader) {
  leader_ = leader;
  neural_ns_ = leader ? NeuralNoiseSuppressor::CreateFollower() : nullptr;
  if (neural_ns_ && banded_) neural_ns_->setUpperBands(bands_ - 1);
}

}  // namespace orvan::dorevi
