#include "streaming_manager/push_video_input.h"

#include "platform/camera_device_selection.h"
#include "platform/platform_factories.h"
#include "rtc_base/logging.h"
#include "streaming/video_source_factory.h"

namespace orvan::internal {
namespace {

constexpr int kCameraNotFound = 200;
constexpr int kCameraAccessDenied = 201;
constexpr char kPreviewSinkName[] = "preview-renderer";
constexpr char kPublisherSinkName[] = "publisher";

const char* KindName(PushVideoSource kind) {
  switch (kind) {
    case PushVideoSource::SCREEN: return "SCREEN";
    case PushVideoSource::CUSTOM: return "CUSTOM";
    case PushVideoSource::CAMERA: return "CAMERA";
    case PushVideoSource::WINDOW: return "WINDOW";
    case PushVideoSource::BITMAP: return "BITMAP";
    default: return "NONE";
  }
}

void ApplyCapture(const ScreenSourceConfig& capture, VideoSourceConfig* config) {
  config->captureCursor = capture.captureCursor;
  if (capture.regionWidth >= 1 && capture.regionHeight >= 1) {
    config->regionX = capture.regionX;
    config->regionY = capture.regionY;
    config->regionWidth = capture.regionWidth;
    config->regionHeight = capture.regionHeight;
  }
}

// A sink of the broadcaster over a function or the preview renderer.
class FunctionFrameSink : public IVideoFrameSink {
 public:
  FunctionFrameSink(std::string name, std::function<void(const std::shared_ptr<IVideoFrame>&)> call)
      : name_(std::move(name)), call_(std::move(call)) {}
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override { call_(frame); }
  std::string sinkName() const override { return name_; }
  bool isReady() const override { return true; }

 private:
  const std::string name_;
  const std::function<void(const std::shared_ptr<IVideoFrame>&)> call_;
};

class PreviewRendererSink : public IVideoFrameSink {
 public:
  PreviewRendererSink(std::shared_ptr<IVideoRenderer> renderer, std::atomic<int64_t>* drawn)
      : renderer_(std::move(renderer)), drawn_(drawn) {}
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override {
    if (renderer_->renderFrame(frame) == 0) drawn_->fetch_add(1);
  }
  std::string sinkName() const override { return kPreviewSinkName; }
  bool isReady() const override { return renderer_->isInitialized(); }

 private:
  const std::shared_ptr<IVideoRenderer> renderer_;
  std::atomic<int64_t>* const drawn_;
};

}  // namespace

PushVideoInput::PushVideoInput(FrameSink sink, std::string logPrefix, CaptureObserver observer,
                               FailureSink onFailure)
    : sink_(std::move(sink)),
      prefix_(std::move(logPrefix)),
      observer_(std::move(observer)),
      onFailure_(std::move(onFailure)) {
  if (sink_) {
    publisherSink_ = std::make_shared<FunctionFrameSink>(kPublisherSinkName, sink_);
    broadcaster_.addSink(publisherSink_, kPublisherSinkName);
  }
}

PushVideoInput::~PushVideoInput() {
  stop();
  stopPreview();
  broadcaster_.clearSinks();
}

int PushVideoInput::startCamera(int facing) {
  cameraId_.clear();
  return openCamera(facing);
}

int PushVideoInput::openCamera(int facing) {
  VideoSourceConfig config;
  config.type = VIDEO_SOURCE_CAMERA;
  config.cameraFacing = facing;
  config.cameraDeviceId = cameraId_;
  config.width = kPushCameraWidth;
  config.height = kPushCameraHeight;
  config.fps = kPushCameraFps;
  const int result = startSource(config, PushVideoSource::CAMERA);
  if (result == -1) return kCameraNotFound;
  if (result == -2) return kCameraAccessDenied;
  return result;
}

int PushVideoInput::switchCamera() {
  if (kind_.load() != PushVideoSource::CAMERA) return kCameraNotFound;
  const std::vector<CameraInfo> cameras = EnumerateCameraDevices();
  if (cameras.size() < 2) return kCameraNotFound;
  // The running camera: the one asked for, else the selected one, else the
  // default.
  std::string current = cameraId_.empty() ? CameraDeviceSelection::instance().device() : cameraId_;
  size_t index = cameras.size();
  for (size_t i = 0; i < cameras.size(); ++i) {
    if (current.empty() ? cameras[i].isDefault : cameras[i].deviceId == current) index = i;
  }
  const CameraInfo& next = cameras[index == cameras.size() ? 1 % cameras.size() : (index + 1) % cameras.size()];
  const std::string previous = cameraId_;
  cameraId_ = next.deviceId;
  if (openCamera(facing_.load() == 0 ? 1 : 0) != 0) {
    // The camera that ran goes on.
    cameraId_ = previous;
    return kCameraNotFound;
  }
  RTC_LOG(LS_INFO) << prefix_ << ": Camera switched to " << next.deviceId << " (" << next.name << ")";
  return 0;
}

int PushVideoInput::startScreen(const ScreenSourceConfig& screen, int defaultWidth, int defaultHeight,
                                int defaultFps) {
  VideoSourceConfig config;
  config.type = VIDEO_SOURCE_SCREEN;
  config.screenId = screen.screenId;
  config.width = screen.width > 0 ? screen.width : defaultWidth;
  config.height = screen.height > 0 ? screen.height : defaultHeight;
  config.fps = screen.fps > 0 ? screen.fps : defaultFps;
  ApplyCapture(screen, &config);
  return startSource(config, PushVideoSource::SCREEN);
}

int PushVideoInput::startWindow(void* window, const ScreenSourceConfig& capture, int defaultFps) {
  if (window == nullptr) return -1;
  VideoSourceConfig config;
  config.type = VIDEO_SOURCE_WINDOW;
  config.windowHandle = window;
  // A window is captured at its own size unless the caller asks for one.
  config.width = capture.width > 0 ? capture.width : 0;
  config.height = capture.height > 0 ? capture.height : 0;
  config.fps = capture.fps > 0 ? capture.fps : defaultFps;
  ApplyCapture(capture, &config);
  return startSource(config, PushVideoSource::WINDOW);
}

int PushVideoInput::startSource(const VideoSourceConfig& config, PushVideoSource kind) {
  int error = 0;
  std::unique_ptr<PendingVideoSource> pending = openSource(config, kind, &error);
  if (!pending && error == -2 && kind_.load() == PushVideoSource::CAMERA && kind == PushVideoSource::CAMERA) {
    // A camera device opens once: the running camera may hold the one asked
    // for, so it makes way and the new one gets a second try.
    dropSource();
    pending = openSource(config, kind, &error);
  }
  if (!pending) return error;
  if (!pending->waitFirstFrame(kFirstFrameWait)) {
    RTC_LOG(LS_WARNING) << prefix_ << ": Timeout waiting for first frame from new source";
  }
  install(std::move(pending));
  return 0;
}

std::unique_ptr<PendingVideoSource> PushVideoInput::openSource(const VideoSourceConfig& config, PushVideoSource kind,
                                                               int* error) {
  auto pending = std::make_unique<PendingVideoSource>();
  pending->source_ = VideoSourceFactory::create(config);
  if (!pending->source_) {
    RTC_LOG(LS_ERROR) << prefix_ << ": Failed to create video source of type " << VideoSourceTypeName(config.type);
    *error = -1;
    return nullptr;
  }
  pending->config_ = config;
  pending->kind_ = kind;
  // Until install() opens the gate the frames only mark the first one.
  pending->source_->setFrameCallback(
      [this, kind, gate = pending->gate_](const std::shared_ptr<IVideoFrame>& frame) {
        if (gate->live.load(std::memory_order_acquire)) {
          deliver(frame, kind);
          return;
        }
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (!frame) return;
        gate->held = frame;
        if (!gate->first) {
          gate->first = true;
          gate->seen.notify_all();
        }
      });
  // A failure once the source feeds the push ends its picture; before that
  // the switch decides (the running source goes on).
  pending->source_->setErrorCallback([this, kind, gate = pending->gate_](VideoSourceError error,
                                                                        const std::string& message) {
    if (gate->live.load(std::memory_order_acquire)) onSourceFailed(gate, error, message, kind);
  });
  if (const int started = pending->source_->start(); started != 0) {
    RTC_LOG(LS_ERROR) << prefix_ << ": Failed to start " << KindName(kind) << " source, result=" << started;
    pending->source_->setFrameCallback(nullptr);
    pending->source_->setErrorCallback(nullptr);
    pending->source_->release();
    *error = -2;
    return nullptr;
  }
  return pending;
}

void PushVideoInput::install(std::unique_ptr<PendingVideoSource> pending) {
  if (!pending || !pending->source_) return;
  dropSource();
  if (pending->kind_ == PushVideoSource::CAMERA) {
    cameraId_ = pending->config_.cameraDeviceId;
    facing_.store(pending->config_.cameraFacing);
  }
  std::shared_ptr<IVideoFrame> held;
  {
    std::lock_guard<std::mutex> lock(pending->gate_->mutex);
    held = std::move(pending->gate_->held);
    pending->gate_->live.store(true, std::memory_order_release);
  }
  source_ = std::move(pending->source_);
  kind_.store(pending->kind_);
  if (pending->kind_ == PushVideoSource::SCREEN || pending->kind_ == PushVideoSource::WINDOW) {
    repeater_.start(pending->config_.fps);
  }
  if (held) deliver(held, pending->kind_);
  RTC_LOG(LS_INFO) << prefix_ << ": Video source switched to " << KindName(pending->kind_) << " (preview "
                   << (previewing_.load() ? "kept alive" : "not active") << ")";
}

void PushVideoInput::onSourceFailed(const std::shared_ptr<PendingVideoSource::Gate>& gate, VideoSourceError error,
                                    const std::string& message, PushVideoSource kind) {
  // Closing the gate stops the frames a failing capturer may still hand out,
  // and forgetting the last picture stops its repeats: a push must not show a
  // frozen picture as if live.
  if (!gate->live.exchange(false)) return;
  repeater_.forget();
  RTC_LOG(LS_ERROR) << prefix_ << ": " << KindName(kind) << " source failed (" << static_cast<int>(error)
                    << "): " << message;
  if (onFailure_) onFailure_(error, message, kind);
}

bool PendingVideoSource::waitFirstFrame(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(gate_->mutex);
  return gate_->seen.wait_for(lock, timeout, [this] { return gate_->first; });
}

void PushVideoInput::useCustom() {
  dropSource();
  kind_.store(PushVideoSource::CUSTOM);
}

int PushVideoInput::startBitmap(const void* bgra, int width, int height, int fps) {
  std::unique_ptr<StillPictureSource> still = StillPictureSource::FromBgra(bgra, width, height);
  if (!still) return 1;
  dropSource();
  still_ = std::move(still);
  RTC_LOG(LS_INFO) << prefix_ << ": Bitmap source set " << width << "x" << height;
  return resumeBitmap(fps);
}

int PushVideoInput::resumeBitmap(int fps) {
  if (!still_) return 1;
  dropSource();
  still_->start(fps, [this](const std::shared_ptr<IVideoFrame>& frame) { deliver(frame, PushVideoSource::BITMAP); });
  kind_.store(PushVideoSource::BITMAP);
  return 0;
}

bool PushVideoInput::stopDesktop() {
  const PushVideoSource kind = kind_.load();
  if (kind != PushVideoSource::SCREEN && kind != PushVideoSource::WINDOW) return false;
  dropSource();
  RTC_LOG(LS_INFO) << prefix_ << ": " << KindName(kind) << " source stopped";
  return true;
}

void PushVideoInput::stop() { dropSource(); }

void PushVideoInput::dropSource() {
  kind_.store(PushVideoSource::NONE);
  repeater_.stop();
  if (still_) still_->stop();
  std::unique_ptr<IVideoSource> source = std::move(source_);
  if (!source) return;
  source->setFrameCallback(nullptr);
  source->setErrorCallback(nullptr);
  source->stop();
  source->release();
}

void PushVideoInput::pause() {
  if (source_ && source_->isRunning()) source_->pause();
}

void PushVideoInput::resume() {
  if (source_ && source_->getState() == VIDEO_SOURCE_PAUSED) source_->resume();
}

bool PushVideoInput::pushCustomFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame || kind_.load() != PushVideoSource::CUSTOM) return false;
  deliver(frame, PushVideoSource::CUSTOM);
  return true;
}

void PushVideoInput::deliver(const std::shared_ptr<IVideoFrame>& captured, PushVideoSource kind) {
  if (!captured) return;
  std::shared_ptr<IVideoFrame> frame = TransformPicture(captured, streamTransform());
  {
    std::lock_guard<std::mutex> lock(beautyMutex_);
    if (frame && beauty_ != nullptr) frame = beauty_->process(frame);
  }
  if (!frame) return;
  if (kind == PushVideoSource::SCREEN || kind == PushVideoSource::WINDOW) repeater_.onFrame(frame);
  if (observer_) observer_(frame, kind);
  broadcaster_.broadcast(frame);
}

int PushVideoInput::startPreview(void* view) {
  if (view == nullptr) {
    RTC_LOG(LS_ERROR) << prefix_ << ": Invalid platform view";
    return 1;
  }
  std::lock_guard<std::mutex> lock(previewMutex_);
  if (previewSink_) {
    broadcaster_.removeSink(previewSink_.get());
    previewSink_.reset();
  }
  renderer_.reset(view);
  if (!renderer_.renderer()) {
    RTC_LOG(LS_ERROR) << prefix_ << ": Failed to start video preview";
    previewing_.store(false);
    return kCameraAccessDenied;
  }
  applyPreviewSettingsLocked();
  previewSink_ = std::make_shared<PreviewRendererSink>(renderer_.renderer(), &previewedFrames_);
  broadcaster_.addSink(previewSink_, kPreviewSinkName);
  previewing_.store(true, std::memory_order_release);
  RTC_LOG(LS_INFO) << prefix_ << ": Preview started (videoSourceType=" << KindName(kind_.load()) << ")";
  return 0;
}

void PushVideoInput::stopPreview() {
  std::lock_guard<std::mutex> lock(previewMutex_);
  if (!previewing_.exchange(false)) return;
  // Once removed the sink is not drawing: the renderer may go.
  broadcaster_.removeSink(previewSink_.get());
  previewSink_.reset();
  if (const std::shared_ptr<IVideoRenderer>& renderer = renderer_.renderer()) renderer->clear();
  renderer_.reset(nullptr);
  RTC_LOG(LS_INFO) << prefix_ << ": Preview stopped";
}

void PushVideoInput::setStreamTransform(const PictureTransform& transform) {
  std::lock_guard<std::mutex> lock(transformMutex_);
  transform_ = transform;
  transform_.rotation = NormalizedDegrees(transform.rotation);
}

void PushVideoInput::setStreamMirror(bool horizontal, bool vertical) {
  std::lock_guard<std::mutex> lock(transformMutex_);
  transform_.mirrorHorizontal = horizontal;
  transform_.mirrorVertical = vertical;
}

PictureTransform PushVideoInput::streamTransform() const {
  std::lock_guard<std::mutex> lock(transformMutex_);
  return transform_;
}

void PushVideoInput::setBeautyEngine(IBeautyEngine* engine) {
  std::lock_guard<std::mutex> lock(beautyMutex_);
  beauty_ = engine;
}

void PushVideoInput::setPreviewMirror(bool horizontal) {
  std::lock_guard<std::mutex> lock(previewMutex_);
  previewMirror_ = horizontal;
  applyPreviewSettingsLocked();
}

void PushVideoInput::setPreviewScaleMode(VideoScaleMode mode) {
  std::lock_guard<std::mutex> lock(previewMutex_);
  previewScaleMode_ = mode;
  applyPreviewSettingsLocked();
}

void PushVideoInput::setPreviewRotation(int degrees) {
  std::lock_guard<std::mutex> lock(previewMutex_);
  previewRotation_ = NormalizedDegrees(degrees);
  applyPreviewSettingsLocked();
}

void PushVideoInput::applyPreviewSettingsLocked() {
  const std::shared_ptr<IVideoRenderer>& renderer = renderer_.renderer();
  if (!renderer) return;
  renderer->setMirror(previewMirror_);
  renderer->setScaleMode(previewScaleMode_);
  renderer->setRotation(previewRotation_);
}

void* PushVideoInput::previewView() const {
  std::lock_guard<std::mutex> lock(previewMutex_);
  return renderer_.view();
}

std::vector<ScreenInfo> PushVideoInput::availableScreens() {
  std::unique_ptr<IDesktopCapturer> capturer = createPlatformDesktopCapturer();
  if (!capturer) return {};
  capturer->refreshWindowList();
  return capturer->getAvailableScreens();
}

std::vector<WindowInfo> PushVideoInput::availableWindows(bool includeMinimized) {
  std::unique_ptr<IDesktopCapturer> capturer = createPlatformDesktopCapturer();
  if (!capturer) return {};
  capturer->refreshWindowList();
  return capturer->getAvailableWindows(includeMinimized);
}

}  // namespace orvan::internal
