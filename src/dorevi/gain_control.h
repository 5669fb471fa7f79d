// The automatic gain control of a capture leaf: the legacy fixed-point gain
// control with three modes. 1 adaptive analog: the capture level (0..255)
// is steered for the caller to set on its microphone; 2 adaptive digital:
// the level is a virtual microphone gain (-20..+30 dB) applied here; 3
// fixed digital (the mode after creation): only the compressor. In every
// mode the compressor lifts quiet speech by up to its compression gain
// toward the target level, gates the gain down when no one talks and
// limits peaks to full scale.
//
// Works on 10 ms chunks of 160 samples per band (the lowest band at
// 16 kHz); modes 1 and 2 need an analysis call before each processing call.
// Returns the library's codes (aec_uplink.h). Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dorevi/agc_analog.h"
#include "dorevi/agc_digital.h"

namespace orvan::dorevi {

class GainControl {
 public:
  static constexpr int kTargetLevelDbfs = 6;
  static constexpr int kCompressionGainDb = 12;
  static constexpr int kFallbackDifferenceDb = 20;

  // 16000, 32000 or 48000 (else 12004); 12001 when the compressor's table
  // does not come out as it must.
  static int Create(int sample_rate_hz, std::unique_ptr<GainControl>* out);

  int mode() const { return mode_; }
  // 1..3 (else 12004). A new mode starts every stage afresh; the same mode
  // changes nothing.
  int setMode(int mode);
  int setCaptureLevel(int level);  // 0..255, else 12000
  int captureLevel() const { return level_out_; }

  // Analysis of one chunk before echo cancellation; mode 2 scales it in
  // place (all bands by the lowest band's gain).
  int analyzeCapture(int16_t* samples, size_t count);
  int analyzeBands(int16_t* const* bands, int band_count);
  // The compressor from in to out (may alias), then the level controller.
  int processCapture(const int16_t* in, int16_t* out, size_t count);
  int processBands(const int16_t* const* in, int16_t* const* out, int band_count);
  // The far end's voice detector (talk there holds the near-end gain).
  int processRender(const int16_t* samples, size_t count);

  // The eleven gains (Q16, one per ms boundary) of the last processing
  // call, for callers that apply them to a signal of another rate.
  const int32_t* lastGains() const { return gains_; }
  // The gain (Q10) each sample of the last mode-2 analysis got.
  const uint16_t* virtualGains() const { return analog_.virtualGains(); }
  // The compressor table in use (Q16).
  const int32_t* gainTable() const { return digital_.table(); }

 private:
  explicit GainControl(int sample_rate_hz) : rate_(sample_rate_hz) {}
  void restart();

  int rate_;
  int mode_ = 3;
  int level_in_ = 0, level_out_ = 0;
  bool analysed_ = false;
  int call_counter_ = 0;
  agc::DigitalStage digital_;
  agc::AnalogStage analog_;
  int32_t table_[agc::kGainTableSize] = {};
  int32_t gains_[agc::kSubframes + 1] = {};
};

}  // namespace orvan::dorevi
