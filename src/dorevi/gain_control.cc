#include "dorevi/gain_control.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

// The tables the compressor must produce for its fixed settings, with and
// without the limiter (Q16, by leading zeros of the envelope).
constexpr int32_t kTableWithLimiter[agc::kGainTableSize] = {
    22890,  32862,  65544,  65544,  65708,  82876,  104796, 131376, 165392, 205968, 243352,
    257816, 260592, 260984, 261040, 261040, 261040, 261040, 261040, 261040, 261008, 261040,
    261040, 261008, 261040, 261040, 261008, 261040, 261040, 261008, 261040, 261040};
constexpr int32_t kTableWithoutLimiter[agc::kGainTableSize] = {
    65530,  65544,  65544,  65544,  65708,  82876,  104796, 131376, 165392, 205968, 243352,
    257816, 260592, 260984, 261040, 261040, 261040, 261040, 261040, 261040, 261008, 261040,
    261040, 261008, 261040, 261040, 261008, 261040, 261040, 261008, 261040, 261040};

constexpr int kModeAnalog = 1;
constexpr int kModeVirtual = 2;
constexpr int kModeFixed = 3;

// The generator must agree with a stored table to within 0.002 dB (the
// stored entries at unity carry the original arithmetic's rounding).
constexpr int32_t kTableTolerance = 16;

bool GeneratorAgrees(bool limiter, const int32_t* expected) {
  const agc::GainTableSettings settings{GainControl::kTargetLevelDbfs, GainControl::kCompressionGainDb, limiter,
                                        GainControl::kFallbackDifferenceDb};
  int32_t table[agc::kGainTableSize];
  if (!agc::MakeGainTable(settings, table)) return false;
  for (int i = 0; i < agc::kGainTableSize; ++i) {
    if (std::abs(table[i] - expected[i]) > kTableTolerance) return false;
  }
  return true;
}

}  // namespace

int GainControl::Create(int sample_rate_hz, std::unique_ptr<GainControl>* out) {
  out->reset();
  if (sample_rate_hz != 16000 && sample_rate_hz != 32000 && sample_rate_hz != 48000) return AEC_ERR_CHANNELS;
  std::unique_ptr<GainControl> agc(new (std::nothrow) GainControl(sample_rate_hz));
  if (!agc) return AEC_ERR_ARGUMENT;
  // A generator that no longer gives the stored tables must not run. The
  // table without the limiter is the one in use.
  if (!GeneratorAgrees(true, kTableWithLimiter) || !GeneratorAgrees(false, kTableWithoutLimiter)) {
    return AEC_ERR_STATE;
  }
  std::copy_n(kTableWithoutLimiter, agc::kGainTableSize, agc->table_);
  agc->restart();
  *out = std::move(agc);
  return AEC_OK;
}

void GainControl::restart() {
  digital_.reset(mode_ == kModeFixed);
  digital_.setTable(table_);
  analog_.reset(mode_ == kModeVirtual, rate_);
  call_counter_ = 0;
  analysed_ = false;
  for (int32_t& g : gains_) g = 65536;
}

int GainControl::setMode(int mode) {
  if (mode < kModeAnalog || mode > kModeFixed) return AEC_ERR_CHANNELS;
  if (mode == mode_) return AEC_OK;
  mode_ = mode;
  level_in_ = level_out_ = mode == kModeAnalog ? 127 : 0;
  restart();
  return AEC_OK;
}

int GainControl::setCaptureLevel(int level) {
  if (level < 0 || level > 255) return AEC_ERR_ARGUMENT;
  level_in_ = level;
  return AEC_OK;
}

int GainControl::analyzeBands(int16_t* const* bands, int band_count) {
  if (!bands || !bands[0]) return AEC_ERR_NULL;
  if (band_count < 1 || band_count > agc::kMaxBands) return AEC_ERR_ARGUMENT;
  if (mode_ == kModeFixed) return AEC_OK;
  if (mode_ == kModeAnalog) {
    level_out_ = level_in_;
    if (!analog_.addMic(bands[0])) return -1;
  } else {
    call_counter_ = (call_counter_ + 1) % 3;
    level_out_ = analog_.virtualMic(bands, band_count, level_in_, call_counter_ != 0);
  }
  analysed_ = true;
  return AEC_OK;
}

int GainControl::analyzeCapture(int16_t* samples, size_t count) {
  if (!samples) return AEC_ERR_NULL;
  if (count != agc::kChunkSamples) return AEC_ERR_ARGUMENT;
  int16_t* bands[1] = {samples};
  return analyzeBands(bands, 1);
}

int GainControl::processBands(const int16_t* const* in, int16_t* const* out, int band_count) {
  if (!in || !out || !in[0] || !out[0]) return AEC_ERR_NULL;
  if (band_count < 1 || band_count > agc::kMaxBands) return AEC_ERR_ARGUMENT;
  if (mode_ != kModeFixed && !analysed_) return AEC_ERR_ARGUMENT;
  const bool low_level = mode_ == kModeVirtual && analog_.lowLevel();
  digital_.computeGains(in[0], low_level, gains_);
  agc::DigitalStage::Apply(gains_, in, out, band_count);
  if (mode_ == kModeFixed) return AEC_OK;
  if (!low_level) {
    int level = level_out_;
    if (!analog_.processAnalog(level_out_, &level)) return -1;
    level_out_ = level;
  }
  analog_.popQueue();
  analysed_ = false;
  return AEC_OK;
}

int GainControl::processCapture(const int16_t* in, int16_t* out, size_t count) {
  if (!in || !out) return AEC_ERR_NULL;
  if (count != agc::kChunkSamples) return AEC_ERR_ARGUMENT;
  const int16_t* ins[1] = {in};
  int16_t* outs[1] = {out};
  return processBands(ins, outs, 1);
}

int GainControl::processRender(const int16_t* samples, size_t count) {
  if (!samples) return AEC_ERR_NULL;
  if (count != agc::kChunkSamples) return AEC_ERR_ARGUMENT;
  digital_.addFarEnd(samples, count);
  return AEC_OK;
}

}  // namespace orvan::dorevi
