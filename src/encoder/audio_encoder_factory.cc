// orvan::AudioEncoderFactory: the publishers' audio encoders by codec.
#include "encoder/coreaudio_aac_encoder.h"
#include "encoder/webrtc_opus_audio_encoder.h"
#include "orvan/audio_encoder.h"
#include "rtc_base/logging.h"

namespace orvan {
namespace {
constexpr char kTag[] = "AudioEncoderFactory";
}  // namespace

std::unique_ptr<IAudioEncoder> AudioEncoderFactory::create(const AudioEncoderConfig& config) {
  RTC_LOG(LS_INFO) << kTag << ": Creating audio encoder - codec=" << AudioCodecName(config.codec) << ", "
                   << config.sampleRate << "Hz, " << config.channels << " channels, " << config.bitrate << "bps";
  switch (config.codec) {
    case AudioCodecType::AAC:
      return CreateCoreAudioAACEncoder();
    case AudioCodecType::Opus:
      return internal::createWebRTCOpusEncoder();
    case AudioCodecType::MP3:
      RTC_LOG(LS_ERROR) << kTag << ": MP3 encoder not supported";
      return nullptr;
    case AudioCodecType::PCM:
      RTC_LOG(LS_ERROR) << kTag << ": PCM passthrough not implemented";
      return nullptr;
  }
  RTC_LOG(LS_ERROR) << kTag << ": Unknown codec type";
  return nullptr;
}

bool AudioEncoderFactory::isCodecSupported(AudioCodecType codec) {
  return codec == AudioCodecType::AAC || codec == AudioCodecType::Opus;
}

}  // namespace orvan
