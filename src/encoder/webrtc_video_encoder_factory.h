// The SDK's libwebrtc video encoder factory: H.264 over the platform encoder
// core with libwebrtc's OpenH264 as software fallback, H.265 over the core
// alone (offered only where H.265 can be both encoded and decoded).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/video_encoder_factory.h"

namespace orvan::internal {

// The enabled list never changes after construction and every operation only
// reads it and the internal configuration: callable from any libwebrtc thread.
class WebRTCVideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit WebRTCVideoEncoderFactory(const std::vector<std::string>& codecNames);
  ~WebRTCVideoEncoderFactory() override;

  // "H264", or "H265" where this machine has an H.265 encoder and decoder;
  // case-insensitive.
  static bool PlatformCanEncode(const std::string& name);
  bool IsEnabled(const std::string& name) const;
  const std::vector<std::string>& enabledCodecs() const { return codecs_; }

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalabilityMode) const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

 private:
  std::vector<std::string> codecs_;
};

std::unique_ptr<webrtc::VideoEncoderFactory> CreateWebRTCVideoEncoderFactory(
    const std::vector<std::string>& codecNames);

// Whether the internal configuration switch encoder.force_software is true.
bool IsSoftwareEncodingForced();

// The H.264 formats the SDK encodes and decodes: Baseline, Constrained Baseline
// and Main at level 3.1, each in packetization modes "1" and "0", in that
// order. The encoder and the decoder factory both advertise exactly these, so
// a peer connection never answers fewer H.264 formats than it could send.
std::vector<webrtc::SdpVideoFormat> SdkH264Formats();

}  // namespace orvan::internal
