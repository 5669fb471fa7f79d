#include "encoder/webrtc_video_encoder_factory.h"

#include "absl/strings/match.h"
#include "encoder/video_encoder_fallback_wrapper.h"
#include "encoder/video_encoder_impl.h"
#include "encoder/vt_video_encoder_core.h"
#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "media/base/codec.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "platform/codec_support.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "WebRTCVideoEncoderFactory";
constexpr char kH264[] = "H264";
constexpr char kH265[] = "H265";

bool SameName(const std::string& a, const char* b) { return absl::EqualsIgnoreCase(a, b); }

}  // namespace

bool IsSoftwareEncodingForced() {
  const std::optional<bool> forced = InternalConfig::instance().getBool("encoder", "force_software");
  return forced.value_or(false);
}

std::vector<webrtc::SdpVideoFormat> SdkH264Formats() {
  std::vector<webrtc::SdpVideoFormat> formats;
  for (webrtc::H264Profile profile : {webrtc::H264Profile::kProfileBaseline,
                                      webrtc::H264Profile::kProfileConstrainedBaseline,
                                      webrtc::H264Profile::kProfileMain}) {
    for (const char* mode : {"1", "0"}) {
      formats.push_back(webrtc::CreateH264Format(profile, webrtc::H264Level::kLevel3_1, mode, false));
    }
  }
  return formats;
}

WebRTCVideoEncoderFactory::WebRTCVideoEncoderFactory(const std::vector<std::string>& codecNames) {
  std::string joined;
  for (const std::string& name : codecNames) {
    if (!PlatformCanEncode(name)) {
      RTC_LOG(LS_INFO) << kTag << ": " << name << " not encodable on this platform, skipped";
      continue;
    }
    codecs_.push_back(name);
    joined += (joined.empty() ? "" : ",") + name;
  }
  RTC_LOG(LS_INFO) << kTag << ": Created, codecs=" << joined;
}

WebRTCVideoEncoderFactory::~WebRTCVideoEncoderFactory() { RTC_LOG(LS_INFO) << kTag << ": Destroyed"; }

bool WebRTCVideoEncoderFactory::PlatformCanEncode(const std::string& name) {
  if (SameName(name, kH264)) return PlatformHasH264Encoder() || webrtc::H264Encoder::IsSupported();
  if (SameName(name, kH265)) return PlatformSupportsH265();
  return false;
}

bool WebRTCVideoEncoderFactory::IsEnabled(const std::string& name) const {
  for (const std::string& codec : codecs_) {
    if (absl::EqualsIgnoreCase(codec, name)) return true;
  }
  return false;
}

std::vector<webrtc::SdpVideoFormat> WebRTCVideoEncoderFactory::GetSupportedFormats() const {
  std::vector<webrtc::SdpVideoFormat> formats;
  // H.265 has no software encoder: while hardware encoders are switched off it
  // is not offered, so a peer never negotiates a codec that cannot be made.
  const bool forced = IsSoftwareEncodingForced();
  for (const std::string& name : codecs_) {
    if (SameName(name, kH264)) {
      const std::vector<webrtc::SdpVideoFormat> h264 = SdkH264Formats();
      formats.insert(formats.end(), h264.begin(), h264.end());
    } else if (SameName(name, kH265) && !forced) {
      formats.emplace_back(kH265);
    }
  }
  RTC_LOG(LS_INFO) << kTag << ": GetSupportedFormats returned " << formats.size() << " formats";
  return formats;
}

webrtc::VideoEncoderFactory::CodecSupport WebRTCVideoEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string>) const {
  CodecSupport support;
  support.is_supported = IsEnabled(format.name) && !(SameName(format.name, kH265) && IsSoftwareEncodingForced());
  support.is_power_efficient = true;
  RTC_LOG(LS_VERBOSE) << kTag << ": QueryCodecSupport for " << format.name
                      << ": supported=" << (support.is_supported ? 1 : 0);
  return support;
}

std::unique_ptr<webrtc::VideoEncoder> WebRTCVideoEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  RTC_LOG(LS_INFO) << kTag << ": Create encoder for format: " << format.name;
  const bool skipHardware = IsSoftwareEncodingForced();
  if (skipHardware) {
    RTC_LOG(LS_WARNING) << kTag << ": encoder.force_software=true — " << "hardware encoders skipped, software only";
  }
  if (!IsEnabled(format.name)) {
    RTC_LOG(LS_WARNING) << kTag << ": " << format.name << " not enabled on this factory";
    return nullptr;
  }
  const cricket::VideoCodec codec(format);
  if (SameName(format.name, kH264)) {
    std::vector<std::unique_ptr<webrtc::VideoEncoder>> encoders;
    if (!skipHardware && PlatformHasH264Encoder()) {
      std::unique_ptr<IVideoEncoderCore> core = CreateVTVideoEncoderCore();
      if (!core) {
        RTC_LOG(LS_WARNING) << kTag << ": Failed to create VTVideoEncoderCore";
      } else {
        encoders.push_back(std::make_unique<VideoEncoderImpl>(codec, std::move(core), 0, 0));
        RTC_LOG(LS_INFO) << kTag << ": Created VTVideoEncoderCore with VideoEncoderImpl wrapper";
      }
    }
    if (webrtc::H264Encoder::IsSupported()) {
      if (std::unique_ptr<webrtc::VideoEncoder> software = webrtc::H264Encoder::Create(codec)) {
        RTC_LOG(LS_INFO) << kTag << ": Created WebRTC built-in H.264 encoder as fallback";
        encoders.push_back(std::move(software));
      }
    }
    if (encoders.empty()) {
      RTC_LOG(LS_ERROR) << kTag << ": No H.264 encoder available";
      return nullptr;
    }
    return CreateVideoEncoderFallbackWrapper(std::move(encoders));
  }
  std::unique_ptr<IVideoEncoderCore> core = skipHardware ? nullptr : CreateVTVideoEncoderCore();
  if (!core) {
    RTC_LOG(LS_ERROR) << kTag << ": No H.265 encoder available";
    return nullptr;
  }
  RTC_LOG(LS_INFO) << kTag << ": Created VTVideoEncoderCore (HEVC) with VideoEncoderImpl wrapper";
  return std::make_unique<VideoEncoderImpl>(codec, std::move(core), 0, 0);
}

std::unique_ptr<webrtc::VideoEncoderFactory> CreateWebRTCVideoEncoderFactory(
    const std::vector<std::string>& codecNames) {
  return std::make_unique<WebRTCVideoEncoderFactory>(codecNames);
}

}  // namespace orvan::internal
