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
  vad_chunk_.resize(static_cast<size_t>(band_chunk_));
  if (config.agc_enabled) {
    *result = GainControl::Create(rate_, &agc_);
    if (*result != AEC_OK) return;
  }
  if (config.hpf_enabled) hpf_ = std::make_unique<HighPass>(kBandRate);
  if (config.gate_threshold > 0) gate_ = std::make_unique<NoiseGate>(kBandRate, config.gate_threshold);
  if (banded_) {
    bank_ = std::make_unique<BandBank>(bands_);
    if (full_band_echo_) resplit_ = std::make_unique<BandBank>(bands_);
    render_bank_ = std::make_unique<BandBank>(bands_);
    render_bank_right_ = std::make_unique<BandBank>(bands_);
    for (int b = 0; b < BandBank::kMaxBands; ++b) {
      band_in_[b].assign(static_cast<size_t>(band_chunk_), 0.0f);
      band_out_[b].assign(static_cast<size_t>(band_chunk_), 0.0f);
      band_neural_[b].assign(static_cast<size_t>(band_chunk_), 0.0f);
      render_bands_[b].assign(static_cast<size_t>(band_chunk_), 0.0f);
    }
  }
  full_.resize(static_cast<size_t>(chunk_));
  low_.resize(static_cast<size_t>(band_chunk_));
  low_out_.resize(static_cast<size_t>(band_chunk_));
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
  for (size_t at = 0; at < frames; at += static_cast<size_t>(chunk_)) {
    if (int r = captureChunk(in + at, out + at); r != AEC_OK) return r;
  }
  return AEC_OK;
}

void UplinkLeaf::prepareEchoCanceller() {
  if (!aux_noise_) return;
  // The estimate of the chunks before this one.
  float noise[AuxNoiseStatistics::kHandOverBins];
  if (noise_override_) {
    std::copy(std::begin(override_noise_), std::end(override_noise_), noise);
  } else {
    aux_noise_->noise(noise);
  }
  aec_->setCaptureNoiseEstimate(noise);
  aec_->setVoiceProbability(voice_override_ ? override_side_ : voiceProbability());
}

int UplinkLeaf::takeEchoReferences() {
  if (int r = aec_->takeCaptureReference(reference_output_.data(), reference_capture_.data(), kReferenceChunk);
      r != AEC_OK) {
    return r;
  }
  if (!aux_noise_) return AEC_OK;
  if (defer_noise_) {
    pending_noise_.assign(reference_output_.begin(), reference_output_.begin() + AuxNoiseStatistics::kChunk);
    pending_level_ = speech_level_;
    noise_pending_ = true;
  } else {
    aux_noise_->process(reference_output_.data(), aec_->farActive(), speech_level_);
  }
  return AEC_OK;
}


// The two views the suppressor learns the noise from, where the residual
// suppressor has not gated it: the canceller's linear output (a 16 kHz
// reference of the lowest band itself) and the capture its filter saw; without
// a canceller the band as it came, before the high-pass. A follower leaf
// learns from its leader's. Also hands the suppressor this chunk's meta.
std::pair<const float*, const float*> UplinkLeaf::noiseViews() {
  const float* analysis = aec_ ? reference_output_.data() : unfiltered_.data();
  reference_.assign(analysis, analysis + band_chunk_);
  if (reference_from_ && reference_from_->reference_.size() == reference_.size()) {
    analysis = reference_from_->reference_.data();
  }
  const float* analysis2 = analysis == reference_output_.data() ? reference_capture_.data() : analysis;
  ns_->setMeta(aec_ && aec_->farActive(), 0.0f, speech_level_);
  return {analysis, analysis2};
}
int UplinkLeaf::captureBands(const int16_t* in, int16_t* out) {
  const int count = bands_;
  for (int i = 0; i < chunk_; ++i) {
    float v = in[i];
    if (config_.preamp_enabled) v *= config_.preamp_gain;
    full_[static_cast<size_t>(i)] = v;
  }
  float* bands[BandBank::kMaxBands] = {};
  float* spare[BandBank::kMaxBands] = {};
  for (int b = 0; b < count; ++b) {
    bands[b] = band_in_[b].data();
    spare[b] = band_out_[b].data();
  }
  const auto swap_bands = [&] {
    for (int b = 0; b < count; ++b) std::swap(bands[b], spare[b]);
  };
  bank_->analyze(full_.data(), chunk_, bands);
  if (agc_) {
    ToAgcBand(bands[0], band_chunk_, agc_band_);
    if (int r = agc_->analyzeCapture(agc_band_, agc::kChunkSamples); r != AEC_OK) return r;
    // The virtual microphone's gain per sample scales every band alike
    // (and the full band the canceller takes).
    if (agc_->mode() == 2) {
      for (int b = 0; b < count; ++b) ScaleByVirtualGains(agc_->virtualGains(), bands[b], band_chunk_);
      if (full_band_echo_) ScaleByVirtualGains(agc_->virtualGains(), full_.data(), chunk_);
    }
  }
  if (aec_) {
    prepareEchoCanceller();
    if (full_band_echo_) {
      aec_dsp_float_to_i16(full_.data(), echo_in_.data(), chunk_);
      if (int r = aec_->processFrames(echo_in_.data(), echo_out_.data(), chunk_); r != AEC_OK) return r;
      for (int i = 0; i < chunk_; ++i) full_[static_cast<size_t>(i)] = echo_out_[static_cast<size_t>(i)];
      resplit_->analyze(full_.data(), chunk_, spare);
    } else if (int r = aec_->processCaptureBands(bands[0], bands + 1, count - 1, spare[0], spare + 1); r != AEC_OK) {
      return r;
    }
    swap_bands();
    if (int r = takeEchoReferences(); r != AEC_OK) return r;
  } else if (ns_) {
    unfiltered_.assign(bands[0], bands[0] + band_chunk_);
  }
  // After the canceller: its references and the noise statistics keep the
  // low frequencies the filter takes out of the output.
  if (hpf_) hpf_->process(bands[0], band_chunk_);
  if (ns_ && !ns_bypass_) {
    const auto [analysis, analysis2] = noiseViews();
    ns_->processBands(analysis, analysis2, bands, spare, count);
    if (neural_ns_ && ns_->mode() >= 1 && neural_ns_->upperBands() == count - 1) {
      // The classic path keeps learning; the network's bands stand when it
      // ran, and a failed run keeps the classic chunk.
      float* neural[BandBank::kMaxBands] = {};
      for (int b = 0; b < count; ++b) neural[b] = band_neural_[b].data();
      const int ran = leader_ && leader_->neural_ns_
                          ? neural_ns_->followBands(*leader_->neural_ns_, bands[0], neural[0], bands + 1, neural + 1)
                          : neural_ns_->processBands(bands[0], neural[0], ns_->mode(), analysis, analysis, bands + 1,
                                                     neural + 1);
      if (ran == 0) {
        for (int b = 0; b < count; ++b) std::copy_n(neural[b], band_chunk_, spare[b]);
      }
    }
    swap_bands();
  }
  if (gate_) gate_->processBands(bands, count, band_chunk_);
  if (vad_) {
    for (int i = 0; i < band_chunk_; ++i) vad_chunk_[static_cast<size_t>(i)] = ToPcm(bands[0][i]);
    vad_->processChunk(vad_chunk_.data(), vad_chunk_.size(), kBandRate);
  }
  const float p = voice_override_ ? override_level_ : voiceProbability();
  speech_level_ = p > 0.9f ? 0.99f : 0.99f * speech_level_ + 0.009999990463256836f * p;
  if (agc_) {
    // The gains come from the lowest band and scale every band.
    ToAgcBand(bands[0], band_chunk_, agc_band_);
    if (int r = agc_->processCapture(agc_band_, agc_band_, agc::kChunkSamples); r != AEC_OK) return r;
    for (int b = 0; b < count; ++b) ApplyAgcGains(agc_->lastGains(), bands[b], band_chunk_);
  }
  // The merge mirrors the split the bands last went through.
  (full_band_echo_ ? resplit_ : bank_)->synthesize(bands, chunk_, full_.data());
  for (int i = 0; i < chunk_; ++i) out[i] = ToPcm(full_[static_cast<size_t>(i)]);
  return AEC_OK;
}

int UplinkLeaf::captureChunk(const int16_t* in, int16_t* out) {
  if (banded_) return captureBands(in, out);
  // 16 kHz: the chunk is the band.
  for (int i = 0; i < chunk_; ++i) {
    float v = in[i];
    if (config_.preamp_enabled) v *= config_.preamp_gain;
    low_[static_cast<size_t>(i)] = v;
  }
  // Without a canceller the suppressor learns from the chunk as it came.
  if (ns_ && !aec_) unfiltered_.assign(in, in + chunk_);
  if (agc_) {
    if (int r = analyzeGain(); r != AEC_OK) return r;
  }
  if (aec_) {
    prepareEchoCanceller();
    if (int r = aec_->processCapture(low_.data(), low_out_.data()); r != AEC_OK) return r;
    if (int r = takeEchoReferences(); r != AEC_OK) return r;
    std::swap(low_, low_out_);
  }
  if (hpf_) hpf_->process(low_.data(), band_chunk_);
  if (ns_ && !ns_bypass_) {
    const auto [analysis, analysis2] = noiseViews();
    ns_->process(analysis, analysis2, low_.data(), low_out_.data());
    if (neural_ns_ && ns_->mode() >= 1) {
      // The classic path keeps learning; the network's output stands when
      // it ran, and a failed run keeps the classic chunk.
      neural_out_.resize(static_cast<size_t>(band_chunk_));
      const int ran = leader_ && leader_->neural_ns_
                          ? neural_ns_->follow(*leader_->neural_ns_, low_.data(), neural_out_.data())
                          : neural_ns_->process(low_.data(), neural_out_.data(), ns_->mode(), analysis, analysis);
      if (ran == 0) {
        std::copy(neural_out_.begin(), neural_out_.end(), low_out_.begin());
      }
    }
    std::swap(low_, low_out_);
  }
  if (gate_) gate_->process(low_.data(), band_chunk_);
  if (vad_) {
    for (int i = 0; i < band_chunk_; ++i) vad_chunk_[static_cast<size_t>(i)] = ToPcm(low_[static_cast<size_t>(i)]);
    vad_->processChunk(vad_chunk_.data(), vad_chunk_.size(), kBandRate);
  }
  // Smoothed, but at once near 1 when the talker starts.
  const float p = voice_override_ ? override_level_ : voiceProbability();
  speech_level_ = p > 0.9f ? 0.99f : 0.99f * speech_level_ + 0.009999990463256836f * p;
  if (agc_) {
    ToAgcBand(low_.data(), band_chunk_, agc_band_);
    if (int r = agc_->processCapture(agc_band_, agc_band_, agc::kChunkSamples); r != AEC_OK) return r;
  }
  if (agc_) ApplyAgcGains(agc_->lastGains(), low_.data(), band_chunk_);
  for (int i = 0; i < chunk_; ++i) out[i] = ToPcm(low_[static_cast<size_t>(i)]);
  return AEC_OK;
}

int UplinkLeaf::analyzeGain() {
  ToAgcBand(low_.data(), band_chunk_, agc_band_);
  if (int r = agc_->analyzeCapture(agc_band_, agc::kChunkSamples); r != AEC_OK) return r;
  if (agc_->mode() == 2) ScaleByVirtualGains(agc_->virtualGains(), low_.data(), band_chunk_);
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
