#include "platform/camera_capturer.h"

#include <future>
#include <utility>

#include "internal/executor.h"
#include "internal/webrtc_compat.h"

namespace orvan::internal {
namespace {

constexpr const char* kLogTag = "CameraCapturer";
constexpr const char* kControlQueueName = "com.orvan.camera.control";
constexpr int32_t kDefaultFps = 30;

std::vector<CameraSize> SizesOf(const std::vector<CameraMode>& modes) {
  std::vector<CameraSize> sizes;
  for (const CameraMode& mode : modes) sizes.push_back(mode.size);
  return sizes;
}

}  // namespace

CameraCapturer::CameraCapturer(std::shared_ptr<ICameraBackend> backend, CameraDeviceSelection* selection)
    : backend_(std::move(backend)),
      selection_(selection != nullptr ? *selection : CameraDeviceSelection::instance()),
      control_(Executor::Create(kControlQueueName)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

CameraCapturer::~CameraCapturer() {
  if (control_ && control_->isCurrent()) {
    RTC_LOG(LS_ERROR) << kLogTag << ": destroyed on its own control queue - must be posted";
    releaseOnControl();
  } else {
    onControl([this] { releaseOnControl(); });
  }
  alive_->store(false);
  if (control_ && !control_->isCurrent()) control_->drain();
}

template <typename Work>
auto CameraCapturer::onControl(Work work) -> decltype(work()) {
  if (!control_ || control_->isCurrent()) return work();
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  control_->post([&task] { task(); });
  return result.get();
}

void CameraCapturer::post(std::function<void()> task) {
  if (!control_) return;
  control_->post([alive = alive_, task = std::move(task)] {
    if (alive->load()) task();
  });
}

int32_t CameraCapturer::initialize(const CaptureConfig& config) {
  return onControl([&]() -> int32_t {
    if (initialized_.load()) {
      RTC_LOG(LS_WARNING) << kLogTag << ": Already initialized";
      return 0;
    }
    {
      std::lock_guard<std::mutex> lock(configMutex_);
      config_ = config;
    }
    followsSelection_ = config.deviceId.empty();
    RTC_LOG(LS_INFO) << kLogTag << ": Initializing with config: " << config.width << "x" << config.height << " @ "
                     << config.fps << " fps";
    if (!setUp()) {
      RTC_LOG(LS_ERROR) << kLogTag << ": Failed to setup capture session";
      return -1;
    }
    initialized_.store(true);
    if (followsSelection_ && sinkId_ == 0) sinkId_ = selection_.registerSink(this);
    RTC_LOG(LS_INFO) << kLogTag << ": Initialized successfully";
    return 0;
  });
}

CameraInfo CameraCapturer::resolveCamera(const std::string& wanted, bool* found) const {
  const std::vector<CameraInfo> cameras = backend_ ? backend_->cameras() : std::vector<CameraInfo>{};
  *found = !cameras.empty();
  for (const CameraInfo& camera : cameras) {
    if (!wanted.empty() && camera.deviceId == wanted) return camera;
  }
  if (!wanted.empty() && *found) {
    RTC_LOG(LS_WARNING) << kLogTag << ": selected camera \"" << wanted << "\" not present, using system default";
  }
  for (const CameraInfo& camera : cameras) {
    if (camera.isDefault) return camera;
  }
  return *found ? cameras.front() : CameraInfo{};
}

bool CameraCapturer::setUp() {
  const CaptureConfig config = getConfig();
  bool found = false;
  const CameraInfo camera = resolveCamera(config.deviceId.empty() ? selection_.device() : config.deviceId, &found);
  const CameraInfo* chosen = found ? &camera : nullptr;
  if (chosen == nullptr) {
    RTC_LOG(LS_ERROR) << kLogTag << ": No camera device found";
    return false;
  }
  RTC_LOG(LS_WARNING) << kLogTag << ": Using camera: " << chosen->name;
  int32_t error = CAMERA_ERROR_CAPTURE_FAILED;
  std::string message = "unknown";
  device_ = backend_->open(chosen->deviceId, &error, &message);
  if (!device_) {
    RTC_LOG(LS_ERROR) << kLogTag << ": Failed to create device input: " << message;
    lastError_.store(error != CAMERA_ERROR_NONE ? error : CAMERA_ERROR_CAPTURE_FAILED);
    return false;
  }
  const std::vector<CameraMode> modes = device_->modes();
  const CameraSize size = ChooseCaptureSize(SizesOf(modes), config.width, config.height);
  RTC_LOG(LS_INFO) << kLogTag << ": capture size " << size.width << "x" << size.height << " (requested "
                   << config.width << "x" << config.height << ")";
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    openId_ = device_->id();
    activeSize_ = size;
  }
  applyRate(config.fps < 1 ? kDefaultFps : config.fps);
  RTC_LOG(LS_INFO) << kLogTag << ": Capture session setup complete";
  return true;
}

void CameraCapturer::applyRate(int32_t fps) {
  if (!device_ || fps < 1) return;
  std::vector<FrameRateRange> ranges;
  const CameraSize size = activeSize();
  for (const CameraMode& mode : device_->modes()) {
    if (mode.size == size) ranges = mode.rates;
  }
  const double rate = ChooseFrameRate(ranges, fps);
  std::string message;
  if (device_->configure(size, rate, &message) != 0) {
    RTC_LOG(LS_WARNING) << kLogTag << ": Failed to configure frame rate: " << message;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    activeRate_ = rate;
  }
  RTC_LOG(LS_INFO) << kLogTag << ": frame duration set for " << rate << " fps (requested " << fps << ")";
}

void CameraCapturer::tearDown() {
  if (device_) device_->stop();  // no frame is delivered once this returns
  device_.reset();
  std::lock_guard<std::mutex> lock(activeMutex_);
  openId_.clear();
  activeSize_ = {};
  activeRate_ = 0;
}

int32_t CameraCapturer::startCapture() {
  return onControl([this]() -> int32_t {
    if (!initialized_.load()) {
      RTC_LOG(LS_ERROR) << kLogTag << ": Not initialized";
      return -1;
    }
    if (capturing_.load()) {
      RTC_LOG(LS_WARNING) << kLogTag << ": Already capturing";
      return 0;
    }
    if (needsRebuild_) {
      RTC_LOG(LS_INFO) << kLogTag << ": rebuilding capture session after a capture failure";
      tearDown();
      if (!setUp()) {
        RTC_LOG(LS_ERROR) << kLogTag << ": rebuilding capture session failed";
        return -1;
      }
      needsRebuild_ = false;
      lastError_.store(CAMERA_ERROR_NONE);
    }
    if (!device_) {
      RTC_LOG(LS_ERROR) << kLogTag << ": No capture session";
      return -1;
    }
    RTC_LOG(LS_INFO) << kLogTag << ": Starting capture";
    wantsCapture_ = true;
    if (startStreaming() != 0) return -1;
    RTC_LOG(LS_INFO) << kLogTag << ": Capture started";
    return 0;
  });
}

// A start that fails is reported at once (the device answers synchronously),
// and the next start rebuilds.
int32_t CameraCapturer::startStreaming() {
  const uint64_t stream = ++stream_;
  capturing_.store(true);
  std::string message;
  const int32_t code = device_->start([this](const std::shared_ptr<IVideoFrame>& frame) { deliver(frame); },
                                      [this, stream](int32_t lostCode, const std::string& lostMessage) {
                                        post([this, stream, lostCode, lostMessage] {
                                          onDeviceLost(stream, lostCode, lostMessage);
                                        });
                                      },
                                      &message);
  if (code == 0) return 0;
  capturing_.store(false);
  needsRebuild_ = true;
  lastError_.store(code);
  fireError(code, "\"" + device_->name() + "\": " + message);
  return -1;
}

void CameraCapturer::deliver(const std::shared_ptr<IVideoFrame>& frame) {
  if (!capturing_.load() || !frame) return;
  std::lock_guard<std::mutex> lock(frameMutex_);
  if (frameCallback_) {
    frameCallback_(frame);
    return;
  }
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) RTC_LOG(LS_WARNING) << kLogTag << ": Frame callback not set!";
}

int32_t CameraCapturer::stopCapture() {
  return onControl([this]() -> int32_t {
    wantsCapture_ = false;
    if (capturing_.exchange(false)) {
      RTC_LOG(LS_INFO) << kLogTag << ": Stopping capture";
      if (device_) device_->stop();
      RTC_LOG(LS_INFO) << kLogTag << ": Capture stopped";
    }
    return 0;
  });
}

void CameraCapturer::onDeviceLost(uint64_t stream, int32_t code, const std::string& message) {
  if (stream != stream_ || !initialized_.load()) return;
  if (code == CAMERA_ERROR_DEVICE_LOST && followLostDevice()) return;
  const std::string name = device_ ? device_->name() : "camera";
  if (capturing_.exchange(false)) {
    needsRebuild_ = true;
    lastError_.store(code);
    fireError(code, "\"" + name + "\": " + message);
  }
}

bool CameraCapturer::followLostDevice() {
  if (!initialized_.load() || !followsSelection_ || !device_) return false;
  // The selection tells every capturer, this one included (onCameraDeviceSelected).
  return selection_.handleDeviceLost(device_->id());
}

void CameraCapturer::onCameraDeviceSelected(const std::string&) {
  post([this] { follow(); });
}

void CameraCapturer::follow() {
  if (!initialized_.load() || !followsSelection_) return;
  bool found = false;
  const std::string target = resolveCamera(selection_.device(), &found).deviceId;
  const std::string current = device_ ? device_->id() : "";
  if (device_ && !needsRebuild_ && found && target == current) return;
  RTC_LOG(LS_WARNING) << kLogTag << ": switching camera \"" << (current.empty() ? "-" : current) << "\" -> \""
                      << (target.empty() ? "-" : target) << "\"" << (wantsCapture_ ? " (capturing)" : "");
  tearDown();
  capturing_.store(false);
  if (setUp()) {
    needsRebuild_ = false;
    lastError_.store(CAMERA_ERROR_NONE);
    if (wantsCapture_) startStreaming();
    return;
  }
  needsRebuild_ = true;
  int32_t expected = CAMERA_ERROR_NONE;
  lastError_.compare_exchange_strong(expected, CAMERA_ERROR_CAPTURE_FAILED);
  RTC_LOG(LS_ERROR) << kLogTag << ": switching camera failed";
  if (wantsCapture_) fireError(lastError_.load(), "selected camera could not be opened");
}

void CameraCapturer::fireError(int32_t code, const std::string& message) {
  RTC_LOG(LS_ERROR) << kLogTag << ": Error: " << code << " - " << message;
  if (ErrorCallback callback = errorCallback_) callback(code, message);
}

void CameraCapturer::release() {
  onControl([this] { releaseOnControl(); });
}

void CameraCapturer::releaseOnControl() {
  if (sinkId_ != 0) {
    selection_.unregisterSink(sinkId_);
    sinkId_ = 0;
  }
  if (!initialized_.load()) return;
  wantsCapture_ = false;
  capturing_.store(false);
  tearDown();
  initialized_.store(false);
  RTC_LOG(LS_INFO) << kLogTag << ": Released";
}

bool CameraCapturer::isInitialized() const { return initialized_.load(); }
bool CameraCapturer::isCapturing() const { return capturing_.load(); }

int32_t CameraCapturer::switchCamera() {
  RTC_LOG(LS_WARNING) << kLogTag << ": switchCamera not implemented (use device selection instead)";
  return -1;
}

int32_t CameraCapturer::getCurrentFacing() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return config_.facing;
}

int32_t CameraCapturer::updateConfig(const CaptureConfig& config) {
  return onControl([&]() -> int32_t {
    {
      std::lock_guard<std::mutex> lock(configMutex_);
      config_ = config;
    }
    applyRate(config.fps);
    return 0;
  });
}

CaptureConfig CameraCapturer::getConfig() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return config_;
}

void CameraCapturer::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(frameMutex_);
  frameCallback_ = std::move(callback);
}

void CameraCapturer::setErrorCallback(ErrorCallback callback) {
  onControl([&] { errorCallback_ = std::move(callback); });
}

int32_t CameraCapturer::lastError() const { return lastError_.load(); }

std::vector<CameraInfo> CameraCapturer::getAvailableCameras() const {
  return backend_ ? backend_->cameras() : std::vector<CameraInfo>{};
}

std::string CameraCapturer::openCameraId() const {
  std::lock_guard<std::mutex> lock(activeMutex_);
  return openId_;
}

CameraSize CameraCapturer::activeSize() const {
  std::lock_guard<std::mutex> lock(activeMutex_);
  return activeSize_;
}

double CameraCapturer::activeRate() const {
  std::lock_guard<std::mutex> lock(activeMutex_);
  return activeRate_;
}

}  // namespace orvan::internal
