#include "rtc/orvan_video_track_source.h"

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
  OnFrame(frame);
}

}  // namespace orvan
