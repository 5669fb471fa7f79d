#include "forwarding_codecs.h"

#include <mutex>

#include "absl/strings/match.h"
#include "api/video/encoded_image.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"
#include "forwarded_frame.h"
#include "media/base/media_constants.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/codecs/h265/include/h265_globals.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace orvan::media {
namespace {

// Hands on the forwarded frame that a video frame carries. A viewer starts,
// and starts over after a missed frame or a rebound slot, at a key frame: the
// frames before it would not decode, and the publisher is asked for one.
//
// Threads: libwebrtc's encoder queue of one sender.
class PassThroughVideoEncoder : public webrtc::VideoEncoder {
 public:
  explicit PassThroughVideoEncoder(const webrtc::SdpVideoFormat& format)
      : codecType_(webrtc::PayloadStringToCodecType(format.name)) {
    const auto mode = format.parameters.find("packetization-mode");
    packetization_ = mode != format.parameters.end() && mode->second == "1"
                         ? webrtc::H264PacketizationMode::NonInterleaved
                         : webrtc::H264PacketizationMode::SingleNalUnit;
  }

  int InitEncode(const webrtc::VideoCodec*, const Settings&) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    callback_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    if (callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    const ForwardedFrame* carried = ForwardedFrameIn(*frame.video_frame_buffer());
    if (carried == nullptr) return WEBRTC_VIDEO_CODEC_OK;
    const ForwardedFrame& forwarded = *carried;
    // A stream in another codec than the one negotiated cannot be sent here
    // (the router refuses such binds; a publisher that changed codec ends here).
    if (forwarded.codec != codecType_) return WEBRTC_VIDEO_CODEC_OK;
    bool keyAsked = false;
    if (types != nullptr) {
      for (auto type : *types) keyAsked |= type == webrtc::VideoFrameType::kVideoFrameKey;
    }
    const bool gap = forwarded.origin != origin_ || forwarded.sequence != lastSequence_ + 1;
    origin_ = forwarded.origin;
    lastSequence_ = forwarded.sequence;
    if (gap && !forwarded.keyFrame) waitingForKey_ = true;
    if ((keyAsked || waitingForKey_) && !forwarded.keyFrame && forwarded.keyFrames) {
      forwarded.keyFrames->requestKeyFrame();
    }
    if (forwarded.keyFrame) waitingForKey_ = false;
    if (waitingForKey_) return WEBRTC_VIDEO_CODEC_OK;

    webrtc::EncodedImage image;
    image.SetEncodedData(forwarded.data);
    image._encodedWidth = static_cast<uint32_t>(forwarded.width);
    image._encodedHeight = static_cast<uint32_t>(forwarded.height);
    image.SetTimestamp(frame.timestamp());
    image.capture_time_ms_ = frame.render_time_ms();
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image._frameType = forwarded.keyFrame ? webrtc::VideoFrameType::kVideoFrameKey
                                          : webrtc::VideoFrameType::kVideoFrameDelta;
    image.rotation_ = webrtc::kVideoRotation_0;

    webrtc::CodecSpecificInfo info;
    info.codecType = codecType_;
    if (codecType_ == webrtc::kVideoCodecH264) {
      info.codecSpecific.H264.packetization_mode = packetization_;
      info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
      info.codecSpecific.H264.base_layer_sync = false;
      info.codecSpecific.H264.idr_frame = forwarded.keyFrame;
    } else if (codecType_ == webrtc::kVideoCodecH265) {
      // Access units of any size: the packetizer splits them into
      // fragmentation units (mode 1), as the publisher's own sender did.
      info.codecSpecific.H265.packetization_mode = webrtc::H265PacketizationMode::NonInterleaved;
      info.codecSpecific.H265.idr_frame = forwarded.keyFrame;
    } else if (codecType_ == webrtc::kVideoCodecVP8) {
      // One layer, dependencies as the publisher's frames carry them in
      // their own bitstream; the packetizer needs only these.
      info.codecSpecific.VP8.nonReference = false;
      info.codecSpecific.VP8.temporalIdx = webrtc::kNoTemporalIdx;
      info.codecSpecific.VP8.layerSync = false;
      info.codecSpecific.VP8.keyIdx = webrtc::kNoKeyIdx;
      info.codecSpecific.VP8.useExplicitDependencies = false;
    }
    callback_->OnEncodedImage(image, &info);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "orvan-media-forward";
    info.supports_native_handle = true;
    // The publisher's own encoder governs the rate; no frame is dropped here
    // for rate reasons, and no resolution is scaled down.
    info.has_trusted_rate_controller = true;
    info.is_hardware_accelerated = false;
    return info;
  }

 private:
  webrtc::VideoCodecType codecType_;
  webrtc::H264PacketizationMode packetization_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  const void* origin_ = nullptr;
  uint64_t lastSequence_ = 0;
  bool waitingForKey_ = true;
};

class DiscardingVideoDecoder : public webrtc::VideoDecoder {
 public:
  bool Configure(const Settings&) override { return true; }
  int32_t Decode(const webrtc::EncodedImage&, bool, int64_t) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback*) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  const char* ImplementationName() const override { return "orvan-media-discard"; }
};

class PassThroughEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit PassThroughEncoderFactory(std::string codec) : codec_(std::move(codec)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return ForwardedFormats(codec_); }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    return std::make_unique<PassThroughVideoEncoder>(format);
  }

 private:
  std::string codec_;
};

class DiscardingDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit DiscardingDecoderFactory(std::string codec) : codec_(std::move(codec)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return ForwardedFormats(codec_); }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat&) override {
    return std::make_unique<DiscardingVideoDecoder>();
  }

 private:
  std::string codec_;
};

}  // namespace

const std::vector<std::string>& ForwardedCodecNames() {
  static const std::vector<std::string> names{"H264", "VP8", "H265"};
  return names;
}

bool IsForwardedCodec(const std::string& codecName) {
  for (const auto& name : ForwardedCodecNames()) {
    if (absl::EqualsIgnoreCase(name, codecName)) return true;
  }
  return false;
}

std::vector<webrtc::SdpVideoFormat> ForwardedFormats(const std::string& preferred) {
  auto formatsOf = [](const std::string& name) {
    if (absl::EqualsIgnoreCase(name, cricket::kH264CodecName)) return webrtc::SupportedH264Codecs();
    return std::vector<webrtc::SdpVideoFormat>{webrtc::SdpVideoFormat(name)};
  };
  std::vector<webrtc::SdpVideoFormat> formats;
  for (const auto& name : ForwardedCodecNames()) {
    if (!absl::EqualsIgnoreCase(name, preferred)) continue;
    formats = formatsOf(name);
  }
  for (const auto& name : ForwardedCodecNames()) {
    if (absl::EqualsIgnoreCase(name, preferred)) continue;
    const auto more = formatsOf(name);
    formats.insert(formats.end(), more.begin(), more.end());
  }
  return formats;
}

std::unique_ptr<webrtc::VideoEncoderFactory> CreatePassThroughEncoderFactory(const std::string& preferred) {
  return std::make_unique<PassThroughEncoderFactory>(preferred);
}

std::unique_ptr<webrtc::VideoDecoderFactory> CreateDiscardingDecoderFactory(const std::string& preferred) {
  return std::make_unique<DiscardingDecoderFactory>(preferred);
}

}  // namespace orvan::media
