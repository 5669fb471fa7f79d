#include "rtc/orvan_video_track_source.h"

#include "diagnostics/ts_probe.h"
#include "encoder/key_frame_request.h"
#include "platform/i420_buffer_video_frame.h"
#include "rtc/video_frame_conversion.h"
#include "rtc_base/time_utils.h"
#include "system_wrappers/include/clock.h"

namespace orvan {
namespace {

// At most one NTP correction line per this much capture time.
constexpr int64_t kNtpCorrectionLogIntervalUs = 5'000'000;

}  // namespace

void OrvanVideoTrackSource::setMaxEncodeResolution(int32_t width, int32_t height) {
  maxWidth_ = width;
  maxHeight_ = height;
  RTC_LOG(LS_INFO) << "OrvanVideoTrackSource: max encode resolution set to " << width << "x"
                   << height;
}

std::pair<int32_t, int32_t> OrvanVideoTrackSource::maxEncodeResolution() const {
  return {maxWidth_.load(), maxHeight_.load()};
}

std::pair<int32_t, int32_t> OrvanVideoTrackSource::lastFrameSize() const {
  return {lastWidth_.load(), lastHeight_.load()};
}

std::pair<int64_t, int64_t> OrvanVideoTrackSource::nextTimesLocked() {
  // Capture times come from the monotonic clock: a wall-clock step must not
  // make libwebrtc see a burst of frames microseconds apart. NTP times are
  // wall-clock by definition and only kept from going backwards.
  const int64_t nowUs = rtc::TimeMicros();
  const int64_t rawNtpMs = webrtc::Clock::GetRealTimeClock()->CurrentNtpInMilliseconds();
  const int64_t captureUs = nowUs > lastCaptureUs_ ? nowUs : lastCaptureUs_ + 1;
  lastCaptureUs_ = captureUs;
  const int64_t ntpMs = rawNtpMs > lastNtpMs_ ? rawNtpMs : lastNtpMs_ + 1;
  lastNtpMs_ = ntpMs;
  if (ntpMs != rawNtpMs) {
    ++ntpCorrections_;
    if (ntpCorrections_ == 1 || captureUs - lastNtpLogUs_ >= kNtpCorrectionLogIntervalUs) {
      lastNtpLogUs_ = captureUs;
      RTC_LOG(LS_INFO) << "[VideoTimestamp] monotonic ntp rawNtpMs=" << rawNtpMs
                       << " outputNtpMs=" << ntpMs << " correctionMs=" << (ntpMs - rawNtpMs)
                       << " adjusted=" << ntpCorrections_;
    }
  }
  return {captureUs, ntpMs};
}

void OrvanVideoTrackSource::deliverFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) {
    droppedFrames_.fetch_add(1);
    return;
  }
  // Pictures already in a libwebrtc buffer (the screen capturer's) go on
  // without a copy.
  rtc::scoped_refptr<webrtc::I420BufferInterface> buffer;
  if (const auto* lent = dynamic_cast<const I420BufferVideoFrame*>(frame.get())) {
    buffer = lent->buffer();
  } else {
    buffer = internal::ToI420Buffer(*frame);
  }
  if (!buffer) {
    droppedFrames_.fetch_add(1);
    return;
  }
  const auto [width, height] = internal::FitWithinEncodeLimit(
      buffer->width(), buffer->height(), maxWidth_.load(), maxHeight_.load());
  if (width != buffer->width() || height != buffer->height()) {
    if (scaledFrames_.fetch_add(1) == 0) {
      RTC_LOG(LS_INFO) << "OrvanVideoTrackSource: scaling " << buffer->width() << "x"
                       << buffer->height() << " -> " << width << "x" << height;
    }
    buffer = internal::BoxScaled(*buffer, width, height);
  }
  deliverFrame(webrtc::VideoFrame::Builder()
                   .set_video_frame_buffer(buffer)
                   .set_timestamp_us(frame->timestampNs() / 1000)
                   .set_rotation(webrtc::kVideoRotation_0)
                   .build());
}

void OrvanVideoTrackSource::deliverFrame(const webrtc::VideoFrame& frame) {
  lastWidth_ = frame.width();
  lastHeight_ = frame.height();
  webrtc::VideoFrame stamped = frame;
  // Stamped and handed on under one lock, so that frames of two producers
  // reach the sinks in the order of their times.
  std::lock_guard<std::mutex> lock(deliveryMutex_);
  const auto [captureUs, ntpMs] = nextTimesLocked();
  stamped.set_timestamp_us(captureUs);
  stamped.set_ntp_time_ms(ntpMs);
  // The send-path timestamp probe follows the frame by this id, keyed by the
  // producer's own time; a key-frame request stamp takes precedence.
  if (const uint16_t probeId = diagnostics::ts_probe::OnDelivered(frame.timestamp_us());
      internal::ProbeFrameId(probeId) != 0) {
    stamped.set_id(probeId);
  }
  if (keyFrameRequestFrames_.load() > 0 && keyFrameRequestFrames_.fetch_sub(1) > 0) {
    stamped.set_id(internal::KeyFrameRequestId(
        static_cast<uint8_t>(keyFrameRequest_.load() % 255 + 1)));
  }
  if (keepLast_) {
    last_ = frame;
    lastHandedOnUs_ = captureUs;
  }
  OnFrame(stamped);
}

void OrvanVideoTrackSource::keepLastFrame(bool keep) {
  std::lock_guard<std::mutex> lock(deliveryMutex_);
  keepLast_ = keep;
  if (!keep) last_.reset();
}

bool OrvanVideoTrackSource::repeatLastFrame(int64_t maxAgeUs) {
  std::lock_guard<std::mutex> lock(deliveryMutex_);
  if (!last_ || rtc::TimeMicros() - lastHandedOnUs_ > maxAgeUs) return false;
  webrtc::VideoFrame again = *last_;
  const auto [captureUs, ntpMs] = nextTimesLocked();
  again.set_timestamp_us(captureUs);
  again.set_ntp_time_ms(ntpMs);
  // A fresh picture to the encoder: neither the probe's id nor a request's.
  again.set_id(webrtc::VideoFrame::kNotSetId);
  OnFrame(again);
  return true;
}

void OrvanVideoTrackSource::GenerateKeyFrame() {
  keyFrameRequest_.fetch_add(1);
  keyFrameRequestFrames_.store(internal::kKeyFrameRequestFrames);
  std::lock_guard<std::mutex> lock(watcherMutex_);
  if (keyFrameWatcher_) keyFrameWatcher_();
}

void OrvanVideoTrackSource::setKeyFrameWatcher(std::function<void()> watcher) {
  std::lock_guard<std::mutex> lock(watcherMutex_);
  keyFrameWatcher_ = std::move(watcher);
}

}  // namespace orvan
