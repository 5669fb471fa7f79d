// The SDK's local video source (camera or screen) as libwebrtc sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "api/video/video_frame.h"
#include "internal/webrtc_compat.h"
#include "media/base/adapted_video_track_source.h"

namespace orvan {

// A local, never remote, source that capture feeds through deliverFrame.
//
// Threads: free-threaded; libwebrtc calls the source interface on its own
// threads.
class OrvanVideoTrackSource : public webrtc::AdaptedVideoTrackSource {
 public:
  OrvanVideoTrackSource() = default;

  // The largest frame size the encoder should get; read by the send caps.
  void setMaxEncodeResolution(int32_t width, int32_t height);
  std::pair<int32_t, int32_t> maxEncodeResolution() const;
  // The size of the last frame delivered; 0 x 0 before the first.
  std::pair<int32_t, int32_t> lastFrameSize() const;

  // Frames after a key-frame request carry its number in their id, which
  // the SDK encoders fed by this source answer with one key frame each.
  void deliverFrame(const webrtc::VideoFrame& frame);

  // webrtc::VideoTrackSourceInterface
  webrtc::MediaSourceInterface::SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }
  // Asks every SDK encoder this source feeds for a key frame.
  void GenerateKeyFrame() override;

 private:
  std::atomic<int32_t> maxWidth_{0};
  std::atomic<int32_t> maxHeight_{0};
  std::atomic<int32_t> lastWidth_{0};
  std::atomic<int32_t> lastHeight_{0};
  // The last request's number (1 to 255, wrapping) and how many frames are
  // still to carry it.
  std::atomic<uint32_t> keyFrameRequest_{0};
  std::atomic<int> keyFrameRequestFrames_{0};
};

}  // namespace orvan
