// SDK video frames as libwebrtc frames.
#pragma once

#include <optional>

#include "api/video/video_frame.h"
#include "orvan/video_frame.h"

namespace orvan::internal {

// A copy of `frame` as libwebrtc's I420 frame, stamped with the current
// time; none for a frame without pixels that can be read as I420.
std::optional<webrtc::VideoFrame> ToWebRtcVideoFrame(const IVideoFrame& frame);

}  // namespace orvan::internal
