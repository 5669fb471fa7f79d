// orvan-aac-factory: what a program that builds its own peer connections does
// with the SDK's audio encoder factory: list the codecs it offers and encode
// a second of a 440 Hz stereo tone as AAC in RTP ("mpeg4-generic").
// Prints one line per codec and a summary; exit 0 when AAC and Opus are both
// offered and the AAC encoder gave packets, else 1.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/scoped_refptr.h"
#include "orvan/webrtc_audio_encoder_factory.h"
#include "rtc_base/buffer.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kPayloadType = 96;
constexpr int kSamplesPer10Ms = kRate / 100;
constexpr double kToneHz = 440;

}  // namespace

int main() {
  rtc::scoped_refptr<webrtc::AudioEncoderFactory> factory = orvan::CreateWebRTCAudioEncoderFactory();
  if (!factory) {
    std::printf("failed: no factory\n");
    return 1;
  }
  bool aac = false;
  bool opus = false;
  for (const webrtc::AudioCodecSpec& spec : factory->GetSupportedEncoders()) {
    std::printf("codec %s/%d/%zu\n", spec.format.name.c_str(), spec.format.clockrate_hz, spec.format.num_channels);
    aac = aac || spec.format.name == "mpeg4-generic";
    opus = opus || spec.format.name == "opus";
  }

  const webrtc::SdpAudioFormat format("mpeg4-generic", kRate, kChannels);
  std::unique_ptr<webrtc::AudioEncoder> encoder = factory->MakeAudioEncoder(kPayloadType, format, absl::nullopt);
  if (!encoder) {
    std::printf("failed: no AAC encoder\n");
    return 1;
  }
  std::vector<int16_t> pcm(kSamplesPer10Ms * kChannels);
  size_t packets = 0;
  size_t bytes = 0;
  uint32_t timestamp = 0;
  for (int block = 0; block < 100; ++block) {
    for (int i = 0; i < kSamplesPer10Ms; ++i) {
      const double t = static_cast<double>(block * kSamplesPer10Ms + i) / kRate;
      const auto sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kToneHz * t));
      for (int c = 0; c < kChannels; ++c) pcm[i * kChannels + c] = sample;
    }
    rtc::Buffer out;
    const webrtc::AudioEncoder::EncodedInfo info = encoder->Encode(timestamp, pcm, &out);
    timestamp += kSamplesPer10Ms;
    if (info.encoded_bytes > 0) {
      ++packets;
      bytes += info.encoded_bytes;
    }
  }
  std::printf("aac: %zu packets, %zu bytes\n", packets, bytes);
  return aac && opus && packets > 0 ? 0 : 1;
}
