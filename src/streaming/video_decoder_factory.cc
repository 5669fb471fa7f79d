#include "streaming/video_decoder_factory.h"

#include <strings.h>

#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/video_decoder_software_fallback_wrapper.h"
#include "internal/remote_config.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "internal/webrtc_compat.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "platform/codec_support.h"
#include "platform/hw_video_decoder.h"
#include "streaming/video_decoder_fallback_wrapper.h"
#include "streaming/webrtc_hw_video_decoder.h"

namespace orvan::internal {
namespace {

constexpr char kH264[] = "H264";
constexpr char kH265[] = "H265";

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool SoftwareDecodingForced() { return streaming::remoteForceSoftwareDecoder().value_or(false); }

class OrvanVideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit OrvanVideoDecoderFactory(const std::vector<std::string>& codecNames)
      : builtin_(webrtc::CreateBuiltinVideoDecoderFactory()) {
    for (const std::string& name : codecNames) {
      if (SameName(name, kH264) || SameName(name, kH265)) hardwareNames_.push_back(name);
    }
  }

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats;
    for (const std::string& name : hardwareNames_) {
      if (SameName(name, kH264)) {
        // The formats the SDK encoder offers, all of which libavcodec decodes:
        // an answer then lists every H.264 format this side may send.
        const std::vector<webrtc::SdpVideoFormat> h264 = SdkH264Formats();
        formats.insert(formats.end(), h264.begin(), h264.end());
      } else if (hevcOffered()) {
        formats.push_back(webrtc::SdpVideoFormat(kH265));
      }
    }
    return formats;
  }

  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format, bool referenceScaling) const override {
    CodecSupport support;
    for (const std::string& name : hardwareNames_) {
      if (!SameName(format.name, name.c_str())) continue;
      support.is_supported = !SameName(name, kH265) || hevcOffered();
    }
    return support;
  }

  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override {
    int codec = 0;
    if (SameName(format.name, kH264)) {
      codec = kVideoCodecIdH264;
    } else {
      bool hevc = false;
      for (const std::string& name : hardwareNames_) {
        if (SameName(format.name, name.c_str())) hevc = SameName(name, kH265);
      }
      if (!hevc) return builtin_->CreateVideoDecoder(format);
      codec = kVideoCodecIdHevc;
    }
    auto adapter = std::make_unique<WebRtcHwVideoDecoder>(codec);
    std::unique_ptr<webrtc::VideoDecoder> software = builtin_->CreateVideoDecoder(format);
    if (!software) return adapter;
    return webrtc::CreateVideoDecoderSoftwareFallbackWrapper(std::move(software), std::move(adapter));
  }

 private:
  // H.265 needs both ends here. With software decoding forced it could not be
  // decoded at all (libwebrtc has no software H.265 decoder to fall back to),
  // so it is not offered then.
  static bool hevcOffered() { return PlatformSupportsH265() && !SoftwareDecodingForced(); }

  std::unique_ptr<webrtc::VideoDecoderFactory> builtin_;
  std::vector<std::string> hardwareNames_;
};

}  // namespace

std::unique_ptr<IVideoDecoder> createVideoDecoder(int codec, void* device, std::string* reason) {
  if (codec != kVideoCodecIdH264 && codec != kVideoCodecIdHevc) return nullptr;
  if (SoftwareDecodingForced()) {
    const int version = streaming::remoteConfigVersion();
    RTC_LOG(LS_INFO) << "[VideoDecoderFactory] 远程配置要求强制软解" << "（config version=" << version
                     << "），跳过平台硬解码器";
    if (reason) *reason = "forced by remote config (version " + std::to_string(version) + ")";
    return nullptr;
  }
  std::vector<std::unique_ptr<IVideoDecoder>> candidates;
  candidates.push_back(std::make_unique<VTVideoDecoder>());
  return std::make_unique<FallbackDecoderWrapper>(std::move(candidates));
}

std::unique_ptr<webrtc::VideoDecoderFactory> CreatePlatformVideoDecoderFactory(
    const std::vector<std::string>& codecNames) {
  return std::make_unique<OrvanVideoDecoderFactory>(codecNames);
}

std::unique_ptr<webrtc::VideoEncoderFactory> CreatePlatformVideoEncoderFactory() {
  return CreateWebRTCVideoEncoderFactory({kH264});
}

}  // namespace orvan::internal
