// orvan::VideoEncoderFactory: the SDK's one publisher video encoder (H.264,
// platform encoder first, OpenH264 behind it) and what it can do.
#include "encoder/webrtc_video_encoder_factory.h"
#include "orvan/video_encoder.h"
#include "rtc_base/logging.h"
#include "streaming_manager/webrtc_encoder_adapter.h"

namespace orvan {
namespace {

constexpr char kTag[] = "VideoEncoderFactory";
constexpr int32_t kMaxEncodeSide = 4096;

}  // namespace

std::unique_ptr<IVideoEncoder> VideoEncoderFactory::create(const VideoEncoderConfig& config) {
  std::unique_ptr<webrtc::VideoEncoderFactory> factory = internal::CreateWebRTCVideoEncoderFactory({"H264"});
  if (!factory) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create WebRTC encoder factory";
    return nullptr;
  }
  auto encoder = std::make_unique<internal::WebRTCEncoderAdapter>(std::move(factory));
  if (encoder->initialize(config) != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize encoder";
    return nullptr;
  }
  RTC_LOG(LS_INFO) << kTag << ": Created encoder with fallback support (HW -> SW)";
  return encoder;
}

std::unique_ptr<IVideoEncoder> VideoEncoderFactory::create(EncoderType type, const VideoEncoderConfig& config) {
  RTC_LOG(LS_INFO) << kTag << ": create(type=" << static_cast<int>(type) << ") - using unified fallback encoder";
  return create(config);
}

std::vector<EncoderCapability> VideoEncoderFactory::getAvailableEncoders() {
  EncoderCapability capability;
  capability.type = EncoderType::WebRTC;
  capability.name = "OpenH264 (WebRTC)";
  capability.codecs = {VideoCodecType::H264};
  capability.maxWidth = kMaxEncodeSide;
  capability.maxHeight = kMaxEncodeSide;
  capability.hardware = false;
  capability.flag2 = false;
  capability.flag3 = true;
  capability.flag4 = true;
  return {capability};
}

bool VideoEncoderFactory::isEncoderAvailable(EncoderType type) {
  return type == EncoderType::Default || type == EncoderType::WebRTC || type == EncoderType::Platform;
}

bool VideoEncoderFactory::isHardwareEncodingAvailable(VideoCodecType codec) {
  for (const EncoderCapability& capability : getAvailableEncoders()) {
    if (!capability.hardware) continue;
    for (VideoCodecType listed : capability.codecs) {
      if (listed == codec) return true;
    }
  }
  return false;
}

}  // namespace orvan
