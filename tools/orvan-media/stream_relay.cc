#include "stream_relay.h"

#include <algorithm>
#include <map>

#include "api/make_ref_counted.h"
#include "api/video/video_frame.h"
#include "rtc_base/time_utils.h"

namespace orvan::media {
namespace {

// A publisher's encoder answers a key-frame request within a frame or two;
// asking again sooner only adds key frames.
constexpr int64_t kKeyFrameAskIntervalMs = 300;
// A relay whose publisher sent nothing for this long is not live.
constexpr int64_t kLiveWindowMs = 3000;
// Until the first key frame tells a size.
constexpr int kFallbackWidth = 640;
constexpr int kFallbackHeight = 480;

// Takes a copy of each received frame for the relay, then lets it go on to
// the (discarding) decoder, so the receive side sees its frames consumed.
class ReceiveTap : public webrtc::FrameTransformerInterface {
 public:
  explicit ReceiveTap(std::weak_ptr<VideoRelay> relay) : relay_(std::move(relay)) {}

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    if (auto relay = relay_.lock()) {
      relay->onFrame(static_cast<const webrtc::TransformableVideoFrameInterface&>(*frame));
    }
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = sinks_.find(frame->GetSsrc());
      callback = it != sinks_.end() ? it->second : fallback_;
    }
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(callback);
  }
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_[ssrc] = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.erase(ssrc);
  }

 private:
  std::weak_ptr<VideoRelay> relay_;
  std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> fallback_;
  std::map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;
};

}  // namespace

class VideoRelay::KeyFrameAsk : public IKeyFrameRequester {
 public:
  explicit KeyFrameAsk(std::function<void()> ask) : ask_(std::move(ask)) {}
  void requestKeyFrame() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = rtc::TimeMillis();
    if (!ask_ || now - lastAskMs_ < kKeyFrameAskIntervalMs) return;
    lastAskMs_ = now;
    ask_();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    ask_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::function<void()> ask_;
  int64_t lastAskMs_ = -kKeyFrameAskIntervalMs;
};

void SlotVideoSource::deliver(const std::shared_ptr<const ForwardedFrame>& frame) {
  if (paused_) return;
  int64_t timestampUs = rtc::TimeMicros();
  {
    // libwebrtc drops a frame whose capture time does not advance by a
    // millisecond; frames of a burst must not be lost that way.
    std::lock_guard<std::mutex> lock(clockMutex_);
    timestampUs = std::max(timestampUs, lastTimestampUs_ + rtc::kNumMicrosecsPerMillisec);
    lastTimestampUs_ = timestampUs;
  }
  // Key frames in a buffer a sender not yet connected keeps (see KeyFrameBuffer).
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
  if (frame->keyFrame) {
    buffer = rtc::make_ref_counted<KeyFrameBuffer>(frame);
  } else {
    buffer = rtc::make_ref_counted<ForwardedFrameBuffer>(frame);
  }
  broadcaster_.OnFrame(webrtc::VideoFrame::Builder()
                           .set_video_frame_buffer(buffer)
                           .set_timestamp_us(timestampUs)
                           .set_rotation(webrtc::kVideoRotation_0)
                           .build());
}

std::shared_ptr<VideoRelay> VideoRelay::Create(std::function<void()> askKeyFrame) {
  std::shared_ptr<VideoRelay> relay(new VideoRelay());
  relay->keyFrames_ = std::make_shared<KeyFrameAsk>(std::move(askKeyFrame));
  relay->transformer_ = rtc::make_ref_counted<ReceiveTap>(relay);
  return relay;
}

VideoRelay::~VideoRelay() { close(); }

bool VideoRelay::subscribe(const rtc::scoped_refptr<SlotVideoSource>& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.insert(source);
  if (!latestKey_ || source->paused()) return false;
  source->deliver(latestKey_);
  return true;
}

void VideoRelay::unsubscribe(const rtc::scoped_refptr<SlotVideoSource>& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.erase(source);
}

size_t VideoRelay::subscribers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sources_.size();
}

void VideoRelay::requestKeyFrame() { keyFrames_->requestKeyFrame(); }

void VideoRelay::close() { keyFrames_->close(); }

bool VideoRelay::live() const {
  const int64_t last = lastFrameMs_;
  return last != 0 && rtc::TimeMillis() - last < kLiveWindowMs;
}

void VideoRelay::onFrame(const webrtc::TransformableVideoFrameInterface& frame) {
  ++framesIn_;
  lastFrameMs_ = rtc::TimeMillis();
  auto forwarded = std::make_shared<ForwardedFrame>();
  const auto data = frame.GetData();
  forwarded->data = webrtc::EncodedImageBuffer::Create(data.data(), data.size());
  forwarded->keyFrame = frame.IsKeyFrame();
  forwarded->codec = codec_;
  forwarded->origin = this;
  forwarded->keyFrames = keyFrames_;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& metadata = frame.GetMetadata();
  if (forwarded->keyFrame) {
    width_ = metadata.GetWidth() > 0 ? metadata.GetWidth() : (width_ > 0 ? width_ : kFallbackWidth);
    height_ = metadata.GetHeight() > 0 ? metadata.GetHeight() : (height_ > 0 ? height_ : kFallbackHeight);
  }
  if (width_ == 0) {
    // Nothing before the first key frame can be shown; ask for one.
    if (!sources_.empty()) keyFrames_->requestKeyFrame();
    return;
  }
  forwarded->width = width_;
  forwarded->height = height_;
  forwarded->sequence = ++sequence_;
  std::shared_ptr<const ForwardedFrame> shared = std::move(forwarded);
  latestKey_ = shared->keyFrame ? shared : nullptr;
  for (const auto& source : sources_) source->deliver(shared);
}

}  // namespace orvan::media
