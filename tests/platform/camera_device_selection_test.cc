// The process-wide camera choice: validation against the camera list, sinks
// told in slot order, another camera picked when one is lost.
#include "platform/camera_device_selection.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace orvan::internal {
namespace {

class RecordingSink : public ICameraDeviceSink {
 public:
  RecordingSink(std::vector<std::string>* calls, std::string name) : calls_(calls), name_(std::move(name)) {}
  void onCameraDeviceSelected(const std::string& id) override {
    calls_->push_back(name_ + ":" + id);
    if (throws) throw std::runtime_error("sink failed");
  }
  bool throws = false;

 private:
  std::vector<std::string>* calls_;
  std::string name_;
};

std::vector<CameraInfo> Cameras(std::initializer_list<const char*> ids) {
  std::vector<CameraInfo> list;
  for (const char* id : ids) list.push_back({id, std::string("Camera ") + id, CAMERA_FACING_FRONT, list.empty()});
  return list;
}

TEST(CameraDeviceSelectionTest, SettingTellsEverySinkInSlotOrder) {
  std::vector<CameraInfo> listed = Cameras({"A", "B"});
  CameraDeviceSelection selection([&] { return listed; });
  std::vector<std::string> calls;
  RecordingSink first(&calls, "first");
  RecordingSink second(&calls, "second");
  EXPECT_EQ(selection.registerSink(nullptr), 0u);
  const uint64_t firstSlot = selection.registerSink(&first);
  const uint64_t secondSlot = selection.registerSink(&second);
  EXPECT_TRUE(calls.empty()) << "registering tells nothing";

  test::LogCapture log;
  first.throws = true;
  EXPECT_EQ(selection.setDevice("B"), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:B", "second:B"})) << "a throwing sink does not stop the rest";
  EXPECT_TRUE(log.contains("camera -> B (2 个采集器在用)"));
  EXPECT_EQ(selection.device(), "B");

  EXPECT_EQ(selection.setDevice("C"), 1);
  EXPECT_TRUE(log.contains("unknown camera \"C\""));
  EXPECT_EQ(selection.device(), "B");
  EXPECT_EQ(calls.size(), 2u);

  EXPECT_EQ(selection.setDevice(""), 0);
  EXPECT_TRUE(log.contains("<system default>"));
  selection.unregisterSink(firstSlot);
  selection.unregisterSink(0);
  selection.unregisterSink(secondSlot + 100);
  EXPECT_EQ(selection.setDevice("B"), 0);
  EXPECT_EQ(calls.back(), "second:B");
  EXPECT_EQ(calls.size(), 5u);

  listed.clear();
  EXPECT_EQ(selection.setDevice("A"), 1) << "no camera at all";
}

TEST(CameraDeviceSelectionTest, ALostCameraMovesTheChoiceToTheFirstOtherOne) {
  std::vector<CameraInfo> listed = Cameras({"A", "B"});
  CameraDeviceSelection selection([&] { return listed; });
  EXPECT_TRUE(selection.handleDeviceLost("A"));
  EXPECT_EQ(selection.device(), "B");
  EXPECT_TRUE(selection.handleDeviceLost("B"));
  EXPECT_EQ(selection.device(), "A");
  EXPECT_TRUE(selection.handleDeviceLost("unlisted"));
  EXPECT_EQ(selection.device(), "A");

  listed = Cameras({"A"});
  test::LogCapture log;
  EXPECT_FALSE(selection.handleDeviceLost("A"));
  EXPECT_TRUE(log.contains("lost, no other camera to switch to"));
  EXPECT_EQ(selection.device(), "A");
}

}  // namespace
}  // namespace orvan::internal
