#include "encoder/video_encoder_fallback_wrapper.h"

#include "api/units/data_rate.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_bitrate_allocation.h"
#include "internal/webrtc_compat.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace orvan::internal {
namespace {

constexpr int kOnDemandKeyFrameInterval = 2147483647;
constexpr uint32_t kDefaultBitrateBps = 2000000;
constexpr double kDefaultFrameRate = 30.0;
constexpr char kTag[] = "VideoEncoderFallbackWrapper";

}  // namespace

VideoEncoderFallbackWrapper::VideoEncoderFallbackWrapper(std::vector<std::unique_ptr<webrtc::VideoEncoder>> encoders) {
  RTC_LOG(LS_INFO) << kTag << ": Created with " << encoders.size() << " encoders";
  for (auto& encoder : encoders) {
    EncoderEntry entry;
    entry.name = encoder ? encoder->GetEncoderInfo().implementation_name : std::string();
    entry.encoder = std::move(encoder);
    RTC_LOG(LS_INFO) << kTag << ": Encoder[" << entries_.size() << "]: " << entry.name;
    entries_.push_back(std::move(entry));
  }
}

VideoEncoderFallbackWrapper::~VideoEncoderFallbackWrapper() {
  Release();
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
}

webrtc::VideoEncoder* VideoEncoderFallbackWrapper::currentEncoder() const {
  return current_ < entries_.size() ? entries_[current_].encoder.get() : nullptr;
}

void VideoEncoderFallbackWrapper::SetFecControllerOverride(webrtc::FecControllerOverride* override) {
  for (auto& entry : entries_) {
    if (entry.encoder) entry.encoder->SetFecControllerOverride(override);
  }
}

int VideoEncoderFallbackWrapper::InitEncode(const webrtc::VideoCodec* codec,
                                            const webrtc::VideoEncoder::Settings& settings) {
  if (codec == nullptr) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  codec_ = *codec;
  settings_ = settings;
  rates_.reset();
  consecutiveErrors_ = 0;
  // The hardware-style core then makes key frames on request only.
  if (codec_.codecType == webrtc::kVideoCodecH264) codec_.H264()->keyFrameInterval = kOnDemandKeyFrameInterval;
  state_ = 1;
  RTC_LOG(LS_INFO) << kTag << ": InitEncode - stored settings " << codec_.width << "x" << codec_.height
                   << ", will init on first frame";
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t VideoEncoderFallbackWrapper::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  for (auto& entry : entries_) {
    if (entry.encoder) entry.encoder->RegisterEncodeCompleteCallback(callback);
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t VideoEncoderFallbackWrapper::Release() {
  if (state_ != 0) {
    for (auto& entry : entries_) {
      if (entry.encoder) entry.encoder->Release();
    }
    state_ = 0;
    current_ = 0;
    consecutiveErrors_ = 0;
    initializedWidth_ = 0;
    initializedHeight_ = 0;
    RTC_LOG(LS_INFO) << kTag << ": Released all encoders";
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t VideoEncoderFallbackWrapper::Encode(const webrtc::VideoFrame& frame,
                                            const std::vector<webrtc::VideoFrameType>* frameTypes) {
  if (state_ == 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Encode called but InitEncode was never called";
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  const int targetWidth = codec_.width != 0 ? codec_.width : frame.width();
  const int targetHeight = codec_.height != 0 ? codec_.height : frame.height();
  bool reinit = false;
  if (state_ == 1) {
    RTC_LOG(LS_INFO) << kTag << ": First frame received " << frame.width() << "x" << frame.height()
                     << ", initializing encoder at " << targetWidth << "x" << targetHeight;
    reinit = true;
  } else if ((targetWidth != initializedWidth_ || targetHeight != initializedHeight_) && targetWidth >= 1 &&
             targetHeight >= 1) {
    RTC_LOG(LS_INFO) << kTag << ": Resolution changed from " << initializedWidth_ << "x" << initializedHeight_
                     << " to " << targetWidth << "x" << targetHeight << ", reinitializing encoder";
    reinit = true;
  }
  if (reinit) {
    if (!reinitialize(targetWidth, targetHeight)) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize encoder with resolution " << targetWidth << "x"
                        << targetHeight;
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    state_ = 2;
  }
  webrtc::VideoEncoder* encoder = currentEncoder();
  if (encoder == nullptr) {
    RTC_LOG(LS_ERROR) << kTag << ": No current encoder available";
    return WEBRTC_VIDEO_CODEC_ERROR;
  }

  webrtc::VideoFrame input = frame;
  if (frame.video_frame_buffer()->type() == webrtc::VideoFrameBuffer::Type::kNative &&
      !encoder->GetEncoderInfo().supports_native_handle) {
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
    if (!i420) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to convert kNative frame to I420 for software encoder";
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = i420;
    if (i420->width() != initializedWidth_ || i420->height() != initializedHeight_) {
      rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(initializedWidth_, initializedHeight_);
      scaled->ScaleFrom(*i420);
      buffer = scaled;
    }
    input = webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(buffer)
                .set_timestamp_rtp(frame.timestamp())
                .set_timestamp_us(frame.timestamp_us())
                .set_rotation(frame.rotation())
                .set_id(frame.id())
                .build();
  }

  static const std::vector<webrtc::VideoFrameType> kKeyFrame{webrtc::VideoFrameType::kVideoFrameKey};
  if (keyFrameRequests_.newRequest(frame)) {
    RTC_LOG(LS_INFO) << kTag << ": key frame asked for by the source";
    frameTypes = &kKeyFrame;
  }
  const int32_t result = encoder->Encode(input, frameTypes);
  // Positive codes (such as "OK, request a key frame") are successes.
  if (result >= 0) {
    consecutiveErrors_ = 0;
    return result;
  }
  ++consecutiveErrors_;
  RTC_LOG(LS_WARNING) << kTag << ": Encoder[" << current_ << "] " << entries_[current_].name
                      << " failed, error=" << result << ", consecutive_errors=" << consecutiveErrors_;
  if (result == WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE || consecutiveErrors_ >= kMaxConsecutiveErrors) {
    return fallBack(frame);
  }
  return result;
}

int32_t VideoEncoderFallbackWrapper::fallBack(const webrtc::VideoFrame& frame) {
  RTC_LOG(LS_WARNING) << kTag << ": Attempting fallback from encoder[" << current_ << "]: " << entries_[current_].name;
  entries_[current_].usable = false;
  entries_[current_].encoder->Release();
  if (!switchToNextEncoder()) {
    RTC_LOG(LS_ERROR) << kTag << ": No fallback encoder available";
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  consecutiveErrors_ = 0;
  RTC_LOG(LS_INFO) << kTag << ": Requesting keyframe after encoder fallback";
  const std::vector<webrtc::VideoFrameType> keyFrame{webrtc::VideoFrameType::kVideoFrameKey};
  return Encode(frame, &keyFrame);
}

bool VideoEncoderFallbackWrapper::switchToNextEncoder() {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i == current_ || !entries_[i].usable || !entries_[i].encoder) continue;
    RTC_LOG(LS_INFO) << kTag << ": Trying fallback to encoder[" << i << "]: " << entries_[i].name;
    if (tryInitialize(i)) {
      current_ = i;
      RTC_LOG(LS_INFO) << kTag << ": Fallback successful to encoder[" << i << "]: " << entries_[i].name;
      return true;
    }
    entries_[i].usable = false;
  }
  return false;
}

bool VideoEncoderFallbackWrapper::reinitialize(int width, int height) {
  RTC_LOG(LS_INFO) << kTag << ": Reinitializing with new resolution " << width << "x" << height;
  if (webrtc::VideoEncoder* encoder = currentEncoder()) encoder->Release();
  codec_.width = static_cast<uint16_t>(width);
  codec_.height = static_cast<uint16_t>(height);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].usable || !entries_[i].encoder) continue;
    RTC_LOG(LS_INFO) << kTag << ": Trying encoder[" << i << "]: " << entries_[i].name << " with new resolution "
                     << width << "x" << height;
    if (tryInitialize(i)) {
      current_ = i;
      RTC_LOG(LS_INFO) << kTag << ": Reinit successful with encoder[" << i << "]: " << entries_[i].name;
      return true;
    }
  }
  RTC_LOG(LS_ERROR) << kTag << ": Failed to reinitialize any encoder with resolution " << width << "x" << height;
  return false;
}

bool VideoEncoderFallbackWrapper::tryInitialize(size_t index) {
  if (index >= entries_.size() || !entries_[index].usable || !entries_[index].encoder || !settings_) return false;
  EncoderEntry& entry = entries_[index];
  RTC_LOG(LS_INFO) << kTag << ": Trying to init encoder[" << index << "]: " << entry.name;
  const int result = entry.encoder->InitEncode(&codec_, *settings_);
  if (result != WEBRTC_VIDEO_CODEC_OK) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to init encoder[" << index << "]: " << entry.name
                        << ", error=" << result;
    return false;
  }
  initializedWidth_ = codec_.width;
  initializedHeight_ = codec_.height;
  prime(*entry.encoder);
  return true;
}

void VideoEncoderFallbackWrapper::prime(webrtc::VideoEncoder& encoder) {
  if (callback_ != nullptr) encoder.RegisterEncodeCompleteCallback(callback_);
  if (rates_) {
    encoder.SetRates(*rates_);
  } else {
    uint32_t bitrate = kDefaultBitrateBps;
    if (codec_.startBitrate != 0) {
      bitrate = codec_.startBitrate * 1000;
    } else if (codec_.maxBitrate != 0) {
      bitrate = codec_.maxBitrate * 1000;
    }
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, bitrate);
    const double frameRate = codec_.maxFramerate != 0 ? static_cast<double>(codec_.maxFramerate) : kDefaultFrameRate;
    RateControlParameters defaults(allocation, frameRate, webrtc::DataRate::BitsPerSec(bitrate));
    RTC_LOG(LS_INFO) << kTag << ": Applying default rate control: " << bitrate / 1000 << "kbps @ " << frameRate
                     << "fps";
    encoder.SetRates(defaults);
    rates_ = defaults;
  }
  if (rttMs_) encoder.OnRttUpdate(*rttMs_);
  if (packetLossRate_) encoder.OnPacketLossRateUpdate(*packetLossRate_);
  if (lossNotification_) encoder.OnLossNotification(*lossNotification_);
}

void VideoEncoderFallbackWrapper::SetRates(const RateControlParameters& parameters) {
  rates_ = parameters;
  if (state_ == 2 && currentEncoder() != nullptr) currentEncoder()->SetRates(parameters);
}

void VideoEncoderFallbackWrapper::OnPacketLossRateUpdate(float packetLossRate) {
  packetLossRate_ = packetLossRate;
  if (state_ == 2 && currentEncoder() != nullptr) currentEncoder()->OnPacketLossRateUpdate(packetLossRate);
}

void VideoEncoderFallbackWrapper::OnRttUpdate(int64_t rttMs) {
  rttMs_ = rttMs;
  if (state_ == 2 && currentEncoder() != nullptr) currentEncoder()->OnRttUpdate(rttMs);
}

void VideoEncoderFallbackWrapper::OnLossNotification(const LossNotification& lossNotification) {
  lossNotification_ = lossNotification;
  if (state_ == 2 && currentEncoder() != nullptr) currentEncoder()->OnLossNotification(lossNotification);
}

webrtc::VideoEncoder::EncoderInfo VideoEncoderFallbackWrapper::GetEncoderInfo() const {
  if (const webrtc::VideoEncoder* encoder = currentEncoder()) return encoder->GetEncoderInfo();
  EncoderInfo info;
  info.implementation_name = "FallbackWrapper(none)";
  return info;
}

std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoderFallbackWrapper(
    std::vector<std::unique_ptr<webrtc::VideoEncoder>> encoders) {
  if (encoders.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": Cannot create wrapper with empty encoder list";
    return nullptr;
  }
  if (encoders.size() == 1) {
    RTC_LOG(LS_INFO) << kTag << ": Single encoder, returning directly";
    return std::move(encoders.front());
  }
  return std::make_unique<VideoEncoderFallbackWrapper>(std::move(encoders));
}

}  // namespace orvan::internal
