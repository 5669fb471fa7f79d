// The SDK's local video source (camera or screen) as libwebrtc sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "absl/types/optional.h"
#include "api/video/video_frame.h"
#include "internal/webrtc_compat.h"
#include "media/base/adapted_video_track_source.h"
#include "orvan/video_frame.h"

namespace orvan {

// How old a kept frame may be to go again to a new stream: a camera's frame
// interval down to 4 fps; older, the camera has stopped or paused.
inline constexpr int64_t kRepeatableFrameAgeUs = 250'000;

// A local, never remote, source that capture feeds through deliverFrame.
// Every frame it hands on gets a capture time from the monotonic clock and an
// NTP time from the wall clock, each strictly increasing across all
// producers, and is no larger than the maximum encode resolution.
//
// Threads: free-threaded; libwebrtc calls the source interface on its own
// threads. The camera and the screen may both feed one source while the
// screen starts or stops riding on the camera track.
class OrvanVideoTrackSource : public webrtc::AdaptedVideoTrackSource {
 public:
  OrvanVideoTrackSource() = default;

  // The largest frame size the encoder should get; 0 x 0 means no limit.
  void setMaxEncodeResolution(int32_t width, int32_t height);
  std::pair<int32_t, int32_t> maxEncodeResolution() const;
  // The size of the last frame delivered; 0 x 0 before the first.
  std::pair<int32_t, int32_t> lastFrameSize() const;
  // Screen content: the sender keeps resolution over frame rate. Read by
  // libwebrtc when a sender starts sending this source's track.
  void setScreencast(bool screencast) { screencast_.store(screencast); }

  // Converts an SDK frame to I420 (I420, NV12, BGRA, anything else
  // through toI420), scales it down to the maximum encode resolution and
  // hands it on. Null and unreadable frames are counted and dropped.
  void deliverFrame(const std::shared_ptr<IVideoFrame>& frame);
  // Frames after a key-frame request carry its number in their id, which
  // the SDK encoders fed by this source answer with one key frame each.
  void deliverFrame(const webrtc::VideoFrame& frame);

  // While on, keeps the last frame handed on (off lets it go). A sender's
  // stream is made only when its negotiation is answered; a picture handed
  // on before it would otherwise leave its first frame to the camera's next
  // one, up to a frame interval later.
  void keepLastFrame(bool keep);
  // Hands the kept frame on again with fresh times, when it was handed on
  // at most `maxAgeUs` ago (a camera since stopped sends nothing stale).
  bool repeatLastFrame(int64_t maxAgeUs);

  int64_t scaledFrameCount() const { return scaledFrames_.load(); }
  int64_t droppedFrameCount() const { return droppedFrames_.load(); }

  // webrtc::VideoTrackSourceInterface
  webrtc::MediaSourceInterface::SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return screencast_.load(); }
  absl::optional<bool> needs_denoising() const override { return false; }
  // Asks every SDK encoder this source feeds for a key frame, then tells
  // the key-frame watcher: a producer that sends nothing while its picture
  // is still can send its last picture again at once.
  void GenerateKeyFrame() override;
  // Called on the requesting thread after each key-frame request; empty
  // to stop. It must not call back into this source.
  void setKeyFrameWatcher(std::function<void()> watcher);

 private:
  // The next capture time (µs) and NTP time (ms), each above the last one
  // given. Under deliveryMutex_.
  std::pair<int64_t, int64_t> nextTimesLocked();

  std::atomic<int32_t> maxWidth_{0};
  std::atomic<int32_t> maxHeight_{0};
  std::atomic<int32_t> lastWidth_{0};
  std::atomic<int32_t> lastHeight_{0};
  std::atomic<bool> screencast_{false};
  std::atomic<int64_t> scaledFrames_{0};
  std::atomic<int64_t> droppedFrames_{0};
  // The last request's number (1 to 255, wrapping) and how many frames are
  // still to carry it.
  std::atomic<uint32_t> keyFrameRequest_{0};
  std::atomic<int> keyFrameRequestFrames_{0};

  std::mutex watcherMutex_;
  std::function<void()> keyFrameWatcher_;  // guarded by watcherMutex_

  std::mutex deliveryMutex_;
  int64_t lastCaptureUs_ = 0;   // guarded by deliveryMutex_
  int64_t lastNtpMs_ = 0;       // guarded by deliveryMutex_
  int64_t ntpCorrections_ = 0;  // guarded by deliveryMutex_
  int64_t lastNtpLogUs_ = 0;    // guarded by deliveryMutex_
  bool keepLast_ = false;       // guarded by deliveryMutex_
  // Only while keepLast_: a buffer out of a capturer's pool goes back to it.
  absl::optional<webrtc::VideoFrame> last_;  // guarded by deliveryMutex_
  int64_t lastHandedOnUs_ = 0;  // guarded by deliveryMutex_
};

}  // namespace orvan
