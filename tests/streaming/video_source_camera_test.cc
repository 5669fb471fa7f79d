// The camera source's life cycle over a fake camera: the states and their
// callbacks, the refusals, and a camera failing while running.
#include "streaming/video_source_camera.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/camera_capturer.h"
#include "platform/fake_camera_backend.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using test::WaitUntil;

class CameraVideoSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    backend_ = FakeCameraBackend::FromDescription("cam0|Fake|640x360|15-30", &error);
    ASSERT_TRUE(backend_) << error;
    source_ = std::make_unique<CameraVideoSource>(
        [this] { return std::make_unique<CameraCapturer>(backend_, &selection_); });
    source_->setStateCallback([this](VideoSourceState state) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(state);
    });
    source_->setErrorCallback([this](VideoSourceError error, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(error);
    });
    source_->setFrameCallback([this](const std::shared_ptr<IVideoFrame>&) { ++frames_; });
  }

  std::vector<VideoSourceState> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }

  std::shared_ptr<FakeCameraBackend> backend_;
  CameraDeviceSelection selection_{[this] { return backend_->cameras(); }};
  std::unique_ptr<CameraVideoSource> source_;
  std::mutex mutex_;
  std::vector<VideoSourceState> states_;
  std::vector<VideoSourceError> errors_;
  std::atomic<int> frames_{0};
};

TEST_F(CameraVideoSourceTest, LifeCycleAndRefusals) {
  test::LogCapture log;
  EXPECT_EQ(source_->start(), -1);
  EXPECT_TRUE(log.contains("CameraVideoSource not ready to start, state: IDLE"));
  VideoSourceConfig config;
  config.width = 640;
  config.height = 360;
  ASSERT_EQ(source_->initialize(config), 0);
  EXPECT_EQ(source_->initialize(config), -1) << "already initialized";
  EXPECT_EQ(source_->pause(), -1) << "not running";
  EXPECT_EQ(source_->stop(), 0);
  EXPECT_EQ(source_->getState(), VIDEO_SOURCE_INITIALIZED);

  ASSERT_EQ(source_->start(), 0);
  EXPECT_EQ(source_->start(), -1) << "running is not a startable state";
  EXPECT_TRUE(WaitUntil([&] { return frames_.load() >= 2; }));
  EXPECT_EQ(source_->pause(), 0);
  EXPECT_EQ(source_->resume(), 0);
  EXPECT_EQ(source_->getWidth(), 640);
  EXPECT_EQ(source_->switchCamera(), -1);
  EXPECT_EQ(source_->getAvailableCameras().size(), 1u);
  EXPECT_EQ(source_->stop(), 0);
  source_->release();
  EXPECT_EQ(states(), (std::vector<VideoSourceState>{VIDEO_SOURCE_INITIALIZED, VIDEO_SOURCE_RUNNING,
                                                     VIDEO_SOURCE_PAUSED, VIDEO_SOURCE_RUNNING,
                                                     VIDEO_SOURCE_INITIALIZED, VIDEO_SOURCE_IDLE}))
      << "the callbacks stay set through release";
  EXPECT_EQ(source_->getType(), VIDEO_SOURCE_CAMERA);
}

TEST_F(CameraVideoSourceTest, ACameraFailingWhileRunningLeavesTheSourceFailed) {
  ASSERT_EQ(source_->initialize(VideoSourceConfig{}), 0);
  ASSERT_EQ(source_->start(), 0);
  backend_->removeCamera("cam0");
  ASSERT_TRUE(WaitUntil([&] { return source_->getState() == VIDEO_SOURCE_FAILED; }));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(errors_, std::vector<VideoSourceError>{VIDEO_SOURCE_ERROR_CAPTURE_FAILED});
  }
  EXPECT_EQ(source_->start(), -1) << "FAILED is not a startable state";
  source_->release();
  EXPECT_EQ(source_->getState(), VIDEO_SOURCE_IDLE);
}

}  // namespace
}  // namespace orvan::internal
