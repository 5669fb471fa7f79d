#include "streaming/audio_device_module/dorevi_uplink_stage.h"

#include <array>
#include <optional>

#include "dorevi/microphone_preset.h"
#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "streaming/audio_device_module/echo_reference_chunk.h"

namespace orvan::streaming {
namespace {

constexpr char kTag[] = "EchoReferenceTap";
constexpr char kAudioSection[] = "audio";
constexpr char kNlpKey[] = "aec_nlp";
constexpr int kDefaultNlpMode = 2;
constexpr int kChunkFrames = kEchoReferenceFrames;

}  // namespace

int DoreviUplinkStage::ConfiguredNlpMode() {
  const std::optional<int32_t> value = internal::InternalConfig::instance().getInt(kAudioSection, kNlpKey);
  if (!value) return kDefaultNlpMode;
  if (*value < 0 || *value > 2) {
    RTC_LOG(LS_WARNING) << kTag << ": invalid [audio].aec_nlp " << *value << ", using " << kDefaultNlpMode;
    return kDefaultNlpMode;
  }
  return *value;
}

DoreviUplinkStage::DoreviUplinkStage(int nlpMode) {
  const aec_uplink_config config = dorevi::MicrophonePreset(nlpMode);
  aec_uplink* made = nullptr;
  const int result = aec_uplink_create(&config, &made);
  if (result == AEC_WARN_AI_NLP_UNAVAILABLE && made) {
    RTC_LOG(LS_WARNING) << kTag << ": dorevi AI NLP unavailable, traditional NLP only";
    uplink_ = made;
    return;
  }
  if (result != AEC_OK || !made) {
    RTC_LOG(LS_ERROR) << kTag << ": dorevi create failed: " << result;
    aec_uplink_destroy(made);
    return;
  }
  RTC_LOG(LS_WARNING) << kTag << ": dorevi created, nlp_mode=" << nlpMode;
  uplink_ = made;
}

DoreviUplinkStage::~DoreviUplinkStage() { aec_uplink_destroy(uplink_); }

int DoreviUplinkStage::process(const int16_t* referenceStereo, int16_t* mic, int channels) {
  if (!uplink_) return AEC_ERR_STATE;
  std::array<int16_t, kChunkFrames> reference{};
  std::array<int16_t, kChunkFrames> capture{};
  std::array<int16_t, kChunkFrames> output{};
  for (int i = 0; i < kChunkFrames; ++i) {
    // Means truncated toward zero, as integer division does.
    reference[static_cast<size_t>(i)] =
        static_cast<int16_t>((referenceStereo[2 * i] + referenceStereo[2 * i + 1]) / 2);
    capture[static_cast<size_t>(i)] =
        channels == 2 ? static_cast<int16_t>((mic[2 * i] + mic[2 * i + 1]) / 2) : mic[i];
  }
  int result = aec_uplink_process_render_audio(uplink_, 0, reference.data(), kChunkFrames);
  if (result == AEC_OK) {
    result = aec_uplink_process_capture_audio(uplink_, capture.data(), output.data(), kChunkFrames, 0);
  }
  if (result != AEC_OK) return result;
  for (int i = 0; i < kChunkFrames; ++i) {
    for (int c = 0; c < channels; ++c) mic[i * channels + c] = output[static_cast<size_t>(i)];
  }
  return AEC_OK;
}

}  // namespace orvan::streaming
