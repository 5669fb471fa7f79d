#include "platform/linux/ffmpeg_compression_session.h"

#include <glob.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "internal/webrtc_compat.h"
#include "platform/codec_threads.h"
#include "platform/pixel_buffer_transfer.h"

namespace orvan::internal {
namespace {

constexpr int kRtpClockRate = 90000;
constexpr int kHwFramePoolSize = 8;
// x264 and VA-API count "no periodic key frame" from this interval on.
constexpr int32_t kInfiniteKeyInterval = 1 << 30;
constexpr int kH264NalAud = 9;
constexpr int kHevcNalAud = 35;

int H264NalType(uint8_t header) { return header & 0x1F; }
int HevcNalType(uint8_t header) { return (header >> 1) & 0x3F; }

bool IsParameterSet(bool hevc, int type) { return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8); }

// NAL units of an Annex B byte stream, without start codes or trailing zeros.
std::vector<std::pair<const uint8_t*, size_t>> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<std::pair<const uint8_t*, size_t>> units;
  size_t i = 0;
  size_t start = SIZE_MAX;
  auto close = [&](size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && data[end - 1] == 0) --end;
    if (end > start) units.emplace_back(data + start, end - start);
  };
  while (i + 2 < size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  close(size);
  return units;
}

void QuietLibav() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
}

AVColorSpace ToAv(YCbCrMatrix m) {
  switch (m) {
    case YCbCrMatrix::kITU_R_601_4: return AVCOL_SPC_SMPTE170M;
    case YCbCrMatrix::kITU_R_709_2: return AVCOL_SPC_BT709;
    case YCbCrMatrix::kITU_R_2020: return AVCOL_SPC_BT2020_NCL;
    default: return AVCOL_SPC_UNSPECIFIED;
  }
}

AVColorPrimaries ToAv(ColorPrimaries p) {
  switch (p) {
    case ColorPrimaries::kITU_R_709_2: return AVCOL_PRI_BT709;
    case ColorPrimaries::kEBU_3213: return AVCOL_PRI_BT470BG;
    case ColorPrimaries::kSMPTE_C: return AVCOL_PRI_SMPTE170M;
    case ColorPrimaries::kITU_R_2020: return AVCOL_PRI_BT2020;
    case ColorPrimaries::kP3_D65: return AVCOL_PRI_SMPTE432;
    default: return AVCOL_PRI_UNSPECIFIED;
  }
}

AVColorTransferCharacteristic ToAv(TransferFunction t) {
  switch (t) {
    case TransferFunction::kITU_R_709_2: return AVCOL_TRC_BT709;
    case TransferFunction::kSMPTE_ST_2084_PQ: return AVCOL_TRC_SMPTE2084;
    case TransferFunction::kITU_R_2100_HLG: return AVCOL_TRC_ARIB_STD_B67;
    case TransferFunction::kSRGB: return AVCOL_TRC_IEC61966_2_1;
    case TransferFunction::kLinear: return AVCOL_TRC_LINEAR;
    default: return AVCOL_TRC_UNSPECIFIED;
  }
}

const char* ProfileName(ProfileLevel level) {
  switch (level) {
    case ProfileLevel::kH264BaselineAutoLevel:
    case ProfileLevel::kH264ConstrainedBaselineAutoLevel: return "baseline";
    case ProfileLevel::kH264MainAutoLevel:
    case ProfileLevel::kHEVCMainAutoLevel: return "main";
    case ProfileLevel::kH264HighAutoLevel: return "high";
  }
  return "main";
}

template <typename T>
bool Take(const PropertyValue& value, T& out) {
  if (const T* v = std::get_if<T>(&value)) {
    out = *v;
    return true;
  }
  return false;
}

// Even size for a 4:2:0 encoder: an odd edge line is dropped; one line is doubled.
int32_t EvenSize(int32_t v) { return v > 1 ? (v & ~1) : 2; }

// The conversions keep the source's range, except RGB, which becomes video range.
bool IsFullRange(uint32_t format) { return format == kPixelFormat420f || format == kPixelFormatXF20; }

void ReleasePixelBufferRef(void* opaque, uint8_t*) { static_cast<PixelBuffer*>(opaque)->Release(); }

}  // namespace

std::string WorkingVaapiRenderNode() {
  static const std::string node = [] {
    QuietLibav();
    glob_t found{};
    std::string working;
    if (glob("/dev/dri/renderD*", 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc && working.empty(); ++i) {
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, found.gl_pathv[i], nullptr, 0) == 0) {
          working = found.gl_pathv[i];
          av_buffer_unref(&device);
        }
      }
    }
    globfree(&found);
    return working;
  }();
  return node;
}

FfmpegCompressionSession::FfmpegCompressionSession(int32_t width, int32_t height, uint32_t codecType,
                                                   const SourceImageAttributes& attributes,
                                                   CompressionOutputCallback callback, std::string encoder,
                                                   std::string renderNode)
    : width_(width),
      height_(height),
      codedWidth_(EvenSize(width)),
      codedHeight_(EvenSize(height)),
      codecType_(codecType),
      attributes_(attributes),
      callback_(std::move(callback)),
      encoder_(std::move(encoder)),
      renderNode_(std::move(renderNode)),
      profileLevel_(codecType == kCodecTypeHEVC ? ProfileLevel::kHEVCMainAutoLevel : ProfileLevel::kH264MainAutoLevel) {
  fullRange_ = IsFullRange(attributes_.pixelFormat);
  QuietLibav();
}

FfmpegCompressionSession::~FfmpegCompressionSession() { invalidate(); }

int FfmpegCompressionSession::setProperty(CompressionProperty property, const PropertyValue& value) {
  if (invalid_) return kSessionErrorInvalidSession;
  bool ok = true;
  bool rate = false;
  bool bitRateChanged = false;
  switch (property) {
    case CompressionProperty::kRealTime:
    case CompressionProperty::kMaximizePowerEfficiency:
    case CompressionProperty::kPrioritizeEncodingSpeedOverQuality:
    case CompressionProperty::kAllowFrameReordering: {
      // Always real time, speed first, no reordering: accepted, nothing to change.
      bool flag = false;
      ok = Take(value, flag);
      if (ok && property == CompressionProperty::kAllowFrameReordering && flag) return kSessionErrorParameter;
      break;
    }
    case CompressionProperty::kProfileLevel:
      ok = Take(value, profileLevel_) && (isHevc() == (profileLevel_ == ProfileLevel::kHEVCMainAutoLevel));
      break;
    case CompressionProperty::kExpectedFrameRate: {
      double fps = 0;
      ok = Take(value, fps) && fps > 0 && fps <= 1000;
      if (ok) {
        rate = fps != frameRate_;
        frameRate_ = fps;
      }
      break;
    }
    case CompressionProperty::kMaxKeyFrameInterval: {
      int32_t frames = 0;
      ok = Take(value, frames) && frames >= 1;
      if (ok) maxKeyFrameInterval_ = frames;
      break;
    }
    case CompressionProperty::kMaxKeyFrameIntervalDuration: {
      double seconds = 0;
      ok = Take(value, seconds) && seconds >= 0;
      if (ok) maxKeyFrameIntervalDuration_ = seconds;
      break;
    }
    case CompressionProperty::kAverageBitRate: {
      int32_t bps = 0;
      ok = Take(value, bps) && bps > 0;
      if (ok) {
        rate = bps != averageBitRate_;
        bitRateChanged = rate;
        averageBitRate_ = bps;
      }
      break;
    }
    case CompressionProperty::kYCbCrMatrix: ok = Take(value, matrix_); break;
    case CompressionProperty::kColorPrimaries: ok = Take(value, primaries_); break;
    case CompressionProperty::kTransferFunction: ok = Take(value, transfer_); break;
    default: return kSessionErrorPropertyNotSupported;
  }
  if (!ok) return kSessionErrorParameter;
  if (rate && context_ != nullptr) {
    // libx264 follows a new rate at its next frame; the others are reopened
    // (a key frame) for a new bit rate only: after a frame-rate change alone
    // they keep the per-frame budget they were opened with.
    if (reconfiguresInPlace()) {
      applyRateControl();
    } else if (bitRateChanged) {
      reopen_ = true;
    }
  }
  return kSessionSuccess;
}

int FfmpegCompressionSession::copyUsingHardwareAcceleratedEncoder(bool& out) const {
  if (invalid_) return kSessionErrorInvalidSession;
  out = isHardware();
  return kSessionSuccess;
}

int32_t FfmpegCompressionSession::keyFrameInterval() const {
  if (maxKeyFrameInterval_ < 1 || maxKeyFrameInterval_ >= kInfiniteKeyInterval) return kInfiniteKeyInterval;
  int32_t interval = maxKeyFrameInterval_;
  if (maxKeyFrameIntervalDuration_ > 0) {
    const double byDuration = std::floor(maxKeyFrameIntervalDuration_ * frameRate_);
    if (byDuration >= 1 && byDuration < interval) interval = static_cast<int32_t>(byDuration);
  }
  return interval;
}

void FfmpegCompressionSession::applyRateControl() {
  if (averageBitRate_ <= 0) return;
  // The encoder spends bit_rate / nominal rate per frame (it cannot follow
  // timestamps without holding a frame back), so a new expected frame rate
  // scales the rate it is given: each frame then gets target / expected.
  const double scale = nominalFrameRate_ > 0 ? nominalFrameRate_ / frameRate_ : 1.0;
  const auto bitRate = static_cast<int64_t>(averageBitRate_ * scale);
  // The real-time shape of an average bit rate: never above the target over
  // any half second, so a lowered target shows within a few frames.
  context_->bit_rate = bitRate;
  context_->rc_max_rate = bitRate;
  context_->rc_buffer_size = static_cast<int>(std::min<int64_t>(bitRate / 2, INT32_MAX));
}

int FfmpegCompressionSession::prepareToEncodeFrames() {
  if (invalid_) return kSessionErrorInvalidSession;
  if (context_ != nullptr) return kSessionSuccess;
  return openEncoder();
}

int FfmpegCompressionSession::openEncoder() {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder_.c_str());
  if (codec == nullptr) return kSessionErrorCouldNotFindEncoder;
  context_ = avcodec_alloc_context3(codec);
  if (context_ == nullptr) return kSessionErrorAllocationFailed;
  AVCodecContext* c = context_;
  c->width = codedWidth_;
  c->height = codedHeight_;
  c->max_b_frames = 0;
  c->gop_size = keyFrameInterval();
  c->keyint_min = 1;
  c->colorspace = ToAv(matrix_);
  c->color_primaries = ToAv(primaries_);
  c->color_trc = ToAv(transfer_);
  c->color_range = fullRange_ ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  c->framerate = AVRational{static_cast<int>(std::lround(frameRate_ * 1000)), 1000};
  nominalFrameRate_ = frameRate_;
  if (encoder_ == "libx265") {
    // libx265 takes its rate-control frame rate from the time base, so it
    // counts frames instead of 90 kHz ticks.
    c->time_base = AVRational{1000, static_cast<int>(std::lround(frameRate_ * 1000))};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
  } else {
    c->time_base = AVRational{1, kRtpClockRate};
    c->pix_fmt = AV_PIX_FMT_NV12;
  }
  applyRateControl();
  if (averageBitRate_ <= 0) c->bit_rate = 2000000;

  AVDictionary* options = nullptr;
  av_dict_set(&options, "forced-idr", "1", 0);
  if (encoder_ == "libx264") {
    // Slice threads hold no frame back (frame threads would delay output by
    // one frame per thread); as many as the picture and the usable cores
    // warrant, one slice each.
    c->thread_count = CodecThreadsForPicture(codedWidth_, codedHeight_);
    c->thread_type = FF_THREAD_SLICE;
    av_dict_set(&options, "preset", kSoftwareH264Preset, 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "profile", ProfileName(profileLevel_), 0);
    av_dict_set(&options, "x264-params", kSoftwareH264Params, 0);
  } else if (encoder_ == "libx265") {
    av_dict_set(&options, "preset", kSoftwareHevcPreset, 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "profile", "main", 0);
    std::string params = kSoftwareHevcParams;
    if (keyFrameInterval() >= kInfiniteKeyInterval) params += ":keyint=-1";
    av_dict_set(&options, "x265-params", params.c_str(), 0);
  } else {
    av_dict_set(&options, "async_depth", "1", 0);
    av_dict_set(&options, "profile", ProfileName(profileLevel_), 0);
    if (av_hwdevice_ctx_create(&hwDevice_, AV_HWDEVICE_TYPE_VAAPI, renderNode_.c_str(), nullptr, 0) != 0) {
      av_dict_free(&options);
      closeEncoder();
      return kSessionErrorCouldNotFindEncoder;
    }
    hwFrames_ = av_hwframe_ctx_alloc(hwDevice_);
    auto* frames = reinterpret_cast<AVHWFramesContext*>(hwFrames_->data);
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = codedWidth_;
    frames->height = codedHeight_;
    frames->initial_pool_size = kHwFramePoolSize;
    if (av_hwframe_ctx_init(hwFrames_) != 0) {
      av_dict_free(&options);
      closeEncoder();
      return kSessionErrorCouldNotFindEncoder;
    }
    c->pix_fmt = AV_PIX_FMT_VAAPI;
    c->hw_frames_ctx = av_buffer_ref(hwFrames_);
  }
  const int opened = avcodec_open2(c, codec, &options);
  av_dict_free(&options);
  if (opened < 0) {
    closeEncoder();
    return kSessionErrorCouldNotFindEncoder;
  }
  if (!pool_) pool_ = PixelBufferPool::Create(attributes_.width > 0 ? attributes_.width : width_,
                                              attributes_.height > 0 ? attributes_.height : height_,
                                              attributes_.pixelFormat);
  reopen_ = false;
  return kSessionSuccess;
}

void FfmpegCompressionSession::closeEncoder() {
  if (context_ != nullptr) avcodec_free_context(&context_);
  if (hwFrames_ != nullptr) av_buffer_unref(&hwFrames_);
  if (hwDevice_ != nullptr) av_buffer_unref(&hwDevice_);
}

std::shared_ptr<PixelBufferPool> FfmpegCompressionSession::pixelBufferPool() {
  return invalid_ ? nullptr : pool_;
}

AVFrame* FfmpegCompressionSession::makeInputFrame(PixelBuffer& image) {
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) return nullptr;
  // Planes hold the source size (or the doubled line of a 1-pixel edge); the
  // encoder reads the coded size from them.
  const int32_t planeWidth = std::max(width_, codedWidth_);
  const int32_t planeHeight = std::max(height_, codedHeight_);
  frame->width = codedWidth_;
  frame->height = codedHeight_;
  const uint32_t format = image.pixelFormat();
  const bool nv12Source = format == kPixelFormat420v || format == kPixelFormat420f;
  if (encoder_ == "libx264" && nv12Source && image.width() == width_ && image.height() == height_ &&
      codedWidth_ <= width_ && codedHeight_ <= height_) {
    // Zero copy: the frame borrows the pixel buffer's planes and holds a
    // reference per plane until the encoder lets go of them.
    frame->format = AV_PIX_FMT_NV12;
    for (int p = 0; p < 2; ++p) {
      image.Retain();
      const size_t size = image.bytesPerRowOfPlane(p) * static_cast<size_t>(image.heightOfPlane(p));
      frame->buf[p] = av_buffer_create(image.baseAddressOfPlane(p), size, ReleasePixelBufferRef, &image,
                                       AV_BUFFER_FLAG_READONLY);
      if (frame->buf[p] == nullptr) {
        image.Release();
        av_frame_free(&frame);
        return nullptr;
      }
      frame->data[p] = image.baseAddressOfPlane(p);
      frame->linesize[p] = static_cast<int>(image.bytesPerRowOfPlane(p));
    }
    return frame;
  }
  const bool planar = encoder_ == "libx265";
  frame->format = planar ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
  frame->width = planeWidth;
  frame->height = planeHeight;
  if (av_frame_get_buffer(frame, 0) < 0) {
    av_frame_free(&frame);
    return nullptr;
  }
  const int status = planar ? ConvertPixelBufferToI420(image, frame->data[0], frame->linesize[0], frame->data[1],
                                                       frame->linesize[1], frame->data[2], frame->linesize[2],
                                                       planeWidth, planeHeight)
                            : ConvertPixelBufferToNV12(image, frame->data[0], frame->linesize[0], frame->data[1],
                                                       frame->linesize[1], planeWidth, planeHeight);
  if (status != kPixelBufferSuccess) {
    av_frame_free(&frame);
    return nullptr;
  }
  frame->width = codedWidth_;
  frame->height = codedHeight_;
  return frame;
}

int FfmpegCompressionSession::encodeFrame(PixelBuffer* image, MediaTime presentationTime, MediaTime,
                                          bool forceKeyFrame) {
  if (invalid_) return kSessionErrorInvalidSession;
  if (image == nullptr || !presentationTime.valid()) return kSessionErrorParameter;
  if (IsFullRange(image->pixelFormat()) != fullRange_) {
    // The range is signalled in the parameter sets.
    fullRange_ = !fullRange_;
    reopen_ = true;
  }
  if (reopen_ && context_ != nullptr) {
    // The new encoder starts with a key frame carrying fresh parameter sets.
    completeFrames();
    closeEncoder();
  }
  if (context_ == nullptr) {
    const int opened = openEncoder();
    if (opened != kSessionSuccess) return opened;
  }
  AVFrame* frame = makeInputFrame(*image);
  if (frame == nullptr) return kSessionErrorAllocationFailed;

  // Encoder timestamps must rise strictly: the caller's 32-bit 90 kHz clock
  // may wrap or repeat, so the encoder gets its own unwrapped count.
  int64_t encoderPts;
  if (encoder_ == "libx265") {
    encoderPts = frameCount_;
  } else {
    const int64_t ticks = presentationTime.value * kRtpClockRate / presentationTime.timescale;
    if (lastEncoderPts_ < 0) {
      encoderPts = 0;
    } else {
      int64_t delta = static_cast<int32_t>(static_cast<uint32_t>(ticks) - static_cast<uint32_t>(lastInputTicks_));
      encoderPts = lastEncoderPts_ + std::max<int64_t>(delta, 1);
    }
    lastInputTicks_ = ticks;
  }
  lastEncoderPts_ = encoderPts;
  ++frameCount_;
  frame->pts = encoderPts;
  pendingTimes_[encoderPts] = presentationTime;
  if (forceKeyFrame) {
    frame->pict_type = AV_PICTURE_TYPE_I;
    frame->key_frame = 1;
  }

  AVFrame* toSend = frame;
  AVFrame* hwFrame = nullptr;
  if (isHardware()) {
    hwFrame = av_frame_alloc();
    if (hwFrame == nullptr || av_hwframe_get_buffer(hwFrames_, hwFrame, 0) < 0 ||
        av_hwframe_transfer_data(hwFrame, frame, 0) < 0) {
      av_frame_free(&hwFrame);
      av_frame_free(&frame);
      pendingTimes_.erase(encoderPts);
      return kSessionErrorEncoderMalfunction;
    }
    av_frame_copy_props(hwFrame, frame);
    toSend = hwFrame;
  }
  const int sent = avcodec_send_frame(context_, toSend);
  av_frame_free(&hwFrame);
  av_frame_free(&frame);
  if (sent < 0) {
    pendingTimes_.erase(encoderPts);
    return kSessionErrorEncoderMalfunction;
  }
  return receivePackets();
}

int FfmpegCompressionSession::receivePackets() {
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return kSessionErrorAllocationFailed;
  int status = kSessionSuccess;
  while (true) {
    const int received = avcodec_receive_packet(context_, packet);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received < 0) {
      status = kSessionErrorEncoderMalfunction;
      break;
    }
    deliverPacket(*packet);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return status;
}

void FfmpegCompressionSession::deliverPacket(const AVPacket& packet) {
  const bool hevc = isHevc();
  EncodedSample sample;
  std::vector<std::vector<uint8_t>> parameterSets;
  for (const auto& [nal, size] : SplitAnnexB(packet.data, static_cast<size_t>(packet.size))) {
    const int type = hevc ? HevcNalType(nal[0]) : H264NalType(nal[0]);
    if (IsParameterSet(hevc, type)) {
      parameterSets.emplace_back(nal, nal + size);
      continue;
    }
    if (type == (hevc ? kHevcNalAud : kH264NalAud)) continue;
    const uint32_t length = static_cast<uint32_t>(size);
    const uint8_t prefix[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    sample.data.insert(sample.data.end(), prefix, prefix + 4);
    sample.data.insert(sample.data.end(), nal, nal + size);
  }
  if (parameterSets.empty() && !format_ && context_->extradata_size > 0) {
    for (const auto& [nal, size] : SplitAnnexB(context_->extradata, static_cast<size_t>(context_->extradata_size))) {
      const int type = hevc ? HevcNalType(nal[0]) : H264NalType(nal[0]);
      if (IsParameterSet(hevc, type)) parameterSets.emplace_back(nal, nal + size);
    }
  }
  if (!parameterSets.empty() && (!format_ || format_->parameterSets != parameterSets)) {
    auto format = std::make_shared<FormatDescription>();
    format->codecType = codecType_;
    format->width = codedWidth_;
    format->height = codedHeight_;
    format->nalUnitHeaderLength = 4;
    format->parameterSets = std::move(parameterSets);
    format_ = std::move(format);
  }
  sample.format = format_;
  sample.dependsOnOthers = (packet.flags & AV_PKT_FLAG_KEY) == 0;
  MediaTime pts;
  if (auto it = pendingTimes_.find(packet.pts); it != pendingTimes_.end()) pts = it->second;
  pendingTimes_.erase(pendingTimes_.begin(), pendingTimes_.upper_bound(packet.pts));
  sample.presentationTime = pts;
  sample.decodeTime = pts;
  if (!sample.format || sample.data.empty()) {
    callback_(kSessionErrorEncoderMalfunction, 0, nullptr);
    return;
  }
  callback_(kSessionSuccess, 0, &sample);
}

int FfmpegCompressionSession::completeFrames() {
  if (invalid_) return kSessionErrorInvalidSession;
  if (context_ == nullptr) return kSessionSuccess;
  // Zero-latency encoders hold no frames; whatever is ready is delivered.
  return receivePackets();
}

void FfmpegCompressionSession::invalidate() {
  if (invalid_) return;
  invalid_ = true;
  closeEncoder();
  pool_.reset();
  pendingTimes_.clear();
}

int CreatePlatformCompressionSession(int32_t width, int32_t height, uint32_t codecType,
                                     const SourceImageAttributes& attributes, CompressionOutputCallback callback,
                                     std::unique_ptr<ICompressionSession>& out) {
  out.reset();
  if (width < 2 || height < 2 || width > 16384 || height > 16384 || !callback) return kSessionErrorParameter;
  if (codecType != kCodecTypeH264 && codecType != kCodecTypeHEVC) return kSessionErrorCouldNotFindEncoder;
  const bool hevc = codecType == kCodecTypeHEVC;
  const std::string node = WorkingVaapiRenderNode();
  const char* hardwareName = hevc ? "hevc_vaapi" : "h264_vaapi";
  if (!node.empty() && avcodec_find_encoder_by_name(hardwareName) != nullptr) {
    auto session = std::make_unique<FfmpegCompressionSession>(width, height, codecType, attributes, callback,
                                                              hardwareName, node);
    if (session->prepareToEncodeFrames() == kSessionSuccess) {
      // Opened once to prove the node can encode this codec and size; the
      // owner's prepare reopens it with its own properties.
      out = std::make_unique<FfmpegCompressionSession>(width, height, codecType, attributes, std::move(callback),
                                                       hardwareName, node);
      return kSessionSuccess;
    }
    RTC_LOG(LS_WARNING) << "CompressionSession" << ": " << hardwareName << " on " << node
                        << " did not open, using the software encoder";
  }
  const char* softwareName = hevc ? "libx265" : "libx264";
  if (avcodec_find_encoder_by_name(softwareName) == nullptr) return kSessionErrorCouldNotFindEncoder;
  out = std::make_unique<FfmpegCompressionSession>(width, height, codecType, attributes, std::move(callback),
                                                   softwareName, std::string());
  return kSessionSuccess;
}

}  // namespace orvan::internal
