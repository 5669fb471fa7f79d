#include "dorevi/microphone_preset.h"

namespace orvan::dorevi {
namespace {

constexpr int kRateHz = 48000;
constexpr int kProcessingRateHz = 16000;
constexpr int kFilterLengthMs = 48;
constexpr int kNlpLevelByScenario = -1;
constexpr int kDelaySearchLength = 512;
constexpr int kDelayHoldMs = 5000;
constexpr int kAiNlpResetPeriod = 6400;
constexpr float kAiNlpResetFactor = 0.9f;
constexpr int kScenario = 3;

}  // namespace

aec_uplink_config MicrophonePreset(int nlp_mode) {
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.sample_rate_hz = kRateHz;
  c.processing_rate_hz = kProcessingRateHz;
  c.render_channels = 1;
  c.capture_channels = 1;
  c.filter_length = kFilterLengthMs;
  c.nlp_mode = nlp_mode;
  c.nlp_level = kNlpLevelByScenario;
  c.delay_search_length = kDelaySearchLength;
  c.delay_hold = kDelayHoldMs;
  c.ai_nlp_reset_period = kAiNlpResetPeriod;
  c.ai_nlp_reset_factor = kAiNlpResetFactor;
  c.ai_nlp_budget_us = 0;
  c.reserved_24 = 1;
  c.scenario = kScenario;
  c.ans_enabled = 1;
  c.agc_enabled = 0;
  return c;
}

}  // namespace orvan::dorevi
