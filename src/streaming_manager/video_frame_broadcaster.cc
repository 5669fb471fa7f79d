#include "streaming_manager/video_frame_broadcaster.h"

#include <algorithm>
#include <sstream>

#include "internal/video_frame.h"
#include "libyuv/scale.h"
#include "rtc/video_frame_conversion.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "VideoFrameBroadcaster";
// One diagnostics line every this many frames, the first frame's included.
constexpr uint64_t kDiagnosticsInterval = 100;
// Frames over a platform pixel buffer go to the sinks as they are.
constexpr int32_t kPlatformFrameType = 8;

}  // namespace

void VideoFrameBroadcaster::addSink(const std::shared_ptr<IVideoFrameSink>& sink, const char* name) {
  if (!sink) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.sink.lock() == sink) return;
  }
  entries_.push_back({sink, name != nullptr ? name : "sink"});
  RTC_LOG(LS_INFO) << kTag << ": addSink(" << entries_.back().name << ") ptr=" << sink.get()
                   << " total=" << entries_.size();
}

void VideoFrameBroadcaster::removeSink(const IVideoFrameSink* sink) {
  if (sink == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [sink](const Entry& entry) {
                                  const std::shared_ptr<IVideoFrameSink> live = entry.sink.lock();
                                  return !live || live.get() == sink;
                                }),
                 entries_.end());
}

void VideoFrameBroadcaster::setTargetSize(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool off = width < 1 || height < 1;
  targetWidth_ = off ? 0 : width;
  targetHeight_ = off ? 0 : height;
}

size_t VideoFrameBroadcaster::sinkCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void VideoFrameBroadcaster::clearSinks() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

void VideoFrameBroadcaster::broadcast(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) return;
  std::shared_ptr<IVideoFrame> out = frame;
  std::lock_guard<std::mutex> lock(mutex_);
  const bool scale = targetWidth_ >= 1 && targetHeight_ >= 1 &&
                     (frame->width() != targetWidth_ || frame->height() != targetHeight_) &&
                     static_cast<int32_t>(frame->type()) != kPlatformFrameType && frame->nativeBuffer() == nullptr;
  if (scale) {
    if (std::shared_ptr<IVideoFrame> scaled = scaleFrame(frame, targetWidth_, targetHeight_)) out = std::move(scaled);
  }
  enum class Seen { kExpired, kDelivered, kNotReady };
  std::vector<Seen> seen;
  seen.reserve(entries_.size());
  size_t delivered = 0, expired = 0, notReady = 0;
  for (const Entry& entry : entries_) {
    const std::shared_ptr<IVideoFrameSink> sink = entry.sink.lock();
    if (!sink) {
      ++expired;
      seen.push_back(Seen::kExpired);
    } else if (sink->isReady()) {
      sink->onFrame(out);
      ++delivered;
      seen.push_back(Seen::kDelivered);
    } else {
      ++notReady;
      seen.push_back(Seen::kNotReady);
    }
  }
  if (frames_++ % kDiagnosticsInterval == 0) {
    std::ostringstream line;
    line << kTag << ": frame#" << frames_ << " sinks=" << entries_.size() << " delivered=" << delivered
         << " expired=" << expired << " notReady=" << notReady;
    for (size_t i = 0; i < entries_.size(); ++i) {
      line << " [" << entries_[i].name << ":"
           << (seen[i] == Seen::kExpired ? "EXPIRED" : seen[i] == Seen::kDelivered ? "ok" : "NOT_READY") << "]";
    }
    RTC_LOG(LS_INFO) << line.str();
  }
  if (expired > 0) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const Entry& entry) { return entry.sink.expired(); }),
                   entries_.end());
  }
}

std::shared_ptr<IVideoFrame> VideoFrameBroadcaster::scaleFrame(const std::shared_ptr<IVideoFrame>& frame, int width,
                                                               int height) {
  if (!frame || width < 1 || height < 1) return nullptr;
  std::shared_ptr<IVideoFrame> source = frame->type() == VideoFrameType::I420 ? frame : frame->toI420();
  if (source && source->width() == width && source->height() == height) return source;
  // Frames whose own conversion gives no I420 (NV12, packed pixels) go
  // through libwebrtc's.
  rtc::scoped_refptr<webrtc::I420Buffer> converted;
  const uint8_t *y, *u, *v;
  int strideY, strideU, strideV, sourceWidth, sourceHeight;
  if (source && source->dataY() != nullptr && source->dataU() != nullptr && source->dataV() != nullptr) {
    y = source->dataY(), u = source->dataU(), v = source->dataV();
    strideY = source->strideY(), strideU = source->strideU(), strideV = source->strideV();
    sourceWidth = source->width(), sourceHeight = source->height();
  } else {
    converted = ToI420Buffer(*frame);
    if (!converted) return nullptr;
    y = converted->DataY(), u = converted->DataU(), v = converted->DataV();
    strideY = converted->StrideY(), strideU = converted->StrideU(), strideV = converted->StrideV();
    sourceWidth = converted->width(), sourceHeight = converted->height();
  }
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  planeY_.resize(static_cast<size_t>(width) * height);
  planeU_.resize(static_cast<size_t>(chromaWidth) * chromaHeight);
  planeV_.resize(static_cast<size_t>(chromaWidth) * chromaHeight);
  const int result = libyuv::I420Scale(y, strideY, u, strideU, v, strideV, sourceWidth, sourceHeight, planeY_.data(),
                                       width, planeU_.data(), chromaWidth, planeV_.data(), chromaWidth, width, height,
                                       libyuv::kFilterBox);
  if (result != 0) return nullptr;
  return VideoFrameFactory::createI420Frame(width, height, planeY_.data(), width, planeU_.data(), chromaWidth,
                                            planeV_.data(), chromaWidth, frame->timestampNs(), frame->rotation());
}

}  // namespace orvan::internal
