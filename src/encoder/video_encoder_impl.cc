#include "encoder/video_encoder_impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "api/video/video_content_type.h"
#include "diagnostics/ts_probe.h"
#include "encoder/playout_delay.h"
#include "internal/webrtc_compat.h"
#include "modules/video_coding/codecs/interface/common_constants.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/time_utils.h"

namespace orvan::internal {
namespace {

constexpr int64_t kStatsWindowUs = 5000000;
// Frame-gap detection, milliseconds.
constexpr int64_t kGapMs = 26;
constexpr int64_t kSteadyGapMs = 20;
constexpr int64_t kBurstMs = 4;
constexpr int64_t kSlowEncodeMs = 20;
constexpr int64_t kLongQueueMs = 21;
// Rate updates smaller than this share of the last target are not passed on.
constexpr double kRateChangePercent = 15.0;
constexpr int kRequestedResolutionAlignment = 2;

uint32_t StartBitrateForPixels(int64_t pixels) {
  if (pixels <= 307200) return 1600000;
  if (pixels <= 921600) return 4000000;
  if (pixels <= 2073600) return 8000000;
  if (pixels <= 3686400) return 16000000;
  return 30000000;
}

const char* CodecName(webrtc::VideoCodecType type) {
  switch (type) {
    case webrtc::kVideoCodecVP8: return "VP8";
    case webrtc::kVideoCodecVP9: return "VP9";
    case webrtc::kVideoCodecAV1: return "AV1";
    case webrtc::kVideoCodecH264: return "H264";
    case webrtc::kVideoCodecH265: return "H265";
    default: return "Unknown";
  }
}

VideoCodec SdkCodec(webrtc::VideoCodecType type) {
  switch (type) {
    case webrtc::kVideoCodecVP8: return VideoCodec::kVP8;
    case webrtc::kVideoCodecVP9: return VideoCodec::kVP9;
    case webrtc::kVideoCodecAV1: return VideoCodec::kAV1;
    case webrtc::kVideoCodecH264: return VideoCodec::kH264;
    case webrtc::kVideoCodecH265: return VideoCodec::kH265;
    default: return VideoCodec::kUnknown;
  }
}

struct Summary {
  double avg = 0, p50 = 0, p95 = 0, max = 0;
};

Summary Summarise(std::vector<int32_t> samples, double divisor) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  int64_t sum = 0;
  for (int32_t v : samples) sum += v;
  s.avg = static_cast<double>(sum) / static_cast<double>(n) / divisor;
  s.p50 = samples[n / 2] / divisor;
  s.p95 = samples[std::min(n * 95 / 100, n - 1)] / divisor;
  s.max = samples.back() / divisor;
  return s;
}

int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

VideoEncoderImpl::VideoEncoderImpl(const cricket::VideoCodec&, std::unique_ptr<IVideoEncoderCore> core,
                                   uint32_t deviceId, uint64_t adapterId)
    : VideoEncoder(deviceId, adapterId), core_(std::move(core)), nowUs_([] { return rtc::TimeMicros(); }) {
  RTC_LOG(LS_VERBOSE) << "VideoEncoderImpl" << ": Created";
}

VideoEncoderImpl::~VideoEncoderImpl() { Release(); }

int VideoEncoderImpl::InitEncode(const webrtc::VideoCodec* codec, const webrtc::VideoEncoder::Settings& settings,
                                 PixelFormat pixelFormat) {
  if (codec == nullptr || codec->maxFramerate == 0 || codec->width == 0 || codec->height == 0) {
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  const uint32_t startBitrate = StartBitrateForPixels(static_cast<int64_t>(codec->width) * codec->height);
  maxBitrate_ = codec->maxBitrate * 1000;
  RTC_LOG(LS_INFO) << "VideoEncoderImpl" << ": InitEncode codec=" << CodecName(codec->codecType)
                   << " width: " << codec->width << " height:" << codec->height
                   << " start kbps:" << startBitrate / 1000;
  VideoEncoderSetting setting;
  setting.width = codec->width;
  setting.height = codec->height;
  setting.targetBitrate = startBitrate;
  setting.maxBitrate = static_cast<uint32_t>(static_cast<uint64_t>(startBitrate) * 3 / 2);
  setting.frameRate = codec->maxFramerate;
  setting.keyFrameInterval = codec->codecType == webrtc::kVideoCodecH264 ? codec->H264().keyFrameInterval : 0;
  setting.maxPayloadSize = static_cast<uint32_t>(settings.max_payload_size);
  setting.adapterId = adapterId_;
  setting.pixelFormat = pixelFormat;
  setting.codec = SdkCodec(codec->codecType);
  codecNumber_ = static_cast<int32_t>(setting.codec);

  const std::error_code error = core_->Init(setting);
  if (error) {
    RTC_LOG(LS_ERROR) << "VideoEncoderImpl" << ": Failed to init " << core_->ImplementName()
                      << " encoder: " << error.message();
    Release();
    const bool needsReset =
        error.category() == GetEncoderErrorCategory() && error.value() == static_cast<int>(EncoderError::kNeedsReset);
    return needsReset ? WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE : WEBRTC_VIDEO_CODEC_ERROR;
  }
  RTC_LOG(LS_INFO) << "VideoEncoderImpl" << ": " << core_->ImplementName()
                   << " encoder initialized successfully, format=" << static_cast<int32_t>(pixelFormat);
  pixelFormat_ = static_cast<int32_t>(pixelFormat);
  forceNextRateUpdate_ = true;
  state_ = 2;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t VideoEncoderImpl::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t VideoEncoderImpl::Release() {
  if (state_ != 0) {
    RTC_LOG(LS_INFO) << "VideoEncoderImpl" << ": Releasing " << core_->ImplementName() << " encoder";
    state_ = 0;
    core_->Release();
    outputPool_.clear();
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t VideoEncoderImpl::Encode(const webrtc::VideoFrame& frame,
                                 const std::vector<webrtc::VideoFrameType>* frameTypes) {
  const int64_t entryMs = nowMs();
  if (state_ != 2) {
    RTC_LOG(LS_ERROR) << "VideoEncoderImpl" << ": Encoder not initialized";
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  const webrtc::VideoFrameType frameType =
      (frameTypes != nullptr && !frameTypes->empty()) ? frameTypes->front() : webrtc::VideoFrameType::kVideoFrameDelta;
  if (frameType == webrtc::VideoFrameType::kEmptyFrame) return WEBRTC_VIDEO_CODEC_OK;
  const bool sourceAsked = keyFrameRequests_.newRequest(frame);
  if (frameType == webrtc::VideoFrameType::kVideoFrameKey || sourceAsked) {
    RTC_LOG(LS_VERBOSE) << "VideoEncoderImpl" << ": Key frame requested";
    core_->RequestKeyFrame();
  }

  VideoEncodeFrameInfo info;
  info.frameId = frame.id();
  info.width = frame.width();
  info.height = frame.height();
  info.ntpTimeMs = frame.ntp_time_ms();
  info.entryTimeMs = entryMs;
  info.rtpTimestamp = frame.timestamp();
  info.rotation = static_cast<int32_t>(frame.rotation());
  info.frameType = static_cast<int32_t>(frameType);
  info.contentType = kContentTypeScreenshare;
  info.colorSpace = frame.color_space();
  info.outputBuffer = takeOutputBuffer();
  info.inputBuffer = frame.video_frame_buffer();
  info.encodeStartMs = nowMs();

  currentFrameId_ = info.frameId;
  diagnostics::ts_probe::OnEncodeStart(ProbeFrameId(info.frameId));
  queueDelayMs_ = frame.timestamp_us() >= 1 ? info.encodeStartMs - frame.timestamp_us() / 1000 : 0;
  submitStartUs_ = nowUs();

  const std::error_code error = submit(info);
  if (!error) return WEBRTC_VIDEO_CODEC_OK;
  if (error.category() == GetEncoderErrorCategory()) {
    const auto code = static_cast<EncoderError>(error.value());
    if (code == EncoderError::kFrameDropped) return WEBRTC_VIDEO_CODEC_OK;
    if (code == EncoderError::kFallbackToSoftware || code == EncoderError::kNeedsReset) {
      RTC_LOG(LS_ERROR) << "VideoEncoderImpl" << ": Encoder needs fallback";
      return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
    }
  }
  return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
}

std::error_code VideoEncoderImpl::submit(VideoEncodeFrameInfo& info) {
  if (callback_ == nullptr) {
    RTC_LOG(LS_WARNING) << "VideoEncoderImpl" << ": No encoded image callback";
    return {};
  }
  const std::error_code error = core_->SubmitFrame(info);
  if (error) return error;
  submitEndUs_ = nowUs();
  return encodeOutput(info);
}

std::error_code VideoEncoderImpl::encodeOutput(VideoEncodeFrameInfo& info) {
  const std::error_code error = core_->Encode(info);
  if (error) return error;
  const int64_t now = nowMs();
  if (!info.outputBuffer || info.outputBuffer->size() == 0) return {};

  const bool keyFrame = info.frameType == kFrameTypeKey;
  webrtc::EncodedImage image;
  image._encodedWidth = static_cast<uint32_t>(info.width);
  image._encodedHeight = static_cast<uint32_t>(info.height);
  image.SetTimestamp(static_cast<uint32_t>(info.rtpTimestamp));
  image._frameType = keyFrame ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  image.ntp_time_ms_ = info.ntpTimeMs;
  image.capture_time_ms_ = info.entryTimeMs;
  image.SetEncodeTime(info.encodeStartMs, now);
  image.rotation_ = static_cast<webrtc::VideoRotation>(info.rotation);
  image.SetSpatialIndex(0);
  image.content_type_ = webrtc::VideoContentType::SCREENSHARE;
  image.SetColorSpace(info.colorSpace);
  const size_t bytes = info.outputBuffer->size();
  image.SetEncodedData(info.outputBuffer);
  image.set_size(bytes);
  image.qp_ = -1;
  if (IsPlayoutDelayZeroEnabled()) image.playout_delay_ = webrtc::VideoPlayoutDelay(0, 0);

  webrtc::CodecSpecificInfo specific;
  switch (static_cast<VideoCodec>(codecNumber_)) {
    case VideoCodec::kH264:
      specific.codecType = webrtc::kVideoCodecH264;
      specific.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
      specific.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
      specific.codecSpecific.H264.base_layer_sync = false;
      specific.codecSpecific.H264.idr_frame = keyFrame;
      break;
    case VideoCodec::kH265:
      specific.codecType = webrtc::kVideoCodecH265;
      specific.codecSpecific.H265.idr_frame = keyFrame;
      break;
    case VideoCodec::kVP9:
      specific.codecType = webrtc::kVideoCodecVP9;
      break;
    default:
      break;
  }

  checkFrameGap(now, info.encodeStartMs, bytes, keyFrame);
  diagnostics::ts_probe::OnEncodeEnd(ProbeFrameId(currentFrameId_), bytes, static_cast<uint32_t>(info.rtpTimestamp));
  const int64_t encodeEndUs = nowUs();
  callback_->OnEncodedImage(image, &specific);
  recordStatistics(bytes, keyFrame, encodeEndUs - submitStartUs_, nowUs() - encodeEndUs);
  return {};
}

rtc::scoped_refptr<EncodedImageBuffer> VideoEncoderImpl::takeOutputBuffer() {
  for (const auto& buffer : outputPool_) {
    if (buffer->HasOneRef()) {
      buffer->SetOffset(0);
      buffer->SetSize(0);
      return buffer;
    }
  }
  if (outputPool_.size() < kOutputPoolSize) {
    outputPool_.push_back(EncodedImageBuffer::Create(kOutputBufferCapacity));
    return outputPool_.back();
  }
  RTC_LOG(LS_WARNING) << "VideoEncoderImpl" << ": Output buffer pool exhausted, creating temporary buffer";
  return EncodedImageBuffer::Create(kOutputBufferCapacity);
}

void VideoEncoderImpl::checkFrameGap(int64_t nowMs, int64_t encodeStartMs, size_t bytes, bool keyFrame) {
  if (previousEncodeEndMs_ >= 0) {
    const int64_t gap = nowMs - previousEncodeEndMs_;
    const bool isGap = gap >= kGapMs && previousGapMs_ < kSteadyGapMs;
    const int64_t encodeMs = nowMs - encodeStartMs;
    if (gap < kBurstMs || isGap || encodeMs > kSlowEncodeMs || queueDelayMs_ >= kLongQueueMs) {
      const char* label = isGap ? "GAP" : (gap < kBurstMs ? "BURST" : "SLOW");
      RTC_LOG(LS_INFO) << "[FrameGap] encode " << label << " gap=" << gap << "ms prevGap=" << previousGapMs_
                       << "ms | queue " << queueDelayMs_ << " encode " << encodeMs << " bytes=" << bytes
                       << (keyFrame ? " KEY" : "");
    }
    previousGapMs_ = gap;
  }
  previousEncodeEndMs_ = nowMs;
}

void VideoEncoderImpl::recordStatistics(size_t bytes, bool keyFrame, int64_t encodeUs, int64_t deliveryUs) {
  const int64_t now = nowUs();
  if (window_.startUs == 0) window_.startUs = now;
  window_.bytes.push_back(Clamp32(static_cast<int64_t>(bytes)));
  window_.encodeUs.push_back(Clamp32(encodeUs));
  window_.deliveryUs.push_back(Clamp32(deliveryUs));
  if (keyFrame) ++window_.keyFrames;
  if (now - window_.startUs < kStatsWindowUs) return;

  const Summary kb = Summarise(window_.bytes, 1024.0);
  const Summary enc = Summarise(window_.encodeUs, 1000.0);
  const Summary del = Summarise(window_.deliveryUs, 1000.0);
  const Summary capStart = Summarise(window_.captureToSubmitUs, 1000.0);
  const Summary capEnd = Summarise(window_.captureToEncodeEndUs, 1000.0);
  char line[512];
  std::snprintf(line, sizeof(line),
                "[EncStats] 5s %s frames=%zu key=%d | KB avg/p50/p95/max %.1f/%.1f/%.1f/%.1f | encode ms "
                "%.2f/%.2f/%.2f/%.2f | toWebRTC ms %.2f/%.2f/%.2f/%.2f | cap->encStart ms %.2f/%.2f/%.2f/%.2f | "
                "cap->encEnd ms %.2f/%.2f/%.2f/%.2f",
                std::string(core_->ImplementName()).c_str(), window_.bytes.size(), window_.keyFrames, kb.avg, kb.p50,
                kb.p95, kb.max, enc.avg, enc.p50, enc.p95, enc.max, del.avg, del.p50, del.p95, del.max, capStart.avg,
                capStart.p50, capStart.p95, capStart.max, capEnd.avg, capEnd.p50, capEnd.p95, capEnd.max);
  RTC_LOG(LS_INFO) << line;
  window_ = EncWindow{};
}

void VideoEncoderImpl::SetRates(const RateControlParameters& parameters) {
  if (state_ != 2) return;
  if (parameters.framerate_fps < 1.0) {
    RTC_LOG(LS_WARNING) << "VideoEncoderImpl" << ": Invalid frame rate: " << parameters.framerate_fps;
    return;
  }
  if (parameters.bitrate.get_sum_bps() == 0) {
    RTC_LOG(LS_WARNING) << "VideoEncoderImpl" << ": Bitrate is zero, encoder paused";
    return;
  }
  const uint32_t target = parameters.bitrate.GetSpatialLayerSum(0);
  const int64_t bandwidth = parameters.bandwidth_allocation.bps();
  // The packaged libwebrtc's rate update carries no maximum bitrate: the one
  // taken from the codec settings at InitEncode stands.
  const bool networkLimited = maxBitrate_ == 0 || bandwidth * 100 < static_cast<int64_t>(maxBitrate_) * 95;

  const auto requested = static_cast<uint32_t>(parameters.framerate_fps);
  const uint32_t band = lastFrameRate_ / 5 * 5;
  const bool inBand = requested + 1 >= band && requested <= band + 5;
  const uint32_t frameRate = inBand ? lastFrameRate_ : requested / 5 * 5 + 2;

  bool update = forceNextRateUpdate_ || frameRate != lastFrameRate_ || networkLimited != lastNetworkLimited_;
  if (!update) {
    update = lastTargetBitrate_ == 0 ||
             std::fabs(static_cast<double>(lastTargetBitrate_) - target) / lastTargetBitrate_ * 100.0 >
                 kRateChangePercent;
  }
  if (!update) return;
  core_->SetRate(RateControl{target, static_cast<uint32_t>(bandwidth), frameRate, networkLimited});
  lastNetworkLimited_ = networkLimited;
  lastTargetBitrate_ = target;
  lastFrameRate_ = frameRate;
  forceNextRateUpdate_ = false;
  RTC_LOG(LS_VERBOSE) << "VideoEncoderImpl" << ": SetRates target=" << target / 1000 << "kbps max="
                      << bandwidth / 1000 << "kbps fps=" << frameRate << " (in " << requested << ")";
}

webrtc::VideoEncoder::EncoderInfo VideoEncoderImpl::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = std::string(core_->ImplementName());
  info.supports_native_handle = true;
  info.is_hardware_accelerated = true;
  info.has_trusted_rate_controller = false;
  info.supports_simulcast = false;
  info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kNative};
  // 4:2:0 encoders take even sizes only.
  info.requested_resolution_alignment = kRequestedResolutionAlignment;
  return info;
}

}  // namespace orvan::internal
