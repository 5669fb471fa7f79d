#include "platform/latched_video_renderer.h"

#include <utility>

#include "diagnostics/frame_trace.h"
#include "internal/executor.h"
#include "internal/webrtc_compat.h"
#include "orvan/main_queue.h"
#include "platform/video_render_math.h"

namespace orvan::internal {

LatchedVideoRenderer::LatchedVideoRenderer(const char* logTag, const char* renderQueueName)
    : logTag_(logTag), renderQueue_(Executor::Create(renderQueueName, Executor::kHigh)) {}

LatchedVideoRenderer::~LatchedVideoRenderer() { renderQueue_.reset(); }

void LatchedVideoRenderer::shutdown() { release(); }

int LatchedVideoRenderer::initialize(void* nativeWindow) {
  std::lock_guard<std::mutex> api(apiMutex_);
  if (isInitialized()) return kInitOk;
  if (nativeWindow == nullptr) return kInitNullView;
  if (!available() || !renderQueue_) return kInitUnavailable;
  const NativeX11View view = *static_cast<const NativeX11View*>(nativeWindow);

  int result = kInitUnavailable;
  unsigned long child = 0;
  std::string error = "render thread not running";
  renderQueue_->post([&] {
    result = bindView(view, &child, &error);
    failureLogged_ = false;
  });
  renderQueue_->drain();
  if (result != kInitOk) {
    RTC_LOG(LS_ERROR) << logTag_ << ": initialize failed: " << error;
    return result;
  }
  childWindow_.store(child, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(renderMutex_);
    initialized_ = true;
  }
  RTC_LOG(LS_INFO) << logTag_
                   << ": initialized (child window, render thread, input passes through, "
                      "shown count=presented frames)";
  return kInitOk;
}

void LatchedVideoRenderer::release() {
  std::lock_guard<std::mutex> api(apiMutex_);
  {
    std::unique_lock<std::mutex> lock(renderMutex_);
    if (!initialized_) return;
    initialized_ = false;
    pending_.reset();
    clearRequested_ = false;
    drawIdle_.wait(lock, [this] { return !drawScheduled_; });
  }
  renderQueue_->post([this] { unbindView(); });
  renderQueue_->drain();
  childWindow_.store(0, std::memory_order_release);
}

bool LatchedVideoRenderer::isInitialized() const {
  std::lock_guard<std::mutex> lock(renderMutex_);
  return initialized_;
}

int LatchedVideoRenderer::renderFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) return -1;
  std::lock_guard<std::mutex> lock(renderMutex_);
  if (!initialized_) return -1;
  if (pending_) {
    superseded_.fetch_add(1, std::memory_order_relaxed);
    diagnostics::frame_trace::OnDropped(pending_.get(), "superseded");
  }
  pending_ = frame;
  scheduleDrawLocked();
  return 0;
}

void LatchedVideoRenderer::scheduleDrawLocked() {
  if (drawScheduled_) return;
  drawScheduled_ = true;
  renderQueue_->post([this] { drawLoop(); });
}

void LatchedVideoRenderer::clear() {
  std::lock_guard<std::mutex> lock(renderMutex_);
  if (!initialized_) return;
  pending_.reset();
  clearRequested_ = true;
  scheduleDrawLocked();
}

void LatchedVideoRenderer::dropUndrawnFrames() {
  std::unique_lock<std::mutex> lock(renderMutex_);
  if (pending_) {
    diagnostics::frame_trace::OnDropped(pending_.get(), "detached");
    pending_.reset();
  }
  // The render thread itself (a hook) cannot wait for its own draw.
  if (renderQueue_ && renderQueue_->isCurrent()) return;
  drawIdle_.wait(lock, [this] { return !drawingFrame_; });
}

void LatchedVideoRenderer::drawLoop() {
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(renderMutex_);
      if (!initialized_ || (!pending_ && !clearRequested_)) {
        drawScheduled_ = false;
        drawIdle_.notify_all();
        return;
      }
      hook = beforeDrawHook_;
    }
    if (hook) hook();
    const bool windowReady = prepareView();
    std::shared_ptr<IVideoFrame> frame;
    bool clearRequested = false;
    {
      std::lock_guard<std::mutex> lock(renderMutex_);
      frame = std::move(pending_);
      pending_.reset();
      clearRequested = std::exchange(clearRequested_, false);
      drawingFrame_ = frame != nullptr;
    }
    if (!windowReady) {
      if (frame) {
        diagnostics::frame_trace::OnDropped(frame.get(), "no_drawable");
        noteFailure("the window is gone");
        frameDone();
      }
      continue;
    }
    if (frame) {
      drawOne(frame);
      frameDone();
    } else if (clearRequested) {
      std::string error;
      if (!drawBlack(&error)) noteFailure(error);
    }
  }
}

void LatchedVideoRenderer::frameDone() {
  std::lock_guard<std::mutex> lock(renderMutex_);
  drawingFrame_ = false;
  drawIdle_.notify_all();
}

void LatchedVideoRenderer::drawOne(const std::shared_ptr<IVideoFrame>& frame) {
  namespace trace = diagnostics::frame_trace;
  const int64_t submitUs = trace::Enabled() ? trace::NowUs() : -1;
  const uint64_t seq = submitUs >= 0 ? trace::OnSubmitted(frame.get(), submitUs) : 0;
  Placement placement;
  placement.rotation = NormalizedRotation(rotation_.load(std::memory_order_acquire) + frame->rotation());
  placement.mirror = mirror_.load(std::memory_order_acquire);
  placement.mode = static_cast<VideoScaleMode>(scaleMode_.load(std::memory_order_acquire));
  std::string error;
  if (!drawFrame(*frame, placement, &error)) {
    trace::OnFinished(seq, submitUs, -1, "render_err");
    noteFailure(error);
    return;
  }
  if (seq != 0) {
    // Drawing and presenting are one call here: entry, then present returned.
    const int64_t presentedUs = trace::NowUs();
    trace::OnStages(seq, submitUs, presentedUs, presentedUs, presentedUs);
    trace::OnFinished(seq, submitUs, presentedUs, "presented");
  }
  std::function<void(int, int)> callback;
  std::function<void(const IVideoFrame&)> presentedHook;
  {
    std::lock_guard<std::mutex> lock(renderMutex_);
    presentedHook = presentedHook_;
    if (firstFrameCallback_ && !firstFrameFired_) {
      firstFrameFired_ = true;
      callback = firstFrameCallback_;
    }
  }
  // Before the count moves: whoever waits for the count sees the hook's work.
  if (presentedHook) presentedHook(*frame);
  width_.store(frame->width(), std::memory_order_release);
  height_.store(frame->height(), std::memory_order_release);
  presented_.fetch_add(1, std::memory_order_acq_rel);

  if (callback) {
    const int width = frame->width();
    const int height = frame->height();
    MainQueue::post([callback = std::move(callback), width, height] { callback(width, height); });
  }
}

void LatchedVideoRenderer::noteFailure(const std::string& error) {
  failed_.fetch_add(1, std::memory_order_relaxed);
  // One line per binding: a broken window would otherwise log every frame.
  if (failureLogged_) return;
  failureLogged_ = true;
  RTC_LOG(LS_WARNING) << logTag_ << ": frame dropped: " << error;
}

void LatchedVideoRenderer::setMirror(bool mirror) { mirror_.store(mirror, std::memory_order_release); }
bool LatchedVideoRenderer::isMirror() const { return mirror_.load(std::memory_order_acquire); }

void LatchedVideoRenderer::setScaleMode(VideoScaleMode mode) {
  scaleMode_.store(static_cast<int>(mode), std::memory_order_release);
}
VideoScaleMode LatchedVideoRenderer::getScaleMode() const {
  return static_cast<VideoScaleMode>(scaleMode_.load(std::memory_order_acquire));
}

void LatchedVideoRenderer::setRotation(int degrees) { rotation_.store(degrees, std::memory_order_release); }
int LatchedVideoRenderer::getRotation() const { return rotation_.load(std::memory_order_acquire); }

void LatchedVideoRenderer::setFirstFrameCallback(std::function<void(int, int)> callback) {
  std::lock_guard<std::mutex> lock(renderMutex_);
  firstFrameCallback_ = std::move(callback);
  firstFrameFired_ = false;
}

int64_t LatchedVideoRenderer::presentedFrameCount() const { return presented_.load(std::memory_order_acquire); }
int LatchedVideoRenderer::getWidth() const { return width_.load(std::memory_order_acquire); }
int LatchedVideoRenderer::getHeight() const { return height_.load(std::memory_order_acquire); }
int64_t LatchedVideoRenderer::supersededFrameCount() const { return superseded_.load(std::memory_order_relaxed); }
int64_t LatchedVideoRenderer::failedFrameCount() const { return failed_.load(std::memory_order_relaxed); }
unsigned long LatchedVideoRenderer::childWindow() const { return childWindow_.load(std::memory_order_acquire); }

void LatchedVideoRenderer::setPresentedHook(std::function<void(const IVideoFrame&)> hook) {
  std::lock_guard<std::mutex> lock(renderMutex_);
  presentedHook_ = std::move(hook);
}

void LatchedVideoRenderer::setBeforeDrawHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(renderMutex_);
  beforeDrawHook_ = std::move(hook);
}

}  // namespace orvan::internal
