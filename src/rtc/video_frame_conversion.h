// SDK video frames as libwebrtc frames.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "orvan/video_frame.h"

namespace orvan::internal {

// A copy of `frame`'s pixels in I420 (I420, NV12 and BGRA directly,
// anything else through its toI420); null for a frame without readable pixels.
rtc::scoped_refptr<webrtc::I420Buffer> ToI420Buffer(const IVideoFrame& frame);

// A copy of `frame` as libwebrtc's I420 frame, stamped with the current
// time; none for a frame without pixels that can be read as I420.
std::optional<webrtc::VideoFrame> ToWebRtcVideoFrame(const IVideoFrame& frame);

// The size a width x height frame is scaled down to so that it fits
// maxWidth x maxHeight with its aspect kept, each side even and at least 2;
// the frame's own size when it fits already or when either maximum is below 1.
std::pair<int32_t, int32_t> FitWithinEncodeLimit(int32_t width, int32_t height, int32_t maxWidth,
                                                 int32_t maxHeight);

// `buffer` scaled to width x height with the box filter.
rtc::scoped_refptr<webrtc::I420Buffer> BoxScaled(const webrtc::I420BufferInterface& buffer,
                                                 int32_t width, int32_t height);

}  // namespace orvan::internal
