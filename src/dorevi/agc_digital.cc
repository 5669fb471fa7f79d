#include "dorevi/agc_digital.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace orvan::dorevi::agc {
namespace {

// log2(1 + e^k) in Q8 for k = 0..127: the soft knee of the compressor.
constexpr uint16_t kSoftKnee[128] = {
    256,   485,   786,   1126,  1484,  1849,  2217,  2586,  2955,  3324,  3693,  4063,  4432,  4801,  5171,  5540,
    5909,  6279,  6648,  7017,  7387,  7756,  8125,  8495,  8864,  9233,  9603,  9972,  10341, 10711, 11080, 11449,
    11819, 12188, 12557, 12927, 13296, 13665, 14035, 14404, 14773, 15143, 15512, 15881, 16251, 16620, 16989, 17359,
    17728, 18097, 18466, 18836, 19205, 19574, 19944, 20313, 20682, 21052, 21421, 21790, 22160, 22529, 22898, 23268,
    23637, 24006, 24376, 24745, 25114, 25484, 25853, 26222, 26592, 26961, 27330, 27700, 28069, 28438, 28808, 29177,
    29546, 29916, 30285, 30654, 31024, 31393, 31762, 32132, 32501, 32870, 33240, 33609, 33978, 34348, 34717, 35086,
    35456, 35825, 36194, 36564, 36933, 37302, 37672, 38041, 38410, 38780, 39149, 39518, 39888, 40257, 40626, 40996,
    41365, 41734, 42104, 42473, 42842, 43212, 43581, 43950, 44320, 44689, 45058, 45428, 45797, 46166, 46536, 46905};

constexpr int kCompressionRatio = 3;
constexpr int32_t kLog2Of10Q14 = 54426;
constexpr int32_t kDbPerOctaveQ14 = 49321;  // 10 log10(2)
constexpr int32_t kLog2OfEQ14 = 23637;
// 2^x on [0, 1) in Q14 as two line segments meeting at 0.5.
constexpr int32_t kExpKneeQ14 = 22817;
constexpr int16_t kLongTermFrames = 250;

// The all-pass coefficients of the two decimator phases (Q16).
constexpr int32_t kPhaseA[3] = {12199, 37471, 60255};
constexpr int32_t kPhaseB[3] = {3284, 24441, 49528};

// c + a * b / 2^16, b taken in its high and low 16 bits (the low part's
// product needs more than 32 bits for the decimator's coefficients).
inline int32_t AddScaled16(int32_t a, int32_t b, int32_t c) {
  return c + (b >> 16) * a + static_cast<int32_t>((int64_t{b & 0xFFFF} * a) >> 16);
}
// a * b / 2^13 for a 19-bit a and a 26-bit b.
inline int32_t Scaled13(int32_t a, int32_t b) { return (b >> 13) * a + (((b & 0x1FFF) * a) >> 13); }

// Leading sign bits of a signed value minus one (0 for 0).
int SignBits(int32_t v) {
  if (v == 0) return 0;
  const uint32_t u = static_cast<uint32_t>(v < 0 ? ~v : v);
  return LeadingZeros(u) - 1;
}

inline int32_t ShiftBy(int32_t v, int shift) { return shift >= 0 ? v * (1 << shift) : v >> -shift; }

// Integer square root of |v| (the level statistics are never far from
// their own square, so the truncated root is what they need).
int16_t RootOf(int32_t v) {
  const int64_t a = std::llabs(static_cast<int64_t>(v));
  int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(a)));
  while (r * r > a) --r;
  while ((r + 1) * (r + 1) <= a) ++r;
  return static_cast<int16_t>(std::min<int64_t>(r, 32767));
}

inline int32_t Divide(int32_t num, int32_t den) { return den == 0 ? 0x7FFFFFFF : num / den; }

int16_t Saturate16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// The soft knee at whole + fraction (Q14) in Q22, between the table's
// entries. Past its last entry the knee is a straight line (log2(1 + e^k)
// tends to k log2 e), so the last step carries on: a difference near 127 puts
// the loudest entries' levels a step or two beyond the table.
uint32_t InterpolatedKnee(uint32_t whole, uint32_t fraction) {
  constexpr uint32_t kLast = std::size(kSoftKnee) - 1;
  if (whole < kLast) {
    return static_cast<uint32_t>(kSoftKnee[whole + 1] - kSoftKnee[whole]) * fraction +
           (static_cast<uint32_t>(kSoftKnee[whole]) << 14);
  }
  const uint32_t step = kSoftKnee[kLast] - kSoftKnee[kLast - 1];
  return step * (((whole - kLast) << 14) + fraction) + (static_cast<uint32_t>(kSoftKnee[kLast]) << 14);
}

// log2(1 + 2^(x log2 e)) in Q14 for a Q14 level x of either sign.
uint32_t SoftKneeOf(int32_t level) {
  const uint32_t magnitude = static_cast<uint32_t>(std::abs(level));
  const uint32_t whole = magnitude >> 14;
  const uint32_t fraction = magnitude & 0x3FFF;
  uint32_t interpolated = InterpolatedKnee(whole, fraction);  // Q22
  if (level >= 0) return interpolated >> 8;
  // For a negative level: log2(1 + 2^-x) = log2(1 + 2^x) - x.
  const int zeros = LeadingZeros(magnitude);
  int down = 0;
  uint32_t linear;
  if (zeros < 15) {
    linear = (magnitude >> (15 - zeros)) * static_cast<uint32_t>(kLog2OfEQ14);
    if (zeros < 9) {
      down = 9 - zeros;
      interpolated >>= down;
    } else {
      linear >>= zeros - 9;
    }
  } else {
    linear = (magnitude * static_cast<uint32_t>(kLog2OfEQ14)) >> 6;
  }
  return linear < interpolated ? (interpolated - linear) >> (8 - down) : 0;
}

// 2^(x) for a Q14 exponent, as Q16 (x already offset by 16).
int32_t PowerOfTwo(int32_t exponent) {
  if (exponent <= 0) return 0;
  const int whole = exponent >> 14;
  const int32_t fraction = exponent & 0x3FFF;
  int32_t mantissa;
  if ((fraction >> 13) != 0) {
    mantissa = (1 << 14) - ((((1 << 14) - fraction) * ((2 << 14) - kExpKneeQ14)) >> 13);
  } else {
    mantissa = (fraction * (kExpKneeQ14 - (1 << 14))) >> 13;
  }
  return (1 << whole) + ShiftBy(mantissa, whole - 14);
}

}  // namespace

int LeadingZeros(uint32_t v) { return v == 0 ? 31 : __builtin_clz(v); }

void SubframePeaks(const int16_t* low, int32_t peaks[kSubframes]) {
  for (int k = 0; k < kSubframes; ++k) {
    int32_t peak = 0;
    for (int i = 0; i < kSubframeSamples; ++i) {
      const int32_t v = low[k * kSubframeSamples + i];
      peak = std::max(peak, v * v);
    }
    peaks[k] = peak;
  }
}

void HalveRate(const int16_t* in, size_t n, int16_t* out, int32_t s[8]) {
  for (size_t i = 0; i < n / 2; ++i) {
    // Even samples through phase A, odd samples through phase B, each a
    // cascade of three first-order all-pass sections.
    int32_t x = in[2 * i] * (1 << 10);
    int32_t t1 = AddScaled16(kPhaseA[0], x - s[1], s[0]);
    s[0] = x;
    int32_t t2 = AddScaled16(kPhaseA[1], t1 - s[2], s[1]);
    s[1] = t1;
    s[3] = AddScaled16(kPhaseA[2], t2 - s[3], s[2]);
    s[2] = t2;
    x = in[2 * i + 1] * (1 << 10);
    t1 = AddScaled16(kPhaseB[0], x - s[5], s[4]);
    s[4] = x;
    t2 = AddScaled16(kPhaseB[1], t1 - s[6], s[5]);
    s[5] = t1;
    s[7] = AddScaled16(kPhaseB[2], t2 - s[7], s[6]);
    s[6] = t2;
    out[i] = Saturate16((s[3] + s[7] + 1024) >> 11);
  }
}

bool MakeGainTable(const GainTableSettings& s, int32_t table[kGainTableSize]) {
  if (s.target_level_dbfs < 0 || s.target_level_dbfs > 31) return false;
  const int sum = s.target_level_dbfs + s.compression_gain_db;
  const int difference = sum < 19 ? sum : s.fallback_difference;
  if (difference < 0 || difference > 127) return false;
  const int32_t max_gain = s.compression_gain_db;
  const int32_t knee_at_max = kSoftKnee[difference];  // Q8
  const int32_t denominator = 20 * knee_at_max;        // Q8
  // Entries up to the target's octave are the limiter's straight line.
  const int limiter_last = s.target_level_dbfs * 8192 / 24660;
  for (int i = 0; i < kGainTableSize; ++i) {
    // Input level of entry i relative to the difference gain (Q14).
    const int32_t input = Divide((kCompressionRatio - 1) * (i - 1) * kDbPerOctaveQ14 + 1, kCompressionRatio);
    const int32_t level = difference * (1 << 14) - input;
    const uint32_t knee = SoftKneeOf(level);
    int32_t numerator = (max_gain * knee_at_max) * (1 << 6) - static_cast<int32_t>(knee) * difference;  // Q14
    int zeros;
    if (numerator > (denominator >> 8) || -numerator > (denominator >> 8)) {
      zeros = SignBits(numerator);
    } else {
      zeros = SignBits(denominator) + 8;
    }
    numerator *= 1 << zeros;
    int32_t gain_db = numerator / ShiftBy(denominator, zeros - 9);  // Q15
    gain_db = gain_db >= 0 ? (gain_db + 1) >> 1 : -((-gain_db + 1) >> 1);  // Q14
    // The compressor never cuts: above its knee it holds unity (only the
    // limiter below may take the gain under 0 dB).
    gain_db = std::max(gain_db, 0);
    if (s.limiter && i <= limiter_last) {
      gain_db = Divide(i * kDbPerOctaveQ14 - 49311 - s.target_level_dbfs * 16384, 20);
    }
    // dB to a power of two: gain_db * log2(10) / 20, in Q14, plus 16 for Q16.
    int32_t exponent;
    if (gain_db > 39000) {
      exponent = ((gain_db >> 1) * kLog2Of10Q14 + 4096) >> 13;
    } else {
      exponent = (gain_db * kLog2Of10Q14 + 8192) >> 14;
    }
    exponent += 16 << 14;
    table[i] = PowerOfTwo(exponent);
  }
  return true;
}

void LevelVad::reset() {
  hp_state_ = 0;
  log_ratio_ = 0;
  mean_long_ = 15 << 10;
  variance_long_ = 500 << 8;
  std_long_ = 0;
  mean_short_ = 15 << 10;
  variance_short_ = 500 << 8;
  std_short_ = 0;
  counter_ = 3;
  std::fill(std::begin(down_state_), std::end(down_state_), 0);
}

int16_t LevelVad::process(const int16_t* in, size_t n) {
  uint32_t energy = 0;
  int16_t hp = hp_state_;
  for (int sub = 0; sub < kSubframes; ++sub) {
    int16_t quarter[4];
    if (n == 160) {
      int16_t half[8];
      for (int k = 0; k < 8; ++k) half[k] = static_cast<int16_t>((in[2 * k] + in[2 * k + 1]) >> 1);
      in += 16;
      HalveRate(half, 8, quarter, down_state_);
    } else {
      HalveRate(in, 8, quarter, down_state_);
      in += 8;
    }
    for (int k = 0; k < 4; ++k) {
      // First-order high-pass, then energy / 64 without overflow.
      const int32_t y = quarter[k] + hp;
      hp = static_cast<int16_t>(((600 * y) >> 10) - quarter[k]);
      energy += static_cast<uint32_t>(y * (y / 64));
      energy += static_cast<uint32_t>(y * (y % 64) / 64);
    }
  }
  hp_state_ = hp;

  const int32_t db = (15 - LeadingZeros(energy)) * (1 << 11);  // Q10
  if (counter_ < kLongTermFrames) ++counter_;
  mean_short_ = static_cast<int16_t>((mean_short_ * 15 + db) >> 4);
  variance_short_ = (((db * db) >> 12) + variance_short_ * 15) / 16;
  std_short_ = RootOf((variance_short_ * (1 << 12)) - mean_short_ * mean_short_);
  mean_long_ = static_cast<int16_t>((mean_long_ * counter_ + db) / (counter_ + 1));
  variance_long_ = (((db * db) >> 12) + variance_long_ * counter_) / (counter_ + 1);
  std_long_ = RootOf((variance_long_ * (1 << 12)) - mean_long_ * mean_long_);

  const int32_t deviation = Divide((3 << 12) * static_cast<int16_t>(db - mean_long_), std_long_);
  const int32_t memory = log_ratio_ * (13 << 12);
  int64_t ratio = (static_cast<int64_t>(deviation) + (memory >> 10)) >> 6;
  log_ratio_ = static_cast<int16_t>(std::clamp<int64_t>(ratio, -2048, 2048));
  return log_ratio_;
}

void DigitalStage::reset(bool fixed) {
  fixed_ = fixed;
  // Adaptive modes start from 0 dB gain; the fixed mode from the bottom,
  // which finds the right gain sooner.
  capacitor_slow_ = fixed ? 0 : 134217728;
  capacitor_fast_ = 0;
  gain_ = 65536;
  gate_previous_ = 0;
  near_vad_.reset();
  far_vad_.reset();
}

void DigitalStage::setTable(const int32_t table[kGainTableSize]) { std::copy_n(table, kGainTableSize, table_); }

void DigitalStage::computeGains(const int16_t* low, bool low_level, int32_t gains[kSubframes + 1]) {
  int16_t log_ratio = near_vad_.process(low, kChunkSamples);
  // Far-end talk weighs against the near end being the talker.
  if (far_vad_.counter() > 10) {
    log_ratio = static_cast<int16_t>((3 * log_ratio - far_vad_.logRatio()) >> 2);
  }
  // How fast the slow envelope falls: not during silence, fully in speech.
  int16_t decay;
  if (log_ratio > 1024) {
    decay = -65;
  } else if (log_ratio < 0) {
    decay = 0;
  } else {
    decay = static_cast<int16_t>((-log_ratio * 65) >> 10);
  }
  if (!fixed_) {
    const int16_t spread = near_vad_.stdLongTerm();
    if (spread < 4000) {
      decay = 0;
    } else if (spread < 8096) {
      decay = static_cast<int16_t>(((spread - 4000) * decay) >> 12);
    }
    if (low_level) decay = 0;
  }

  int32_t envelope[kSubframes];
  SubframePeaks(low, envelope);

  gains[0] = gain_;
  int zeros = 0;
  int16_t fraction = 0;
  for (int k = 0; k < kSubframes; ++k) {
    capacitor_fast_ = AddScaled16(-1000, capacitor_fast_, capacitor_fast_);
    capacitor_fast_ = std::max(capacitor_fast_, envelope[k]);
    if (envelope[k] > capacitor_slow_) {
      capacitor_slow_ = AddScaled16(500, envelope[k] - capacitor_slow_, capacitor_slow_);
    } else {
      capacitor_slow_ = AddScaled16(decay, capacitor_slow_, capacitor_slow_);
    }
    const int32_t level = std::max(capacitor_fast_, capacitor_slow_);
    // The table is indexed by leading zeros, interpolated on the bits below.
    zeros = LeadingZeros(static_cast<uint32_t>(level));
    const int32_t normalised = static_cast<int32_t>((static_cast<uint32_t>(level) << zeros) & 0x7FFFFFFF);
    fraction = static_cast<int16_t>(normalised >> 19);  // Q12
    const int64_t step = (static_cast<int64_t>(table_[zeros - 1] - table_[zeros]) * fraction) >> 12;
    gains[k + 1] = table_[zeros] + static_cast<int32_t>(step);
  }

  // Gate: pull the gain toward the table's floor while the fast envelope
  // sits well below the level in use (no speech).
  const int16_t level_log = static_cast<int16_t>((zeros << 9) - (fraction >> 3));
  int fast_zeros = LeadingZeros(static_cast<uint32_t>(capacitor_fast_));
  const int32_t fast_normalised =
      static_cast<int32_t>((static_cast<uint32_t>(capacitor_fast_) << fast_zeros) & 0x7FFFFFFF);
  const int16_t fast_log = static_cast<int16_t>((fast_zeros << 9) - (fast_normalised >> 22));
  int16_t gate = static_cast<int16_t>(1000 + fast_log - level_log - near_vad_.stdShortTerm());
  if (gate < 0) {
    gate_previous_ = 0;
  } else {
    gate = static_cast<int16_t>((gate + gate_previous_ * 7) >> 3);
    gate_previous_ = gate;
  }
  if (gate > 0) {
    const int16_t keep = gate < 2500 ? static_cast<int16_t>((2500 - gate) >> 5) : 0;
    for (int k = 0; k < kSubframes; ++k) {
      const int32_t above = gains[k + 1] - table_[0];
      const int32_t scaled = above > 8388608 ? (above >> 8) * (178 + keep) : (above * (178 + keep)) >> 8;
      gains[k + 1] = table_[0] + scaled;
    }
  }

  // Limiter: no subframe's peak may leave full scale; 0.1 dB steps down.
  for (int k = 0; k < kSubframes; ++k) {
    int shift = 10;
    if (gains[k + 1] > 47452159) shift = 16 - SignBits(gains[k + 1]);
    int32_t square = (gains[k + 1] >> shift) + 1;
    square *= square;
    while (Scaled13((envelope[k] >> 12) + 1, square) > ShiftBy(32767, 2 * (1 - shift + 10))) {
      gains[k + 1] = gains[k + 1] > 8388607 ? (gains[k + 1] / 256) * 253 : (gains[k + 1] * 253) / 256;
      square = (gains[k + 1] >> shift) + 1;
      square *= square;
    }
  }
  // A fall in gain takes effect one subframe early.
  for (int k = 1; k < kSubframes; ++k) gains[k] = std::min(gains[k], gains[k + 1]);
  gain_ = gains[kSubframes];
}

void DigitalStage::Apply(const int32_t gains[kSubframes + 1], const int16_t* const* in, int16_t* const* out,
                         int bands) {
  for (int k = 0; k < kSubframes; ++k) {
    // The gain moves linearly across the subframe (Q20 for the ramp).
    const int32_t delta = gains[k + 1] - gains[k];
    int32_t gain = gains[k] * (1 << 4);
    for (int i = 0; i < kSubframeSamples; ++i) {
      const int at = k * kSubframeSamples + i;
      for (int b = 0; b < bands; ++b) {
        const int16_t x = in[b][at];
        if (k == 0) {
          // The first subframe checks for overload on a coarser product.
          const int32_t coarse = static_cast<int32_t>((static_cast<int64_t>(x) * ((gain + 127) >> 7)) >> 16);
          out[b][at] = coarse > 4095    ? int16_t{32767}
                       : coarse < -4096 ? int16_t{-32768}
                                        : static_cast<int16_t>((static_cast<int64_t>(x) * (gain >> 4)) >> 16);
        } else {
          const int64_t y = (static_cast<int64_t>(x) * (gain >> 4)) >> 16;
          out[b][at] = static_cast<int16_t>(std::clamp<int64_t>(y, -32768, 32767));
        }
      }
      gain += delta;
    }
  }
}

}  // namespace orvan::dorevi::agc
