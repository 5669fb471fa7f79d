// The camera capturer over fake cameras: sizes and rates chosen from the
// device's list, frames delivered, errors reported once while capturing,
// and the process-wide choice followed (or not, with a configured camera).
#include "platform/camera_capturer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/fake_camera_backend.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using test::WaitUntil;

class CameraCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    backend_ = FakeCameraBackend::FromDescription(
        "A|Camera A|640x480,960x540,1280x720,1920x1080|15-30;B|Camera B|320x240|10-15", &error);
    ASSERT_TRUE(backend_) << error;
    selection_ = std::make_unique<CameraDeviceSelection>([this] { return backend_->cameras(); });
    capturer_ = std::make_unique<CameraCapturer>(backend_, selection_.get());
    capturer_->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++frames_;
      lastWidth_ = frame->width();
      lastHeight_ = frame->height();
    });
    capturer_->setErrorCallback([this](int32_t code, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(code);
      lastMessage_ = message;
    });
  }
  void TearDown() override { capturer_.reset(); }

  int frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<int32_t> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  bool framesFlowOf(int width, int height) {
    const int before = frames();
    return WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return frames_ > before + 2 && lastWidth_ == width && lastHeight_ == height;
    });
  }

  std::shared_ptr<FakeCameraBackend> backend_;
  std::unique_ptr<CameraDeviceSelection> selection_;
  std::unique_ptr<CameraCapturer> capturer_;
  std::mutex mutex_;
  int frames_ = 0;
  int lastWidth_ = 0;
  int lastHeight_ = 0;
  std::vector<int32_t> errors_;
  std::string lastMessage_;
};

TEST_F(CameraCapturerTest, DeliversTheChosenSizeAtTheChosenRate) {
  EXPECT_EQ(capturer_->startCapture(), -1) << "not initialized";
  CaptureConfig config;
  config.width = 640;
  config.height = 360;
  config.fps = 60;
  ASSERT_EQ(capturer_->initialize(config), 0);
  EXPECT_EQ(capturer_->openCameraId(), "A") << "the default camera";
  EXPECT_EQ(capturer_->activeSize(), (CameraSize{960, 540}));
  EXPECT_DOUBLE_EQ(capturer_->activeRate(), 30);
  EXPECT_FALSE(capturer_->isCapturing());

  ASSERT_EQ(capturer_->startCapture(), 0);
  EXPECT_EQ(capturer_->startCapture(), 0) << "already capturing";
  EXPECT_TRUE(framesFlowOf(960, 540));
  config.fps = 20;
  EXPECT_EQ(capturer_->updateConfig(config), 0);
  EXPECT_DOUBLE_EQ(capturer_->activeRate(), 20);
  EXPECT_EQ(capturer_->switchCamera(), -1);

  EXPECT_EQ(capturer_->stopCapture(), 0);
  EXPECT_FALSE(capturer_->isCapturing());
  const int stopped = frames();
  EXPECT_FALSE(WaitUntil([&] { return frames() > stopped; }, std::chrono::milliseconds(200)));

  capturer_->release();
  EXPECT_FALSE(capturer_->isInitialized());
  config.width = 0;  // the largest
  ASSERT_EQ(capturer_->initialize(config), 0);
  EXPECT_EQ(capturer_->activeSize(), (CameraSize{1920, 1080}));
  EXPECT_EQ(capturer_->getAvailableCameras().size(), 2u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(CameraCapturerTest, OpenFailuresKeepTheirReason) {
  struct Case {
    int32_t fault;
    int32_t expected;
  };
  for (const Case& c : {Case{CAMERA_ERROR_DEVICE_BUSY, CAMERA_ERROR_DEVICE_BUSY},
                        Case{CAMERA_ERROR_PERMISSION_DENIED, CAMERA_ERROR_PERMISSION_DENIED}}) {
    backend_->setOpenError("A", c.fault);
    CameraCapturer capturer(backend_, selection_.get());
    EXPECT_EQ(capturer.initialize(CaptureConfig{}), -1);
    EXPECT_EQ(capturer.lastError(), c.expected);
    EXPECT_FALSE(capturer.isInitialized());
  }
  backend_->removeCamera("A");
  backend_->removeCamera("B");
  CameraCapturer none(backend_, selection_.get());
  EXPECT_EQ(none.initialize(CaptureConfig{}), -1) << "no camera at all";
}

TEST_F(CameraCapturerTest, UnpluggingTheOnlyCameraIsReportedOnceAndRebuildFails) {
  backend_->removeCamera("B");
  ASSERT_EQ(capturer_->initialize(CaptureConfig{}), 0);
  ASSERT_EQ(capturer_->startCapture(), 0);
  ASSERT_TRUE(framesFlowOf(1280, 720));
  backend_->removeCamera("A");
  ASSERT_TRUE(WaitUntil([&] { return !errors().empty(); }));
  EXPECT_FALSE(WaitUntil([&] { return errors().size() > 1; }, std::chrono::milliseconds(200)));
  EXPECT_EQ(errors(), std::vector<int32_t>{CAMERA_ERROR_DEVICE_LOST});
  EXPECT_EQ(capturer_->lastError(), CAMERA_ERROR_DEVICE_LOST);
  EXPECT_FALSE(capturer_->isCapturing());
  EXPECT_EQ(capturer_->startCapture(), -1) << "the rebuild finds no camera";

  // Plugged back in: the next start rebuilds and runs.
  backend_->addCamera({"A", "Camera A", {{{1280, 720}, {{15, 30}}}}});
  EXPECT_EQ(capturer_->startCapture(), 0);
  EXPECT_EQ(capturer_->lastError(), CAMERA_ERROR_NONE);
  EXPECT_TRUE(framesFlowOf(1280, 720));
}

TEST_F(CameraCapturerTest, FollowsTheChoiceAndMovesOffALostCamera) {
  ASSERT_EQ(capturer_->initialize(CaptureConfig{}), 0);
  ASSERT_EQ(capturer_->startCapture(), 0);
  ASSERT_TRUE(framesFlowOf(1280, 720));

  ASSERT_EQ(selection_->setDevice("B"), 0);
  EXPECT_TRUE(WaitUntil([&] { return capturer_->openCameraId() == "B"; }));
  EXPECT_TRUE(framesFlowOf(320, 240)) << "still capturing after the switch";

  backend_->removeCamera("B");
  EXPECT_TRUE(WaitUntil([&] { return capturer_->openCameraId() == "A"; }));
  EXPECT_TRUE(framesFlowOf(1280, 720));
  EXPECT_EQ(selection_->device(), "A");
  EXPECT_TRUE(errors().empty()) << "a camera to move to is no failure";
}

TEST_F(CameraCapturerTest, AConfiguredCameraIgnoresTheChoice) {
  CaptureConfig config;
  config.deviceId = "B";
  ASSERT_EQ(capturer_->initialize(config), 0);
  EXPECT_EQ(capturer_->openCameraId(), "B");
  ASSERT_EQ(selection_->setDevice("A"), 0);
  EXPECT_FALSE(WaitUntil([&] { return capturer_->openCameraId() != "B"; }, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace orvan::internal
