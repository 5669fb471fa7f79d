#include "rtc/orvan_video_track_source.h"

#include "encoder/key_frame_request.h"

namespace orvan {

void OrvanVideoTrackSource::setMaxEncodeResolution(int32_t width, int32_t height) {
  maxWidth_ = width;
  maxHeight_ = height;
}

std::pair<int32_t, int32_t> OrvanVideoTrackSource::maxEncodeResolution() const {
  return {maxWidth_.load(), maxHeight_.load()};
}

std::pair<int32_t, int32_t> OrvanVideoTrackSource::lastFrameSize() const {
  return {lastWidth_.load(), lastHeight_.load()};
}

void OrvanVideoTrackSource::deliverFrame(const webrtc::VideoFrame& frame) {
  lastWidth_ = frame.width();
  lastHeight_ = frame.height();
  if (keyFrameRequestFrames_.load() > 0 && keyFrameRequestFrames_.fetch_sub(1) > 0) {
    webrtc::VideoFrame stamped = frame;
    stamped.set_id(internal::KeyFrameRequestId(
        static_cast<uint8_t>(keyFrameRequest_.load() % 255 + 1)));
    OnFrame(stamped);
    return;
  }
  OnFrame(frame);
}

void OrvanVideoTrackSource::GenerateKeyFrame() {
  keyFrameRequest_.fetch_add(1);
  keyFrameRequestFrames_.store(internal::kKeyFrameRequestFrames);
}

}  // namespace orvan
