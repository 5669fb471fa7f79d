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
#include "platform/compression_settings.h"
#include "platform/linux/x264_compression_session.h"
#include "platform/pixel_buffer_transfer.h"

namespace orvan::internal {
namespace {

constexpr int kHwFramePoolSize = 8;

void QuietLibav() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
}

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
    : EncoderSessionBase(width, height, codecType, attributes, std::move(callback)),
      encoder_(std::move(encoder)),
      renderNode_(std::move(renderNode)) {
  QuietLibav();
}

FfmpegCompressionSession::~FfmpegCompressionSession() { invalidate(); }

int FfmpegCompressionSession::setProperty(CompressionProperty property, const PropertyValue& value) {
  if (invalid_) return kSessionErrorInvalidSession;
  CompressionSettingChange change;
  const int status = settings_.set(property, value, change);
  if (status != kSessionSuccess) return status;
  // A new bit rate reopens the encoder (a key frame); after a frame-rate
  // change alone it keeps the per-frame budget it was opened with.
  if (change.bitRate && context_ != nullptr) reopen_ = true;
  return kSessionSuccess;
}

void FfmpegCompressionSession::applyRateControl() {
  if (settings_.averageBitRate() <= 0) return;
  // The encoder spends bit_rate / nominal rate per frame (it cannot follow
  // timestamps without holding a frame back), so a new expected frame rate
  // scales the rate it is given: each frame then gets target / expected.
  const double scale = nominalFrameRate_ > 0 ? nominalFrameRate_ / settings_.frameRate() : 1.0;
  const auto bitRate = static_cast<int64_t>(settings_.averageBitRate() * scale);
  // The real-time shape of an average bit rate: never above the target over
  // any half second, so a lowered target shows within a few frames.
  context_->bit_rate = bitRate;
  context_->rc_max_rate = bitRate;
  context_->rc_buffer_size = static_cast<int>(std::min<int64_t>(bitRate / 2, INT32_MAX));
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
  c->gop_size = settings_.keyFrameInterval();
  c->keyint_min = 1;
  // libavutil's colour enums are the stream's code points.
  c->colorspace = static_cast<AVColorSpace>(MatrixCodePoint(settings_.matrix()));
  c->color_primaries = static_cast<AVColorPrimaries>(PrimariesCodePoint(settings_.primaries()));
  c->color_trc = static_cast<AVColorTransferCharacteristic>(TransferCodePoint(settings_.transfer()));
  c->color_range = fullRange_ ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  const double frameRate = settings_.frameRate();
  c->framerate = AVRational{static_cast<int>(std::lround(frameRate * 1000)), 1000};
  nominalFrameRate_ = frameRate;
  if (encoder_ == "libx265") {
    // libx265 takes its rate-control frame rate from the time base, so it
    // counts frames instead of 90 kHz ticks.
    c->time_base = AVRational{1000, static_cast<int>(std::lround(frameRate * 1000))};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
  } else {
    c->time_base = AVRational{1, kRtpClockRate};
    c->pix_fmt = AV_PIX_FMT_NV12;
  }
  applyRateControl();
  if (settings_.averageBitRate() <= 0) c->bit_rate = 2000000;

  AVDictionary* options = nullptr;
  av_dict_set(&options, "forced-idr", "1", 0);
  if (encoder_ == "libx265") {
    av_dict_set(&options, "preset", kSoftwareHevcPreset, 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "profile", "main", 0);
    std::string params = kSoftwareHevcParams;
    if (settings_.keyFrameInterval() >= kInfiniteKeyFrameInterval) params += ":keyint=-1";
    av_dict_set(&options, "x265-params", params.c_str(), 0);
  } else {
    av_dict_set(&options, "async_depth", "1", 0);
    av_dict_set(&options, "profile", ProfileName(settings_.profileLevel()), 0);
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
  encoderOpened();
  return kSessionSuccess;
}

void FfmpegCompressionSession::closeEncoder() {
  if (context_ != nullptr) avcodec_free_context(&context_);
  if (hwFrames_ != nullptr) av_buffer_unref(&hwFrames_);
  if (hwDevice_ != nullptr) av_buffer_unref(&hwDevice_);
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
  const int ready = readyFor(image, presentationTime);
  if (ready != kSessionSuccess) return ready;
  AVFrame* frame = makeInputFrame(*image);
  if (frame == nullptr) return kSessionErrorAllocationFailed;

  // Encoder timestamps must rise strictly: the caller's 32-bit 90 kHz clock
  // may wrap or repeat, so the encoder gets its own unwrapped count.
  int64_t encoderPts;
  if (encoder_ == "libx265") {
    encoderPts = frameCount_;
  } else {
    const int64_t ticks = RtpTicks(presentationTime);
    if (lastEncoderPts_ < 0) {
      encoderPts = 0;
    } else {
      const int64_t delta = RtpTicksSince(ticks, lastInputTicks_);
      encoderPts = lastEncoderPts_ + std::max<int64_t>(delta, 1);
    }
    lastInputTicks_ = ticks;
  }
  lastEncoderPts_ = encoderPts;
  ++frameCount_;
  frame->pts = encoderPts;
  output_.expect(encoderPts, presentationTime);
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
      output_.forget(encoderPts);
      return kSessionErrorEncoderMalfunction;
    }
    av_frame_copy_props(hwFrame, frame);
    toSend = hwFrame;
  }
  const int sent = avcodec_send_frame(context_, toSend);
  av_frame_free(&hwFrame);
  av_frame_free(&frame);
  if (sent < 0) {
    output_.forget(encoderPts);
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
  output_.deliver(packet.data, static_cast<size_t>(packet.size), context_->extradata,
                  static_cast<size_t>(std::max(context_->extradata_size, 0)), packet.pts,
                  (packet.flags & AV_PKT_FLAG_KEY) != 0);
}

int FfmpegCompressionSession::completeFrames() {
  if (invalid_) return kSessionErrorInvalidSession;
  if (context_ == nullptr) return kSessionSuccess;
  // Zero-latency encoders hold no frames; whatever is ready is delivered.
  return receivePackets();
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
  if (!hevc) {
    out = std::make_unique<X264CompressionSession>(width, height, attributes, std::move(callback));
    return kSessionSuccess;
  }
  if (avcodec_find_encoder_by_name("libx265") == nullptr) return kSessionErrorCouldNotFindEncoder;
  out = std::make_unique<FfmpegCompressionSession>(width, height, codecType, attributes, std::move(callback),
                                                   "libx265", std::string());
  return kSessionSuccess;
}

}  // namespace orvan::internal
