// The V4L2 back-end as far as a machine without a camera lets it run: the
// device scan, refusing a node that is no capture device, and hot-plug
// notices. Streaming from a real camera cannot run here.
#include "platform/linux/v4l2_camera_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

TEST(V4l2CameraBackendTest, ListsOnlyCaptureDevices) {
  // Whatever /dev holds here, every listed camera is a capture node.
  for (const CameraInfo& camera : V4l2CameraBackend().cameras()) {
    EXPECT_EQ(camera.deviceId.rfind("/dev/video", 0), 0u) << camera.deviceId;
  }
  test::TempDir dev;
  dev.write("video0", "not a device");
  EXPECT_TRUE(V4l2CameraBackend(dev.path()).cameras().empty());
}

TEST(V4l2CameraBackendTest, ANodeThatIsNoCaptureDeviceIsRefused) {
  test::TempDir dev;
  struct Case {
    std::string path;
    int32_t error;
    const char* message;
  };
  const Case cases[] = {
      {dev.write("video0", "plain file"), CAMERA_ERROR_CAPTURE_FAILED, "is not a V4L2 video capture device"},
      {"/dev/null", CAMERA_ERROR_CAPTURE_FAILED, "is not a V4L2 video capture device"},
      {dev.file("video9"), CAMERA_ERROR_DEVICE_LOST, "cannot open"},
  };
  V4l2CameraBackend backend(dev.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int32_t error = 0;
    std::string message;
    EXPECT_EQ(backend.open(c.path, &error, &message), nullptr);
    EXPECT_EQ(error, c.error);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

TEST(V4l2CameraBackendTest, NoticesVideoNodesComingAndGoing) {
  test::TempDir dev;
  V4l2CameraBackend backend(dev.path());
  std::atomic<int> changes{0};
  ASSERT_TRUE(backend.watchHotplug([&] { ++changes; }));
  dev.write("other", "x");
  const std::string node = dev.write("video3", "x");
  ASSERT_TRUE(test::WaitUntil([&] { return changes.load() >= 1; }));
  const int afterPlug = changes.load();
  std::remove(node.c_str());
  EXPECT_TRUE(test::WaitUntil([&] { return changes.load() > afterPlug; }));
}

}  // namespace
}  // namespace orvan::internal
