// The camera capturer: one camera of a back-end (V4L2, or fake cameras),
// following the process-wide camera choice unless configured with a camera.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/camera_device.h"
#include "platform/camera_device_selection.h"
#include "platform/video_capturer.h"

namespace orvan::internal {

class Executor;

// All capture state lives on the control thread "com.orvan.camera.control";
// initialize, release, start, stop, updateConfig and setErrorCallback run
// there synchronously (directly when already on it). Frames arrive on the
// device's thread; errors are reported on the control thread, and only while
// capturing, once per failure. A failure while capturing marks the device
// for a rebuild at the next start. With no camera configured the capturer
// follows CameraDeviceSelection: it switches when the choice changes and,
// when its camera goes away, moves the choice to another camera.
class CameraCapturer : public IVideoCapturer, public ICameraDeviceSink {
 public:
  // `selection` null: the process-wide one.
  explicit CameraCapturer(std::shared_ptr<ICameraBackend> backend, CameraDeviceSelection* selection = nullptr);
  ~CameraCapturer() override;
  CameraCapturer(const CameraCapturer&) = delete;
  CameraCapturer& operator=(const CameraCapturer&) = delete;

  int32_t initialize(const CaptureConfig& config) override;
  void release() override;
  bool isInitialized() const override;
  int32_t startCapture() override;
  int32_t stopCapture() override;
  bool isCapturing() const override;
  // -1: cameras are switched through the camera selection.
  int32_t switchCamera() override;
  int32_t getCurrentFacing() const override;
  // Stores the record; only the frame rate applies at once, the rest at
  // the next rebuild.
  int32_t updateConfig(const CaptureConfig& config) override;
  CaptureConfig getConfig() const override;
  void setFrameCallback(FrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  int32_t lastError() const override;
  std::vector<CameraInfo> getAvailableCameras() const override;

  void onCameraDeviceSelected(const std::string& id) override;

  // The open camera's id, and the size and rate it was set to ({0, 0} and 0
  // without one). Free-threaded.
  std::string openCameraId() const;
  CameraSize activeSize() const;
  double activeRate() const;

 private:
  template <typename Work>
  auto onControl(Work work) -> decltype(work());
  void post(std::function<void()> task);

  // The camera `wanted` names, else the default one; `found` false when
  // there is no camera at all.
  CameraInfo resolveCamera(const std::string& wanted, bool* found) const;
  // Control thread.
  bool setUp();
  void tearDown();
  void applyRate(int32_t fps);
  int32_t startStreaming();
  void follow();
  bool followLostDevice();
  void onDeviceLost(uint64_t stream, int32_t code, const std::string& message);
  void fireError(int32_t code, const std::string& message);
  void releaseOnControl();
  void deliver(const std::shared_ptr<IVideoFrame>& frame);

  std::shared_ptr<ICameraBackend> backend_;
  CameraDeviceSelection& selection_;
  std::shared_ptr<Executor> control_;
  std::shared_ptr<std::atomic<bool>> alive_;

  mutable std::mutex configMutex_;
  CaptureConfig config_;

  // Control thread.
  bool wantsCapture_ = false;
  bool followsSelection_ = false;
  bool needsRebuild_ = false;
  uint64_t sinkId_ = 0;
  uint64_t stream_ = 0;  // numbers each start, so a late loss report of an old one is ignored
  ErrorCallback errorCallback_;
  std::unique_ptr<ICameraDevice> device_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> capturing_{false};
  std::atomic<int32_t> lastError_{CAMERA_ERROR_NONE};

  mutable std::mutex activeMutex_;
  std::string openId_;
  CameraSize activeSize_;
  double activeRate_ = 0;

  std::mutex frameMutex_;
  FrameCallback frameCallback_;
};

}  // namespace orvan::internal
