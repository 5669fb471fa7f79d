// The engine's screen sharing over one desktop capturer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "engine/core/atomic_shared_ptr.h"
#include "engine/core/engine_context.h"
#include "engine/screenshare/capture_geometry_record.h"
#include "engine/screenshare/screen_share.h"
#include "rtc/orvan_video_track_source.h"

namespace orvan {

// See IScreenShare for the thread contract. The capturer pointer is touched
// on "engine_ctrl" only (and by releaseCapturer once that queue is drained);
// the frame route reads the track sources and interceptors through atomic
// pointers.
class ScreenShareImpl final : public IScreenShare {
 public:
  using CapturerFactory = std::function<std::unique_ptr<IDesktopCapturer>()>;

  // `createCapturer` may return null (no capture on this system).
  ScreenShareImpl(IEngineContext& context, CapturerFactory createCapturer);
  // Tasks posted to "engine_ctrl" hold `this`: that queue must be shut down
  // and drained first (the engine's release does both), so that none runs
  // after. Stops the track sources' key-frame watchers before returning.
  ~ScreenShareImpl() override;
  ScreenShareImpl(const ScreenShareImpl&) = delete;
  ScreenShareImpl& operator=(const ScreenShareImpl&) = delete;

  void startScreenCapture(int32_t screenId, const DesktopCaptureConfig& config) override;
  void stopScreenCapture(int32_t screenId) override;
  void startScreenCaptureOnCtrl(int32_t screenId, const DesktopCaptureConfig& config) override;
  void stopScreenCaptureOnCtrl(int32_t screenId) override;
  void pauseCapturer() override;
  void releaseCapturer() override;
  void applyEncoderConfig(int32_t width, int32_t height, int32_t fps) override;
  void refreshTrackSources() override;

  std::string owner() const override;
  CaptureGeometry captureGeometry() const override { return geometry_.read(); }
  std::vector<ScreenInfo> availableScreens() const override;

  void setCaptureFrameInterceptor(CaptureFrameInterceptor interceptor) override;
  void setRenderFrameInterceptor(RenderFrameInterceptor interceptor) override;
  std::shared_ptr<IVideoFrame> interceptCapturedFrame(
      const std::shared_ptr<IVideoFrame>& frame) const override;
  bool onRemoteVideoFrame(const std::string& userId,
                          const std::shared_ptr<IVideoFrame>& frame) const override;

 private:
  // The WebRTC stack's sources as the frame route sees them.
  struct TrackSources {
    rtc::scoped_refptr<OrvanVideoTrackSource> camera;
    rtc::scoped_refptr<OrvanVideoTrackSource> screen;
  };

  // Capturer thread (and "engine_ctrl" for a repeated still frame).
  void onCapturedFrame(const std::shared_ptr<IVideoFrame>& captured);
  void routeFrame(const std::shared_ptr<IVideoFrame>& captured);
  // A capturer that sends nothing while the screen is still would leave the
  // encoder without frames to refine its picture or answer a key-frame
  // request with: the last frame goes out again while nothing new comes,
  // often while the encoder refines a new picture, seldom once it has
  // settled, and soon after a key-frame request. Two frames never go out
  // less than a refresh window apart for it, however many requests come.
  // "engine_ctrl"; a chain ends when `generation` is no longer the share's
  // or `chain` no longer the newest.
  void scheduleStillRefresh(uint64_t generation, uint64_t chain, int32_t delayMs);
  void refreshStillScreen(uint64_t generation, uint64_t chain);
  // Any thread: the track source `track` (a TrackRequest bit) was asked for
  // a key frame. At most one task for requests is queued at a time.
  void onKeyFrameRequested(uint8_t track);
  // "engine_ctrl": requests for `tracks` (TrackRequest bits) came. One for
  // the track the screen is on sends the last frame again now, or at the end
  // of the window of the last frame sent, and refreshes at a new picture's
  // pace from here on; one for another track changes nothing.
  void refreshForKeyFrame(uint8_t tracks);
  // A new chain at the settling pace, its first turn `delayMs` from now
  // (the old one ends at its next turn). "engine_ctrl".
  void restartStillRefresh(int32_t delayMs);
  // "engine_ctrl": the last captured frame through the route again.
  void repeatLastFrame(int64_t nowUs);
  // "engine_ctrl": when the last frame went out, captured or repeated.
  int64_t lastSentUs() const;
  // "engine_ctrl": whether the picture has been the same for the settling
  // time; marks the refresh settled when it has.
  bool settleIfStill(int64_t nowUs);
  // Which source a key-frame request came from.
  enum TrackRequest : uint8_t { kCameraTrackRequest = 1, kScreenTrackRequest = 2 };
  struct WatchedSource {
    rtc::scoped_refptr<OrvanVideoTrackSource> source;
    TrackRequest track;
  };
  // Points the key-frame watchers of `sources` (and no others) at this share.
  void watchKeyFrameRequests(const std::vector<WatchedSource>& sources);
  // Capturer thread (or inside a capturer call): the error goes to the
  // application, and a capture that has ended with it ends the share.
  void onCapturerError(const std::string& message);
  // "engine_ctrl": a share whose capturer no longer captures ends as a stop
  // ends it; a capturer still capturing (or none) changes nothing.
  void endShareIfCaptureEnded();
  // startScreenCaptureOnCtrl's work; under capturerMutex_. `request` is the
  // start's number among captureRequests_ (0: not counted).
  void startLocked(int32_t screenId, const DesktopCaptureConfig& config, uint64_t request);
  // Stops, releases and drops the capturer; under capturerMutex_.
  void dropCapturer(bool release);
  // A start failed: the capturer is gone. A share that ran before it ends
  // (idle again, onScreenShareStopped) instead of staying marked as sharing,
  // unless a later start or stop was asked for meanwhile: that one decides,
  // and the failure is not reported.
  void failStart(int32_t screenId, uint64_t request, ErrorCode code, const std::string& message);
  // Sharing flag, owner and local video source, then the routing of every session.
  void setSharing(bool sharing);

  IEngineContext& context_;
  const CapturerFactory createCapturer_;
  // Engine release may come while a start still runs on "engine_ctrl".
  std::mutex capturerMutex_;
  std::unique_ptr<IDesktopCapturer> capturer_;  // guarded by capturerMutex_
  // The screen the running share was started for; guarded by capturerMutex_.
  int32_t sharedScreenId_ = 0;
  // Bumped by each engine release (under capturerMutex_): a start queued
  // before it does not run after it.
  std::atomic<uint64_t> releaseEpoch_{0};
  // Start and stop requests made so far: a start that a later request
  // overtook before it ran is skipped, one overtaken while it ran fails
  // quietly.
  std::atomic<uint64_t> captureRequests_{0};

  mutable std::mutex ownerMutex_;
  std::string owner_;  // guarded by ownerMutex_

  CaptureGeometryRecord geometry_;
  // Bumped by every start and stop: a pending still refresh of an earlier share ends.
  std::atomic<uint64_t> shareGeneration_{0};
  internal::AtomicSharedPtr<IVideoFrame> lastCaptured_;
  std::atomic<int64_t> lastCapturedUs_{0};
  // Since when the encoder has had the same picture to refine (the last
  // captured frame or key-frame request), and whether the refresh has gone
  // to the settled pace, in one word (see SettleMark): the capturer thread
  // swaps in a new picture's time and learns in the same step whether the
  // refresh had settled; the refresh settles only by a compare-and-swap
  // against the time it read, so neither can undo the other.
  std::atomic<int64_t> settleMark_{0};
  // The refresh chain running.
  std::atomic<uint64_t> refreshChain_{0};
  // "engine_ctrl" only: when the last repeat went out, and whether a turn
  // has been set for the end of its window to answer a key-frame request.
  int64_t lastRepeatUs_ = 0;
  bool keyFrameAnswerDue_ = false;
  // TrackRequest bits of the key-frame requests not yet read by "engine_ctrl".
  std::atomic<uint8_t> keyFrameRequests_{0};
  // The track sources whose key-frame requests reach this share.
  std::mutex watchedMutex_;
  std::vector<rtc::scoped_refptr<OrvanVideoTrackSource>> watched_;  // guarded by watchedMutex_
  internal::AtomicSharedPtr<const TrackSources> sources_;
  internal::AtomicSharedPtr<const CaptureFrameInterceptor> captureInterceptor_;
  internal::AtomicSharedPtr<const RenderFrameInterceptor> renderInterceptor_;
};

}  // namespace orvan
