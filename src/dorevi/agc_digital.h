// The digital half of the legacy gain control: the compressor gain table,
// the envelope-domain voice detector and the ten-subframe gain computation
// and application. All fixed point, on 10 ms chunks whose lowest band is
// 160 samples at 16 kHz (16 samples per 1 ms subframe).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::dorevi::agc {

constexpr int kSubframes = 10;
constexpr int kSubframeSamples = 16;
constexpr int kChunkSamples = kSubframes * kSubframeSamples;
constexpr int kGainTableSize = 32;
constexpr int kMaxBands = 3;

// Leading zeros of an unsigned 32-bit value; 31 for zero as the level
// lookups expect (a zero envelope maps to the last table entry).
int LeadingZeros(uint32_t v);

// The largest squared sample of each 1 ms subframe of a 160-sample chunk.
void SubframePeaks(const int16_t* low, int32_t peaks[kSubframes]);

// Two-phase all-pass decimator by two; eight words of state.
void HalveRate(const int16_t* in, size_t n, int16_t* out, int32_t state[8]);

// The compressor's parameters. The difference gain is target + compression
// while that stays below 19 dB, else `fallback_difference`.
struct GainTableSettings {
  int target_level_dbfs;
  int compression_gain_db;
  bool limiter;
  int fallback_difference;
};

// Fills `table` (Q16, index = leading zeros of the envelope). False for a
// target outside 0..31 or a difference gain above 127.
bool MakeGainTable(const GainTableSettings& settings, int32_t table[kGainTableSize]);

// Voice detector on the energy of a 4 kHz high-passed copy: a log
// likelihood ratio (Q10, within +-2048) from short- and long-term level
// statistics.
class LevelVad {
 public:
  LevelVad() { reset(); }
  void reset();
  // 160 samples at 16 kHz or 80 at 8 kHz; returns the new log ratio.
  int16_t process(const int16_t* x, size_t n);
  int16_t logRatio() const { return log_ratio_; }
  int16_t stdLongTerm() const { return std_long_; }
  int16_t stdShortTerm() const { return std_short_; }
  int16_t counter() const { return counter_; }

 private:
  int16_t hp_state_;
  int16_t log_ratio_;
  int16_t mean_long_, std_long_, mean_short_, std_short_;
  int32_t variance_long_, variance_short_;
  int16_t counter_;
  int32_t down_state_[8];
};

// Envelope followers, gate and limiter turning a chunk's lowest band into
// eleven gains (Q16, one per ms boundary) and applying them to all bands.
class DigitalStage {
 public:
  // fixed: the fixed-digital mode (no slow-envelope head start, no
  // silence-dependent decay control).
  void reset(bool fixed);
  void setTable(const int32_t table[kGainTableSize]);
  const int32_t* table() const { return table_; }

  void addFarEnd(const int16_t* x, size_t n) { far_vad_.process(x, n); }
  // `low` holds 160 samples; low_level (the virtual microphone's verdict)
  // stops the slow envelope's decay.
  void computeGains(const int16_t* low, bool low_level, int32_t gains[kSubframes + 1]);
  // Applies the gains to `bands` bands of 160 samples, in to out (which
  // may alias), saturating to 16 bits.
  static void Apply(const int32_t gains[kSubframes + 1], const int16_t* const* in, int16_t* const* out, int bands);

  int32_t currentGain() const { return gain_; }
  const LevelVad& nearVad() const { return near_vad_; }

 private:
  bool fixed_ = true;
  int32_t table_[kGainTableSize] = {};
  int32_t capacitor_slow_ = 0, capacitor_fast_ = 0;
  int32_t gain_ = 65536;
  int16_t gate_previous_ = 0;
  LevelVad near_vad_, far_vad_;
};

}  // namespace orvan::dorevi::agc
