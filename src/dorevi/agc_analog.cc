#include "dorevi/agc_analog.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi::agc {
namespace {

// Gains (Q10) of the virtual microphone above the mid-point 127 (+0.23 to
// +30 dB) and below it (0 to -20 dB).
constexpr uint16_t kVirtualBoost[128] = {
    1052,  1081,  1110,  1141,  1172,  1204,  1237,  1271,  1305,  1341,  1378,  1416,  1454,  1494,  1535,  1577,
    1620,  1664,  1710,  1757,  1805,  1854,  1905,  1957,  2010,  2065,  2122,  2180,  2239,  2301,  2364,  2428,
    2495,  2563,  2633,  2705,  2779,  2855,  2933,  3013,  3096,  3180,  3267,  3357,  3449,  3543,  3640,  3739,
    3842,  3947,  4055,  4166,  4280,  4397,  4517,  4640,  4767,  4898,  5032,  5169,  5311,  5456,  5605,  5758,
    5916,  6078,  6244,  6415,  6590,  6770,  6956,  7146,  7341,  7542,  7748,  7960,  8178,  8402,  8631,  8867,
    9110,  9359,  9615,  9878,  10148, 10426, 10711, 11004, 11305, 11614, 11932, 12258, 12593, 12938, 13292, 13655,
    14029, 14412, 14807, 15212, 15628, 16055, 16494, 16945, 17409, 17885, 18374, 18877, 19393, 19923, 20468, 21028,
    21603, 22194, 22801, 23425, 24065, 24724, 25400, 26095, 26808, 27541, 28295, 29069, 29864, 30681, 31520, 32382};
constexpr uint16_t kVirtualCut[128] = {
    1024, 1006, 988, 970, 952, 935, 918, 902, 886, 870, 854, 839, 824, 809, 794, 780, 766, 752, 739, 726, 713, 700,
    687,  675,  663, 651, 639, 628, 616, 605, 594, 584, 573, 563, 553, 543, 533, 524, 514, 505, 496, 487, 478, 470,
    461,  453,  445, 437, 429, 421, 414, 406, 399, 392, 385, 378, 371, 364, 358, 351, 345, 339, 333, 327, 321, 315,
    309,  304,  298, 293, 288, 283, 278, 273, 268, 263, 258, 254, 249, 244, 240, 236, 232, 227, 223, 219, 215, 211,
    208,  204,  200, 197, 193, 190, 186, 183, 180, 176, 173, 170, 167, 164, 161, 158, 155, 153, 150, 147, 145, 142,
    139,  137,  134, 132, 130, 127, 125, 123, 121, 118, 116, 114, 112, 110, 108, 106, 104, 102};

// Weights of a level increase (Q14 offsets, Q13 slopes), by how far up the
// range the level already is: large steps low in the range, small high up.
constexpr int16_t kOuterSlope[8] = {21793, 12517, 7189, 4129, 2372, 1362, 472, 78};
constexpr int16_t kOuterOffset[8] = {25395, 23911, 22206, 20737, 19612, 18805, 17951, 17367};
constexpr int16_t kInnerSlope[8] = {2063, 1731, 1452, 1218, 1021, 857, 597, 337};
constexpr int16_t kInnerOffset[8] = {18432, 18379, 18290, 18177, 18052, 17920, 17670, 17286};

constexpr int kEnergyBlocks = 10;
constexpr int16_t kMuteGuardMs = 8000;
constexpr int16_t kInnerChangeMs = 520;
constexpr int16_t kOuterChangeMs = 340;
constexpr int16_t kNormalVadThreshold = 400;
constexpr int kShortTermShift = 6;
constexpr int kLongTermShift = 10;
// The level target in envelope dB below full scale, and its offset to RMS.
constexpr int kAnalogTargetDb = 11;
constexpr int kEnvelopeToRmsDb = 9;

// Energy of a 16-block frame at `db` below full scale.
int32_t TargetEnergy(int db) {
  const double amplitude = 32767.0 * std::pow(10.0, -db / 20.0);
  return static_cast<int32_t>(std::lround(amplitude * amplitude * 16.0 / 128.0));
}

// Which of the eight weight curves applies to a level normalised to Q14.
int CurveFor(int16_t normalised) {
  constexpr int16_t kBounds[7] = {1311, 2621, 3932, 5243, 6554, 7864, 12124};
  int index = 0;
  while (index < 7 && normalised > kBounds[index]) ++index;
  return index;
}

uint16_t VirtualGain(int32_t index) {
  return index > 127 ? kVirtualBoost[index - 128] : kVirtualCut[127 - index];
}

}  // namespace

void AnalogStage::reset(bool adaptive_digital, int sample_rate_hz) {
  *this = AnalogStage{};
  adaptive_digital_ = adaptive_digital;
  rate_ = sample_rate_hz;
  min_level_ = 0;
  max_analog_ = 255;
  // Room above the analog range for digital gain, a quarter of the range.
  max_level_ = max_analog_ + (max_analog_ - min_level_) / 4;
  max_init_ = max_level_;
  zero_ctrl_max_ = max_analog_;
  mic_vol_ = adaptive_digital ? 127 : max_analog_;
  mic_ref_ = mic_vol_;
  mic_gain_index_ = 127;
  min_output_ = min_level_ + (((max_level_ - min_level_) * 10) >> 8);
  for (int32_t& e : energy_ring_) e = 1000;
  energy_160_ = 125 * kEnergyBlocks;
  energy_16_lp_ = 16284;
  mic_vad_.reset();
  // Energy limits around the analog target.
  const int target = kAnalogTargetDb + kEnvelopeToRmsDb;
  target_energy_ = kEnergyBlocks * TargetEnergy(target);
  start_upper_ = kEnergyBlocks * TargetEnergy(target - 1);
  start_lower_ = kEnergyBlocks * TargetEnergy(target + 1);
  upper_primary_ = kEnergyBlocks * TargetEnergy(target - 2);
  lower_primary_ = kEnergyBlocks * TargetEnergy(target + 2);
  upper_secondary_ = kEnergyBlocks * TargetEnergy(target - 5);
  lower_secondary_ = kEnergyBlocks * TargetEnergy(target + 5);
  upper_ = start_upper_;
  lower_ = start_lower_;
  energy_160_lp_ = target_energy_;
}

bool AnalogStage::addMic(const int16_t* low) {
  if (rate_ == 8000) return false;
  const int slot = queued_ > 0 ? 1 : 0;
  SubframePeaks(low, envelope_[slot]);
  for (int b = 0; b < kSubframes / 2; ++b) {
    int16_t block[16];
    if (rate_ == 16000) {
      HalveRate(low + b * 32, 32, block, down_state_);
    } else {
      std::copy_n(low + b * 16, 16, block);
    }
    int32_t energy = 0;
    for (int16_t v : block) energy += (v * v) >> 4;
    block_energy_[slot][b] = energy;
  }
  queued_ = queued_ == 0 ? 1 : 2;
  mic_vad_.process(low, kChunkSamples);
  return true;
}

int AnalogStage::virtualMic(int16_t* const* bands, int band_count, int level_in, bool hold) {
  // A chunk too faint, or too noise-like (many zero crossings at a low
  // energy), is one the level should not adapt to.
  const int16_t* low = bands[0];
  const uint32_t energy_limit = rate_ == 8000 ? 5500u : 11000u;
  uint32_t energy = static_cast<uint32_t>(low[0] * low[0]);
  int crossings = 0;
  for (int i = 1; i < kChunkSamples; ++i) {
    if (energy < energy_limit) energy += static_cast<uint32_t>(low[i] * low[i]);
    crossings += (low[i] ^ low[i - 1]) < 0 ? 1 : 0;
  }
  if (energy < 500 || crossings <= 5) {
    low_level_ = true;
  } else if (crossings <= 15) {
    low_level_ = false;
  } else if (energy <= energy_limit) {
    low_level_ = true;
  } else {
    low_level_ = crossings >= 20;
  }

  int32_t index = std::min(mic_vol_, max_analog_);
  uint16_t gain;
  if (level_in != mic_ref_) {
    // The level was changed from outside: start again from the top.
    mic_ref_ = level_in;
    mic_vol_ = 255;
    index = 255;
    gain = kVirtualBoost[127];
  } else {
    gain = VirtualGain(index);
  }
  bool saturated = false;
  for (int i = 0; i < kChunkSamples; ++i) {
    const int32_t scaled = (low[i] * gain) >> 10;
    const uint16_t used = gain;
    if (scaled > 32767 || scaled < -32768) {
      if (!hold && !saturated) {
        index = std::max<int32_t>(index, 128) - 1;
        gain = 1024;
      } else {
        gain = VirtualGain(index);
      }
      saturated = true;
    }
    virtual_gains_[i] = used;
    bands[0][i] = static_cast<int16_t>(std::clamp(scaled, -32768, 32767));
    for (int b = 1; b < band_count; ++b) {
      bands[b][i] = static_cast<int16_t>(std::clamp((bands[b][i] * used) >> 10, -32768, 32767));
    }
  }
  // The index reached is the level the next chunk starts from.
  mic_gain_index_ = index;
  mic_vol_ = index;
  addMic(bands[0]);
  return mic_gain_index_;
}

void AnalogStage::saturationControl(bool* saturated) {
  for (int k = 0; k < kSubframes; ++k) {
    const int16_t level = static_cast<int16_t>(envelope_[0][k] >> 20);
    if (level > 875) envelope_sum_ = static_cast<int16_t>(envelope_sum_ + level);
  }
  if (envelope_sum_ > 25000) {
    *saturated = true;
    envelope_sum_ = 0;
  }
  envelope_sum_ = static_cast<int16_t>((envelope_sum_ * 32440) >> 15);  // x 0.99
}

void AnalogStage::zeroControl(int32_t* level) {
  int64_t total = 0;
  for (int k = 0; k < kSubframes; ++k) total += envelope_[0][k];
  // A few non-zero samples per chunk still count as silence.
  ms_zero_ = total < 500 ? static_cast<int16_t>(ms_zero_ + 10) : int16_t{0};
  if (mute_guard_ms_ > 0) mute_guard_ms_ = static_cast<int16_t>(mute_guard_ms_ - 10);
  if (ms_zero_ > 500) {
    ms_zero_ = 0;
    // A silent microphone low in its range is raised by 10 %.
    const int32_t middle = (max_analog_ + min_level_ + 1) / 2;
    if (*level < middle) {
      *level = std::min((1126 * *level) >> 10, zero_ctrl_max_);
      mic_vol_ = *level;
    }
    active_speech_ = 0;
    energy_16_lp_max_ = 0;
    // The detector overreacts after a mute: hold increases for a while.
    mute_guard_ms_ = kMuteGuardMs;
  }
}

void AnalogStage::inactiveTalkerControl() {
  // After a long silence the detector fires on anything: raise its bar.
  const int16_t spread = mic_vad_.stdLongTerm();
  if (spread < 2500) {
    vad_threshold_ = 1500;
  } else {
    int16_t wanted = kNormalVadThreshold;
    if (spread < 4500) wanted = static_cast<int16_t>(wanted + (4500 - spread) / 2);
    vad_threshold_ = static_cast<int16_t>((wanted + 31 * vad_threshold_) >> 5);
  }
}

int32_t AnalogStage::raised(int32_t level, bool outer) const {
  int16_t normalised = 16384;
  if (max_init_ != min_level_) normalised = static_cast<int16_t>(((level - min_level_) << 14) / (max_init_ - min_level_));
  const int curve = CurveFor(normalised);
  const int16_t weight =
      outer ? static_cast<int16_t>(kOuterOffset[curve] - ((kOuterSlope[curve] * normalised) >> 13))
            : static_cast<int16_t>(kInnerOffset[curve] - ((kInnerSlope[curve] * normalised) >> 13));
  const uint32_t product = static_cast<uint32_t>(weight) * static_cast<uint32_t>(level - min_level_);
  return static_cast<int32_t>(product >> 14) + min_level_;
}

bool AnalogStage::processAnalog(int level_in, int* level_out) {
  int32_t level = level_in;
  if (level > max_analog_ || level < min_level_) return false;
  if (first_call_) {
    first_call_ = false;
    // A real microphone set very low at start is raised at once.
    const int32_t floor = min_level_ + (((max_level_ - min_level_) * 51) >> 9);
    if (level < floor && !adaptive_digital_) level = floor;
    mic_vol_ = level;
  }
  // At the top of the analog range the level in use may be above it.
  if (level == max_analog_ && mic_vol_ > max_analog_) level = mic_vol_;
  // A level set very low by hand is raised.
  if (level != mic_vol_ && level < min_output_) {
    level = min_level_ + (((max_level_ - min_level_) * 51) >> 9);
    mic_vol_ = level;
  }
  if (level != mic_vol_) {
    if (level_in == last_in_level_) {
      level = mic_vol_;
    } else {
      mic_vol_ = level;
    }
  }
  max_level_ = std::max(max_level_, level);
  last_in_level_ = level_in;
  const int32_t last_vol = mic_vol_;

  bool saturated = false;
  saturationControl(&saturated);
  if (saturated) {
    // Always allowed: lower by about 0.9 and restart the slow measures.
    energy_160_lp_ = (energy_160_lp_ / 8) * 7;
    zero_ctrl_max_ = mic_vol_;
    mic_vol_ = static_cast<int32_t>((29591u * static_cast<uint32_t>(level - min_level_)) >> 15) + min_level_;
    mic_vol_ = std::min(mic_vol_, last_vol - 2);
    level = mic_vol_;
    ms_too_high_ = -100;
    active_speech_ = 0;
    energy_16_lp_max_ = 0;
    speech_inner_ms_ = kInnerChangeMs;
    speech_outer_ms_ = kOuterChangeMs;
    change_to_slow_ = 0;
    mute_guard_ms_ = 0;
    upper_ = start_upper_;
    lower_ = start_lower_;
  }
  zeroControl(&level);
  inactiveTalkerControl();

  const int16_t log_ratio = mic_vad_.logRatio();
  for (int b = 0; b < kSubframes / 2; ++b) {
    const int32_t energy = block_energy_[0][b];
    energy_160_ += (energy - energy_ring_[energy_pos_]) >> 3;
    energy_ring_[energy_pos_] = energy;
    energy_pos_ = (energy_pos_ + 1) % kEnergyBlocks;
    energy_16_lp_ += (energy - energy_16_lp_) >> kShortTermShift;
    if (log_ratio <= vad_threshold_) continue;

    // Speech: during its first 250 ms the slow measure is re-seeded from
    // the loudest short-term block.
    if (active_speech_ < 250) {
      active_speech_ = static_cast<int16_t>(active_speech_ + 2);
      energy_16_lp_max_ = std::max(energy_16_lp_max_, energy_16_lp_);
    } else if (active_speech_ == 250) {
      active_speech_ = static_cast<int16_t>(active_speech_ + 2);
      energy_160_lp_ = (energy_16_lp_max_ >> 3) * kEnergyBlocks;
    }
    energy_160_lp_ += (energy_160_ - energy_160_lp_) >> kLongTermShift;

    if (energy_160_lp_ > upper_secondary_ || energy_160_lp_ > upper_) {
      const bool outer = energy_160_lp_ > upper_secondary_;
      ms_too_high_ = static_cast<int16_t>(ms_too_high_ + 2);
      ms_too_low_ = 0;
      change_to_slow_ = 0;
      if (ms_too_high_ > (outer ? speech_outer_ms_ : speech_inner_ms_)) {
        ms_too_high_ = 0;
        // Lower the level (by 0.95 far above the target, 0.965 near it)
        // and the measure by 0.8 dB; shrink the digital headroom.
        energy_160_lp_ = outer ? (energy_160_lp_ >> 6) * 53 : (energy_160_lp_ / 64) * 53;
        max_level_ = std::max((15 * max_level_ + mic_vol_) / 16, max_analog_);
        zero_ctrl_max_ = mic_vol_;
        const uint32_t factor = outer ? 31130u : 31621u;
        mic_vol_ = static_cast<int32_t>((factor * static_cast<uint32_t>(level - min_level_)) >> 15) + min_level_;
        mic_vol_ = std::min(mic_vol_, last_vol - 1);
        level = mic_vol_;
        if (outer) {
          active_speech_ = 0;
          energy_16_lp_max_ = 0;
        }
      }
    } else if (energy_160_lp_ < lower_secondary_ || energy_160_lp_ < lower_) {
      const bool outer = energy_160_lp_ < lower_secondary_;
      ms_too_high_ = 0;
      change_to_slow_ = 0;
      ms_too_low_ = static_cast<int16_t>(ms_too_low_ + 2);
      if (ms_too_low_ > (outer ? speech_outer_ms_ : speech_inner_ms_)) {
        ms_too_low_ = 0;
        energy_160_lp_ = (energy_160_lp_ / 64) * 67;  // +0.2 dB
        mic_vol_ = std::max(raised(level, outer), last_vol + (outer ? 2 : 1));
        level = mic_vol_;
      }
    } else {
      // In range: after 4 s there, narrow the band and slow down.
      if (change_to_slow_ > 4000) {
        speech_inner_ms_ = 1000;
        speech_outer_ms_ = 500;
        upper_ = upper_primary_;
        lower_ = lower_primary_;
      } else {
        change_to_slow_ = static_cast<int16_t>(change_to_slow_ + 2);
      }
      ms_too_low_ = 0;
      ms_too_high_ = 0;
      mic_vol_ = level;
    }
  }
  // No increase right after a mute.
  if (mute_guard_ms_ > 0 && mute_guard_ms_ < kMuteGuardMs) mic_vol_ = std::min(mic_vol_, last_vol);
  mic_vol_ = std::clamp(mic_vol_, min_output_, max_level_);
  *level_out = std::min(mic_vol_, max_analog_);
  return true;
}

void AnalogStage::popQueue() {
  if (queued_ > 1) {
    std::copy_n(envelope_[1], kSubframes, envelope_[0]);
    std::copy_n(block_energy_[1], kSubframes / 2, block_energy_[0]);
  }
  if (queued_ > 0) --queued_;
}

}  // namespace orvan::dorevi::agc
