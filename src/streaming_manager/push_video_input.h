// Where the streaming manager's pushed video comes from: the camera, a
// screen or a window (a video source this object owns), a still picture, or
// the application's own frames; the turn, mirrors and beauty filter every
// frame passes through; and the local preview of that video on the SDK's
// renderer for a native view.
//
// Threads: the control operations come from the manager, one at a time
// (under its mutex). Frames arrive on the source's capture thread, or on the
// application's thread for its own frames; each goes through the frame
// broadcaster to the preview renderer ("preview-renderer") and the push
// ("publisher"). The sinks run on that thread and must not call back into
// this object's control operations. A source's failure arrives on its error
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvan/beauty_engine.h"
#include "orvan/engine_types.h"
#include "orvan/streaming_manager.h"
#include "orvan/video_renderer.h"
#include "platform/desktop_capturer.h"
#include "platform/scoped_video_renderer.h"
#include "streaming/video_source.h"
#include "streaming_manager/idle_frame_repeater.h"
#include "streaming_manager/picture_transform.h"
#include "streaming_manager/still_picture_source.h"
#include "streaming_manager/video_frame_broadcaster.h"

namespace orvan::internal {

// The camera configuration the manager goes back to: 1280 x 720 at 30 fps.
inline constexpr int kPushCameraWidth = 1280;
inline constexpr int kPushCameraHeight = 720;
inline constexpr int kPushCameraFps = 30;
// How long a new source may take to give its first frame while the old one
// still feeds the push.
inline constexpr std::chrono::seconds kFirstFrameWait{3};

// A source made and started that does not feed the push yet: the switch
// waits for its first frame (with no lock held) before install() puts it in
// place of the running one, so the push never goes without pictures.
class PendingVideoSource {
 public:
  // True when a frame came within `timeout`.
  bool waitFirstFrame(std::chrono::milliseconds timeout);
  PushVideoSource kind() const { return kind_; }

 private:
  friend class PushVideoInput;
  struct Gate {
    std::mutex mutex;
    std::condition_variable seen;
    bool first = false;  // mutex
    // The latest frame before install(): it goes out first then, since a
    // still screen may give no other.
    std::shared_ptr<IVideoFrame> held;  // mutex
    std::atomic<bool> live{false};
  };

  std::unique_ptr<IVideoSource> source_;
  VideoSourceConfig config_;
  PushVideoSource kind_ = PushVideoSource::NONE;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

class PushVideoInput {
 public:
  // A frame to publish (repeats of a still screen or window included, see
  // IdleFrameRepeater). Runs on the producing thread.
  using FrameSink = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
  // Each captured frame with what produced it, before the push gets it; no
  // repeats.
  using CaptureObserver = std::function<void(const std::shared_ptr<IVideoFrame>&, PushVideoSource)>;
  // The running camera, screen or window failed (a camera unplugged, a shared
  // window closed): its picture is not sent again. On the source's thread.
  using FailureSink = std::function<void(VideoSourceError, const std::string&, PushVideoSource)>;

  // `logPrefix` begins its log lines ("StreamingManager", "Session a").
  explicit PushVideoInput(FrameSink sink, std::string logPrefix = "StreamingManager",
                          CaptureObserver observer = nullptr, FailureSink onFailure = nullptr);
  ~PushVideoInput();
  PushVideoInput(const PushVideoInput&) = delete;
  PushVideoInput& operator=(const PushVideoInput&) = delete;

  // Each replaces the running source; the old one feeds the push until the
  // new one gave its first frame (or kFirstFrameWait passed). The camera is the selected one
  // (orvan_set_video_device). 0 on success; the camera: 200 when no
  // camera can be opened; screen and window: -1 no source could be made for
  // the target, -2 it did not start.
  int startCamera(int facing);
  int startScreen(const ScreenSourceConfig& screen, int defaultWidth, int defaultHeight, int defaultFps);
  int startWindow(void* window, const ScreenSourceConfig& capture, int defaultFps);
  void useCustom();
  // A still picture (see StillPictureSource::FromBgra) at `fps`: 0; 1 for a
  // bitmap that is refused.
  int startBitmap(const void* bgra, int width, int height, int fps);
  // The last still picture again, at `fps`: 0; 1 when there never was one.
  int resumeBitmap(int fps);
  // The two halves of a switch that waits for the first frame without the
  // caller's lock: openSource makes and starts a camera, screen or window
  // source (null, with -1 when it could not be made and -2 when it did not
  // start; the running source goes on either way); install replaces the
  // running source with it.
  std::unique_ptr<PendingVideoSource> openSource(const VideoSourceConfig& config, PushVideoSource kind, int* error);
  void install(std::unique_ptr<PendingVideoSource> pending);
  // The next listed camera, facing the other way: 0; 200 when the camera is
  // not the source or no other camera is listed (the running one stays).
  int switchCamera();
  int cameraFacing() const { return facing_.load(); }
  // Stops a screen or window source (the camera and custom frames are left
  // alone); true when one was running.
  bool stopDesktop();
  // Stops whatever runs; the kind becomes NONE.
  void stop();
  // Pauses and resumes a running camera, screen or window source.
  void pause();
  void resume();
  PushVideoSource kind() const { return kind_.load(); }
  // A frame of the application's; false unless the kind is CUSTOM.
  bool pushCustomFrame(const std::shared_ptr<IVideoFrame>& frame);

  // The turn and mirrors of the pushed picture (the preview shows them too).
  void setStreamTransform(const PictureTransform& transform);
  PictureTransform streamTransform() const;
  // Only the mirrors of the pushed picture; its turn stays.
  void setStreamMirror(bool horizontal, bool vertical);
  // Every frame passes through `engine` (not owned; null for none) before the
  // preview; once this returns, the previous engine is not called again.
  void setBeautyEngine(IBeautyEngine* engine);
  // How the preview alone draws the picture; kept across preview restarts.
  void setPreviewMirror(bool horizontal);
  void setPreviewScaleMode(VideoScaleMode mode);
  void setPreviewRotation(int degrees);

  // Binds `view` (a native view) to the SDK's renderer: frames are drawn
  // there from now on. 0; 1 for a null view; 201 when no renderer can be
  // had for it.
  int startPreview(void* view);
  void stopPreview();
  bool isPreviewing() const { return previewing_.load(); }
  void* previewView() const;
  int64_t previewedFrames() const { return previewedFrames_.load(); }

  // What the desktop capturer can capture here; empty without a display.
  static std::vector<ScreenInfo> availableScreens();
  static std::vector<WindowInfo> availableWindows(bool includeMinimized);

 private:
  // The camera cameraId_ names (the selected one when empty).
  int openCamera(int facing);
  int startSource(const VideoSourceConfig& config, PushVideoSource kind);
  void applyPreviewSettingsLocked();
  void deliver(const std::shared_ptr<IVideoFrame>& frame, PushVideoSource kind);
  void onSourceFailed(const std::shared_ptr<PendingVideoSource::Gate>& gate, VideoSourceError error,
                      const std::string& message, PushVideoSource kind);
  // Takes the running source out (its frames stop) and destroys it; a still
  // picture is only stopped.
  void dropSource();

  const FrameSink sink_;
  const std::string prefix_;
  const CaptureObserver observer_;
  const FailureSink onFailure_;
  // Fans every frame out to the preview renderer and the push.
  VideoFrameBroadcaster broadcaster_;
  std::shared_ptr<IVideoFrameSink> publisherSink_;
  std::shared_ptr<IVideoFrameSink> previewSink_;  // previewMutex_
  // Feeds the push while a screen or window gives no frames.
  IdleFrameRepeater repeater_{[this](const std::shared_ptr<IVideoFrame>& frame) { broadcaster_.broadcast(frame); }};
  std::unique_ptr<IVideoSource> source_;  // control thread only
  // The application's last still picture, kept to switch back to.
  std::unique_ptr<StillPictureSource> still_;  // control thread only
  std::string cameraId_;  // the camera asked for; empty: the selected one
  std::atomic<int> facing_{1};
  std::atomic<PushVideoSource> kind_{PushVideoSource::NONE};

  // The preview: taken briefly by the frame path, never while a source is
  // being called.
  mutable std::mutex previewMutex_;
  ScopedVideoRenderer renderer_;
  std::atomic<bool> previewing_{false};
  std::atomic<int64_t> previewedFrames_{0};
  bool previewMirror_ = false;  // previewMutex_
  VideoScaleMode previewScaleMode_ = VideoScaleMode::Fill;  // previewMutex_
  int previewRotation_ = 0;  // previewMutex_

  mutable std::mutex transformMutex_;
  PictureTransform transform_;  // transformMutex_
  // Held while a frame is filtered, so a replaced engine is never called late.
  std::mutex beautyMutex_;
  IBeautyEngine* beauty_ = nullptr;  // beautyMutex_
};

}  // namespace orvan::internal
