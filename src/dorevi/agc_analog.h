// The level half of the legacy gain control: the microphone analysis
// (envelopes, energies, voice detector), the virtual microphone that scales
// the capture by a level index, and the level controller that moves the
// capture level (0..255) toward a target speech energy, with its
// saturation, silence and inactive-talker controls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dorevi/agc_digital.h"

namespace orvan::dorevi::agc {

class AnalogStage {
 public:
  // Starts afresh for capture levels 0..255. adaptive_digital: the level is
  // virtual (starts at the mid-point 127) instead of a real microphone's.
  void reset(bool adaptive_digital, int sample_rate_hz);

  // Envelope, energies and voice detector of one 160-sample lowest band;
  // the samples are not changed. False at a sample rate of 8000.
  bool addMic(const int16_t* low);

  // Scales `bands` bands of 160 samples by the level index's gain, then
  // analyses them. A saturating sample lowers the index by one step unless
  // `hold` is set (two calls in three hold), after which the call runs at
  // unity gain. Returns the index it ended with: the capture level out.
  int virtualMic(int16_t* const* bands, int band_count, int level_in, bool hold);
  // The gain (Q10) each sample of the last virtual-microphone chunk got.
  const uint16_t* virtualGains() const { return virtual_gains_; }
  // Whether the last virtual-microphone chunk was too faint or too noisy to
  // adapt to.
  bool lowLevel() const { return low_level_; }

  // Moves the level from `level_in` by the last analysed chunk; false when
  // `level_in` lies outside the range. *level_out gets the new level.
  bool processAnalog(int level_in, int* level_out);
  // Drops the analysed chunk from the queue once it has been processed.
  void popQueue();

 private:
  void saturationControl(bool* saturated);
  void zeroControl(int32_t* level);
  void inactiveTalkerControl();
  // Raises the level after too long a quiet stretch of speech.
  int32_t raised(int32_t level, bool outer) const;

  bool adaptive_digital_ = false;
  int rate_ = 16000;
  // Levels (scale 0: the 0..255 range is used as is).
  int32_t min_level_ = 0, max_analog_ = 255, max_level_ = 318, max_init_ = 318, min_output_ = 12;
  int32_t zero_ctrl_max_ = 255, mic_vol_ = 255, mic_ref_ = 255, mic_gain_index_ = 127, last_in_level_ = 0;
  bool first_call_ = true;
  bool low_level_ = false;
  uint16_t virtual_gains_[kChunkSamples] = {};
  // Target energies (ten 16-sample blocks, Q-7).
  int32_t target_energy_ = 0, start_upper_ = 0, start_lower_ = 0, upper_primary_ = 0, lower_primary_ = 0,
          upper_secondary_ = 0, lower_secondary_ = 0, upper_ = 0, lower_ = 0;
  int32_t energy_160_ = 0, energy_16_lp_ = 0, energy_160_lp_ = 0, energy_16_lp_max_ = 0;
  int32_t energy_ring_[10] = {};
  int energy_pos_ = 0;
  int32_t block_energy_[2][5] = {};
  int32_t envelope_[2][kSubframes] = {};
  int queued_ = 0;
  int16_t envelope_sum_ = 0, vad_threshold_ = 400;
  int16_t ms_too_low_ = 0, ms_too_high_ = 0, change_to_slow_ = 0, ms_zero_ = 0;
  int16_t speech_inner_ms_ = 520, speech_outer_ms_ = 340, active_speech_ = 0, mute_guard_ms_ = 0;
  int32_t down_state_[8] = {};
  LevelVad mic_vad_;
};

}  // namespace orvan::dorevi::agc
