#include "platform/linux/gl_video_renderer.h"

#include <string>
#include <utility>

#include "diagnostics/frame_trace.h"
#include "internal/executor.h"
#include "internal/webrtc_compat.h"
#include "libyuv/planar_functions.h"
#include "orvan/main_queue.h"
#include "platform/linux/video_render_surface.h"
#include "platform/pixel_buffer.h"
#include "platform/video_render_math.h"

namespace orvan {

using internal::PixelBuffer;
using internal::PlaneFormat;
using internal::PlaneView;
using internal::VideoRenderSurface;

namespace {

constexpr const char* kLogTag = "GlVideoRenderer";
constexpr const char* kRenderQueueName = "io.orvan.gl.render";

constexpr int kInitOk = 0;
constexpr int kInitNullView = -1;
constexpr int kInitUnavailable = -2;
constexpr int kInitNoContext = -3;
constexpr int kInitNotAView = -4;

bool DrawnDirectly(uint32_t format) {
  return format == internal::kPixelFormat420v || format == internal::kPixelFormat420f ||
         format == internal::kPixelFormatX420 || format == internal::kPixelFormatXF20 ||
         format == internal::kPixelFormatBGRA;
}

PlaneView PlaneOf(const PixelBuffer& buffer, int plane, PlaneFormat format) {
  return {buffer.baseAddressOfPlane(plane), static_cast<int32_t>(buffer.bytesPerRowOfPlane(plane)),
          buffer.widthOfPlane(plane), buffer.heightOfPlane(plane), format};
}

}  // namespace

// What one draw uploads: two YUV planes or one RGB plane, and what keeps
// their memory valid until the draw is done.
struct GlVideoRenderer::Picture {
  bool yuv = true;
  PlaneView planes[2];
  internal::YCbCrMatrix matrix = internal::YCbCrMatrix::kUnspecified;
  bool fullRange = false;
  int width = 0;
  int height = 0;
  PixelBuffer* lockedBuffer = nullptr;        // unlocked after the draw
  std::shared_ptr<IVideoFrame> converted;     // a toI420() copy
};

GlVideoRenderer::GlVideoRenderer()
    : renderQueue_(internal::Executor::Create(kRenderQueueName, internal::Executor::kHigh)),
      presented_(std::make_shared<std::atomic<int64_t>>(0)) {}

GlVideoRenderer::~GlVideoRenderer() {
  release();
  renderQueue_.reset();
}

int GlVideoRenderer::initialize(void* nativeWindow) {
  std::lock_guard<std::mutex> api(apiMutex_);
  if (isInitialized()) return kInitOk;
  if (nativeWindow == nullptr) return kInitNullView;
  if (!internal::OpenGlOnX11Available() || !renderQueue_) return kInitUnavailable;
  const NativeX11View view = *static_cast<const NativeX11View*>(nativeWindow);

  auto failure = VideoRenderSurface::Failure::kContext;
  std::string error = "render thread not running";
  renderQueue_->post([&] {
    surface_ = VideoRenderSurface::Create(view.display, view.window, &failure, &error);
    failureLogged_ = false;
  });
  renderQueue_->drain();
  if (failure != VideoRenderSurface::Failure::kNone) {
    RTC_LOG(LS_ERROR) << kLogTag << ": initialize failed: " << error;
    return failure == VideoRenderSurface::Failure::kNotAView ? kInitNotAView : kInitNoContext;
  }
  unsigned long child = 0;
  renderQueue_->post([&] { child = surface_->window(); });
  renderQueue_->drain();
  childWindow_.store(child, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(renderMutex_);
    initialized_ = true;
  }
  RTC_LOG(LS_INFO) << kLogTag
                   << ": initialized (GLX child window, swap interval 0, render thread, input passes through, "
                      "shown count=presented frames)";
  return kInitOk;
}

void GlVideoRenderer::release() {
  std::lock_guard<std::mutex> api(apiMutex_);
  {
    std::unique_lock<std::mutex> lock(renderMutex_);
    if (!initialized_) return;
    initialized_ = false;
    pending_.reset();
    clearRequested_ = false;
    drawIdle_.wait(lock, [this] { return !drawScheduled_; });
  }
  renderQueue_->post([this] { surface_.reset(); });
  renderQueue_->drain();
  childWindow_.store(0, std::memory_order_release);
}

bool GlVideoRenderer::isInitialized() const {
  std::lock_guard<std::mutex> lock(renderMutex_);
  return initialized_;
}

int GlVideoRenderer::renderFrame(const std::shared_ptr<IVideoFrame>& frame) {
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

void GlVideoRenderer::scheduleDrawLocked() {
  if (drawScheduled_) return;
  drawScheduled_ = true;
  renderQueue_->post([this] { drawLoop(); });
}

void GlVideoRenderer::clear() {
  std::lock_guard<std::mutex> lock(renderMutex_);
  if (!initialized_) return;
  pending_.reset();
  clearRequested_ = true;
  scheduleDrawLocked();
}

void GlVideoRenderer::drawLoop() {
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
    const bool windowReady = surface_->prepare();
    std::shared_ptr<IVideoFrame> frame;
    bool clearRequested = false;
    {
      std::lock_guard<std::mutex> lock(renderMutex_);
      frame = std::move(pending_);
      pending_.reset();
      clearRequested = std::exchange(clearRequested_, false);
    }
    if (!windowReady) {
      if (frame) {
        diagnostics::frame_trace::OnDropped(frame.get(), "no_drawable");
        noteFailure("the window is gone");
      }
      continue;
    }
    if (frame) {
      drawFrame(frame);
    } else if (clearRequested) {
      std::string error;
      surface_->drawBlack();
      if (!surface_->present(&error)) noteFailure(error);
    }
  }
}

bool GlVideoRenderer::preparePicture(const std::shared_ptr<IVideoFrame>& frame, Picture* picture) {
  picture->width = frame->width();
  picture->height = frame->height();
  auto* buffer = static_cast<PixelBuffer*>(frame->nativeBuffer());
  if (buffer != nullptr && DrawnDirectly(buffer->pixelFormat())) {
    if (buffer->LockBaseAddress(internal::kPixelBufferLockReadOnly) != internal::kPixelBufferSuccess) return false;
    picture->lockedBuffer = buffer;
    picture->width = buffer->width();
    picture->height = buffer->height();
    const internal::PixelFormatInfo info = internal::GetPixelFormatInfo(buffer->pixelFormat());
    if (buffer->pixelFormat() == internal::kPixelFormatBGRA) {
      picture->yuv = false;
      picture->planes[0] = PlaneOf(*buffer, 0, PlaneFormat::kBGRA8);
      return true;
    }
    const bool tenBit = info.bitDepth > 8;
    picture->planes[0] = PlaneOf(*buffer, 0, tenBit ? PlaneFormat::kR16 : PlaneFormat::kR8);
    picture->planes[1] = PlaneOf(*buffer, 1, tenBit ? PlaneFormat::kRG16 : PlaneFormat::kRG8);
    picture->matrix = buffer->colorAttachments().matrix;
    picture->fullRange = info.fullRange;
    return true;
  }

  const IVideoFrame* source = frame.get();
  const VideoFrameType type = frame->type();
  if (type != VideoFrameType::I420 && type != VideoFrameType::NV12 && type != VideoFrameType::RGBA &&
      type != VideoFrameType::BGRA) {
    picture->converted = frame->toI420();
    if (!picture->converted) return false;
    source = picture->converted.get();
  }
  const int width = source->width();
  const int height = source->height();
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  picture->width = width;
  picture->height = height;
  switch (source->type()) {
    case VideoFrameType::RGBA:
    case VideoFrameType::BGRA:
      picture->yuv = false;
      picture->planes[0] = {source->dataY(), source->strideY(), width, height,
                            source->type() == VideoFrameType::RGBA ? PlaneFormat::kRGBA8 : PlaneFormat::kBGRA8};
      return source->dataY() != nullptr;
    case VideoFrameType::NV12:
      picture->planes[0] = {source->dataY(), source->strideY(), width, height, PlaneFormat::kR8};
      picture->planes[1] = {source->dataUV(), source->strideUV(), chromaWidth, chromaHeight, PlaneFormat::kRG8};
      return source->dataY() != nullptr && source->dataUV() != nullptr;
    case VideoFrameType::I420: {
      if (source->dataY() == nullptr || source->dataU() == nullptr || source->dataV() == nullptr) return false;
      if (width < 1 || height < 1) return false;
      // The shaders take chroma as one two-channel plane.
      const int chromaStride = chromaWidth * 2;
      chromaScratch_.resize(static_cast<size_t>(chromaStride) * static_cast<size_t>(chromaHeight));
      libyuv::MergeUVPlane(source->dataU(), source->strideU(), source->dataV(), source->strideV(),
                           chromaScratch_.data(), chromaStride, chromaWidth, chromaHeight);
      picture->planes[0] = {source->dataY(), source->strideY(), width, height, PlaneFormat::kR8};
      picture->planes[1] = {chromaScratch_.data(), chromaStride, chromaWidth, chromaHeight, PlaneFormat::kRG8};
      return true;
    }
  }
  return false;
}

void GlVideoRenderer::drawFrame(const std::shared_ptr<IVideoFrame>& frame) {
  namespace trace = diagnostics::frame_trace;
  const bool traced = trace::Enabled();
  const int64_t submitUs = traced ? trace::NowUs() : -1;
  const uint64_t seq = traced ? trace::OnSubmitted(frame.get(), submitUs) : 0;
  Picture picture;
  if (!preparePicture(frame, &picture)) {
    if (picture.lockedBuffer != nullptr) picture.lockedBuffer->UnlockBaseAddress(internal::kPixelBufferLockReadOnly);
    trace::OnFinished(seq, submitUs, -1, "render_err");
    noteFailure("no drawable planes in a frame of type " + std::to_string(static_cast<int>(frame->type())));
    return;
  }
  width_.store(frame->width(), std::memory_order_release);
  height_.store(frame->height(), std::memory_order_release);

  const int rotation = internal::NormalizedRotation(rotation_.load(std::memory_order_acquire) + frame->rotation());
  const auto mode = static_cast<VideoScaleMode>(scaleMode_.load(std::memory_order_acquire));
  const internal::QuadVertices quad =
      internal::QuadFor(picture.width, picture.height, rotation, mirror_.load(std::memory_order_acquire), mode,
                        surface_->width(), surface_->height());
  std::string error;
  const bool drawn = picture.yuv ? surface_->drawYuv(picture.planes[0], picture.planes[1],
                                                     internal::YuvToRgbFor(picture.matrix, picture.fullRange),
                                                     quad, &error)
                                 : surface_->drawRgb(picture.planes[0], quad, &error);
  if (picture.lockedBuffer != nullptr) picture.lockedBuffer->UnlockBaseAddress(internal::kPixelBufferLockReadOnly);
  const int64_t drawnUs = traced ? trace::NowUs() : -1;
  if (!drawn || !surface_->present(&error)) {
    trace::OnFinished(seq, submitUs, -1, "render_err");
    noteFailure(error);
    return;
  }
  if (seq != 0) {
    // Stages: drawing started, drawn, handed to the window, present returned.
    const int64_t presentedUs = trace::NowUs();
    trace::OnStages(seq, submitUs, drawnUs, drawnUs, presentedUs);
    trace::OnFinished(seq, submitUs, presentedUs, "presented");
  }
  presented_->fetch_add(1, std::memory_order_acq_rel);

  std::function<void(int, int)> callback;
  {
    std::lock_guard<std::mutex> lock(renderMutex_);
    if (firstFrameCallback_ && !firstFrameFired_) {
      firstFrameFired_ = true;
      callback = firstFrameCallback_;
    }
  }
  if (callback) {
    const int width = frame->width();
    const int height = frame->height();
    MainQueue::post([callback = std::move(callback), width, height] { callback(width, height); });
  }
}

void GlVideoRenderer::noteFailure(const std::string& error) {
  failed_.fetch_add(1, std::memory_order_relaxed);
  // One line per binding: a broken window would otherwise log every frame.
  if (failureLogged_) return;
  failureLogged_ = true;
  RTC_LOG(LS_WARNING) << kLogTag << ": frame dropped: " << error;
}

void GlVideoRenderer::setMirror(bool mirror) { mirror_.store(mirror, std::memory_order_release); }
bool GlVideoRenderer::isMirror() const { return mirror_.load(std::memory_order_acquire); }

void GlVideoRenderer::setScaleMode(VideoScaleMode mode) {
  scaleMode_.store(static_cast<int>(mode), std::memory_order_release);
}
VideoScaleMode GlVideoRenderer::getScaleMode() const {
  return static_cast<VideoScaleMode>(scaleMode_.load(std::memory_order_acquire));
}

void GlVideoRenderer::setRotation(int degrees) { rotation_.store(degrees, std::memory_order_release); }
int GlVideoRenderer::getRotation() const { return rotation_.load(std::memory_order_acquire); }

void GlVideoRenderer::setFirstFrameCallback(std::function<void(int, int)> callback) {
  std::lock_guard<std::mutex> lock(renderMutex_);
  firstFrameCallback_ = std::move(callback);
  firstFrameFired_ = false;
}

int64_t GlVideoRenderer::presentedFrameCount() const { return presented_->load(std::memory_order_acquire); }
int GlVideoRenderer::getWidth() const { return width_.load(std::memory_order_acquire); }
int GlVideoRenderer::getHeight() const { return height_.load(std::memory_order_acquire); }
int64_t GlVideoRenderer::supersededFrameCount() const { return superseded_.load(std::memory_order_relaxed); }
int64_t GlVideoRenderer::failedFrameCount() const { return failed_.load(std::memory_order_relaxed); }
unsigned long GlVideoRenderer::childWindow() const { return childWindow_.load(std::memory_order_acquire); }

void GlVideoRenderer::setBeforeDrawHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(renderMutex_);
  beforeDrawHook_ = std::move(hook);
}

std::unique_ptr<IVideoRenderer> createGlVideoRenderer() {
  if (!internal::OpenGlOnX11Available()) {
    RTC_LOG(LS_WARNING) << kLogTag << ": OpenGL unavailable";
    return nullptr;
  }
  return std::make_unique<GlVideoRenderer>();
}

}  // namespace orvan
