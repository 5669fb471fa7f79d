// The audio encoder factory of orvan/webrtc_audio_encoder_factory.h and the
// AAC encoder behind it (the SDK's AAC encoder, orvan/audio_encoder.h, as
// libwebrtc sees an encoder).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/audio_codecs/audio_encoder.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/scoped_refptr.h"
#include "orvan/audio_encoder.h"
#include "orvan/webrtc_audio_encoder_factory.h"

namespace orvan {
namespace internal {

// "aac", "mp4a-latm" or "mpeg4-generic", in any case.
bool IsAacFormatName(const std::string& name);

// The SDK's AAC encoder as libwebrtc sees it: 10 ms calls collected into
// 1024-sample blocks; each payload is one access unit behind its RFC 3640
// AU-header section (16 bits of header lengths, a 13-bit size and a 3-bit
// index), stamped with the RTP timestamp of the block encoded in the call
// that completed it. Called on libwebrtc's audio encoder thread.
class AACWebRTCAudioEncoder : public webrtc::AudioEncoder {
 public:
  static constexpr int kPayloadType = 96;

  AACWebRTCAudioEncoder(int sampleRate, int channels, int bitrate);
  ~AACWebRTCAudioEncoder() override;

  bool initialized() const { return initialized_; }

  int SampleRateHz() const override { return sampleRate_; }
  int RtpTimestampRateHz() const override { return sampleRate_; }
  size_t NumChannels() const override { return static_cast<size_t>(channels_); }
  int GetTargetBitrate() const override { return bitrate_; }
  size_t Num10MsFramesInNextPacket() const override { return 2; }
  size_t Max10MsFramesInAPacket() const override { return 6; }
  absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange() const override;
  void Reset() override;

 protected:
  EncodedInfo EncodeImpl(uint32_t rtpTimestamp, rtc::ArrayView<const int16_t> audio,
                         rtc::Buffer* encoded) override;

 private:
  std::unique_ptr<IAudioEncoder> encoder_;
  const int sampleRate_;
  const int channels_;
  const int bitrate_;
  bool initialized_ = false;
  std::mutex mutex_;
  std::vector<int16_t> pending_;
  std::vector<uint8_t> packet_;  // the last unit the encoder delivered
  uint32_t firstSampleTimestamp_ = 0;
  bool firstSampleValid_ = false;
  uint32_t packetTimestamp_ = 0;
};

}  // namespace internal
}  // namespace orvan
