#include "streaming/playback/video_decode_thread.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "internal/webrtc_compat.h"
#include "platform/codec_threads.h"
#include "streaming/video_decoder_factory.h"

namespace orvan::internal {
namespace {

// Decoded frames this close before an accurate seek's target still show.
constexpr double kAccurateSlackSec = 0.001;
// A picture this far from the audio clock is not compared with it (a jump).
constexpr double kEarlyDropWindowSec = 10.0;
constexpr int kMinReorderDepth = 2;
constexpr int kMaxReorderDepth = 5;

std::string ErrText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof text);
  return text;
}

// The platform decoder behind the packet decoder. Its frames come back
// through its frame callback, during decode() and drain().
class PlatformDecoderBackend : public IDecoderBackend {
 public:
  PlatformDecoderBackend(std::unique_ptr<IVideoDecoder> decoder, AVRational timeBase)
      : decoder_(std::move(decoder)), timeBase_(timeBase) {}
  ~PlatformDecoderBackend() override { decoder_->release(); }
  void decode(const AVPacket* packet) override {
    if (packet == nullptr) {
      decoder_->drain();
      return;
    }
    const int64_t ts = packet->pts == AV_NOPTS_VALUE
                           ? kUnknownPtsNs
                           : static_cast<int64_t>(packet->pts * double(timeBase_.num) / timeBase_.den * 1e9);
    decoder_->decode(packet->data, packet->size, ts);
  }
  void flush() override { decoder_->flush(); }

 private:
  std::unique_ptr<IVideoDecoder> decoder_;
  AVRational timeBase_;
};

}  // namespace

VideoDecodeThread::VideoDecodeThread(IDecodeHost& host, AvPacketQueue& queue, const StreamCodecs& codecs,
                                     DecodedFrameQueue& frames, const AccurateSeekCut& cut)
    : host_(host),
      queue_(queue),
      codecs_(codecs),
      frames_(frames),
      cut_(cut),
      platformFactory_([](int codec, void* device, std::string* reason) {
        return createVideoDecoder(codec, device, reason);
      }) {}

VideoDecodeThread::~VideoDecodeThread() { join(); }

void VideoDecodeThread::start(bool live) {
  live_ = live;
  thread_ = std::thread([this] { run(); });
}

void VideoDecodeThread::join() {
  if (thread_.joinable()) {
    frames_.wake();
    thread_.join();
  }
}

std::unique_ptr<IVideoDecoder> VideoDecodeThread::tryPlatform(const AVCodecParameters* params, bool reordered,
                                                              std::string* note) {
  auto preview = host_.previewPlayer();
  void* device = preview ? preview->sharedD3D11Device() : nullptr;
  std::string reason;
  std::unique_ptr<IVideoDecoder> decoder = platformFactory_(params->codec_id, device, &reason);
  if (!decoder) {
    if (!reason.empty()) *note = reason;
    return nullptr;
  }
  decoder->setFrameCallback([this, reordered](std::shared_ptr<IVideoFrame> frame) {
    if (frame) onPlatformFrame(std::move(frame), reordered);
  });
  if (!decoder->init(params->codec_id, params->width, params->height, params->extradata, params->extradata_size)) {
    const std::string said = decoder->fallbackReason();
    *note = said.empty() ? "hardware decoder init failed" : said;
    decoder->release();
    return nullptr;
  }
  return decoder;
}

AVCodecContext* VideoDecodeThread::openSoftware(const AVCodecParameters* params, AVRational timeBase) {
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr || avcodec_parameters_to_context(ctx, params) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  ctx->pkt_timebase = timeBase;
  // Live: slice threads only, so no frames wait in a frame-thread pipeline,
  // and only as many as the picture can use: starting one per core is the
  // slowest step of a live start on a busy machine (a third of a second for
  // nine threads under load), and a small picture gains nothing from them.
  ctx->thread_count = live_ ? CodecThreadsForPicture(params->width, params->height) : 0;
  ctx->thread_type = live_ ? FF_THREAD_SLICE : (FF_THREAD_FRAME | FF_THREAD_SLICE);
  if (live_) ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  const int rc = avcodec_open2(ctx, codec, nullptr);
  if (rc < 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": Failed to open FFmpeg video decoder: " << ErrText(rc);
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

std::unique_ptr<IDecoderBackend> VideoDecodeThread::open(const AVCodecParameters* params, AVRational timeBase) {
  held_.clear();
  reorderDepth_ = 0;
  consecutiveEarlyDrops_ = 0;
  const char* codecName = avcodec_get_name(params->codec_id);
  std::string note;
  if (auto platform = tryPlatform(params, true, &note)) {
    // video_delay: how many frames the stream reorders.
    reorderDepth_ =
        platform->emitsInDecodeOrder() ? std::clamp(params->video_delay, kMinReorderDepth, kMaxReorderDepth) : 0;
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": reorder depth=" << reorderDepth_ << " (video_delay="
                        << params->video_delay << ", decodeOrder=" << (platform->emitsInDecodeOrder() ? 1 : 0) << ")";
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": Video decoder (platform HW): " << platform->name() << " "
                        << params->width << "x" << params->height;
    host_.onVideoDecoderOpened(platform->name(), true, platform->fallbackReason());
    return std::make_unique<PlatformDecoderBackend>(std::move(platform), timeBase);
  }
  if (!note.empty()) RTC_LOG(LS_WARNING) << "RtmpPuller" << ": Platform HW decoder init failed, falling back to FFmpeg SW";
  if (avcodec_find_decoder(params->codec_id) != nullptr) {
    AVCodecContext* ctx = openSoftware(params, timeBase);
    if (ctx == nullptr) return nullptr;
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": Video decoder (FFmpeg SW): " << ctx->codec->name << " "
                        << params->width << "x" << params->height;
    host_.onVideoDecoderOpened(std::string("FFmpeg-") + ctx->codec->name, false,
                               note.empty() ? "no platform hardware decoder for " + std::string(codecName) : note);
    return std::make_unique<FfmpegDecoderBackend>(ctx, [this](AVFrame* frame) { return onSoftwareFrame(frame); });
  }
  // FFmpeg cannot decode it: the platform decoder is the last resort, its
  // frames shown as they come.
  std::string again;
  auto platform = tryPlatform(params, false, &again);
  if (!platform) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": No decoder available for codec_id=" << params->codec_id;
    return nullptr;
  }
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": Video decoder (platform): " << codecName << " " << params->width << "x"
                      << params->height;
  host_.onVideoDecoderOpened(platform->name(), true, "");
  return std::make_unique<PlatformDecoderBackend>(std::move(platform), timeBase);
}

bool VideoDecodeThread::push(std::shared_ptr<IVideoFrame> frame, double pts, double duration, int serial,
                             int32_t qualityId, uint64_t generation) {
  DecodedFrame vp;
  vp.frame = std::move(frame);
  vp.pts = pts;
  vp.duration = duration;
  vp.serial = serial;
  vp.qualityId = qualityId;
  vp.generation = generation;
  if (!frames_.push(
          std::move(vp), [this] { return host_.stopRequested() || queue_.aborted(); },
          [&] { return queue_.serial() != serial; })) {
    stopping_ = true;
  }
  return !stopping_;
}

bool VideoDecodeThread::onSoftwareFrame(AVFrame* frame) {
  host_.onVideoFrameDecoded();
  const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  const double pts = ts == AV_NOPTS_VALUE ? std::nan("") : ts * av_q2d(decoder_->timeBase());
  const int serial = decoder_->serial();
  // Behind the audio clock with more pictures waiting: not worth showing.
  const double audio = host_.audioClock();
  if (!std::isnan(pts) && !std::isnan(audio)) {
    const double behind = pts - audio;
    if (std::abs(behind) < kEarlyDropWindowSec && behind < 0 && queue_.nbPackets() > 0 &&
        consecutiveEarlyDrops_ < kMaxEarlyDrops) {
      ++consecutiveEarlyDrops_;
      return true;
    }
    consecutiveEarlyDrops_ = 0;
  }
  if (cut_.drops(serial, pts, kAccurateSlackSec)) return true;
  const double duration = frame->pkt_duration > 0 ? frame->pkt_duration * av_q2d(decoder_->timeBase()) : 0;
  auto picture = converter_.wrap(frame, std::isnan(pts) ? INT64_MIN : static_cast<int64_t>(pts * 1e9), host_.rotation());
  if (!picture) return true;
  return push(std::move(picture), pts, duration, serial, decoder_->qualityId(), decoder_->generation());
}

void VideoDecodeThread::onPlatformFrame(std::shared_ptr<IVideoFrame> frame, bool reordered) {
  host_.onVideoFrameDecoded();
  const int serial = decoder_->serial();
  if (!reordered) {
    const int64_t ts = frame->timestampNs();
    push(std::move(frame), ts == kUnknownPtsNs ? std::nan("") : ts / 1e9, 0, serial, decoder_->qualityId(),
         decoder_->generation());
    return;
  }
  // Held frames of an older serial are of the position before a seek.
  while (!held_.empty() && held_.front().serial != serial) held_.pop_front();
  Held h{std::move(frame), serial, decoder_->qualityId(), decoder_->generation()};
  const int64_t ts = h.frame->timestampNs();
  auto at = std::find_if(held_.begin(), held_.end(), [&](const Held& x) { return x.frame->timestampNs() > ts; });
  held_.insert(at, std::move(h));
  emitHeld(false);
}

void VideoDecodeThread::emitHeld(bool all) {
  while (!held_.empty() && (all || static_cast<int>(held_.size()) > reorderDepth_) && !stopping_) {
    Held h = std::move(held_.front());
    held_.pop_front();
    const int64_t ts = h.frame->timestampNs();
    const double pts = ts == kUnknownPtsNs ? std::nan("") : ts / 1e9;
    if (cut_.drops(h.serial, pts, kAccurateSlackSec)) continue;
    push(std::move(h.frame), pts, 0, h.serial, h.qualityId, h.generation);
  }
}

void VideoDecodeThread::run() {
  stopping_ = false;
  PacketDecoder decoder(queue_, codecs_,
                        [this](const AVCodecParameters* params, AVRational timeBase) { return open(params, timeBase); });
  decoder_ = &decoder;
  while (!host_.stopRequested() && !stopping_) {
    bool drain = false;
    const PacketDecoder::Feed fed = decoder.feed(&drain);
    if (fed == PacketDecoder::Feed::kStop) break;
    // The end of the stream, or of a variant: what waits for reordering is shown.
    if (fed == PacketDecoder::Feed::kSent && drain) emitHeld(true);
  }
  held_.clear();
  decoder_ = nullptr;
}

}  // namespace orvan::internal
