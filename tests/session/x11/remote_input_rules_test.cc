// The arithmetic and key rules of remote input, without a window system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/input/remote_input_handler.h"
#include "session/input/remote_point_mapping.h"
#include "session/input/virtual_key_table.h"

namespace kestov {
namespace {

TEST(RemotePointMappingTest, HostPointsFollowTheLetterboxedPicture) {
  struct Case {
    const char* name;
    int x, y, refWidth, refHeight;
    CaptureGeometry geometry;
    double wantX, wantY;
  };
  const CaptureGeometry wide{100, 50, 1920, 1080, 1280, 1080};  // bars of 320 each side in 1920x1080
  const Case cases[] = {
      {"left edge of the picture", 320, 0, 1920, 1080, wide, 100, 50},
      {"right edge of the picture", 1599, 1079, 1920, 1080, wide, 100 + 1919, 50 + 1079},
      {"inside the left bar", 10, 540, 1920, 1080, wide, 100, 50 + 540},
      {"no reference: the screen's size", 960, 540, 0, 0, {0, 0, 1920, 1080, 0, 0}, 960, 540},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = HostPointForRemote(c.x, c.y, c.refWidth, c.refHeight, c.geometry);
    ASSERT_TRUE(p.has_value());
    EXPECT_NEAR(p->x, c.wantX, 0.01);
    EXPECT_NEAR(p->y, c.wantY, 0.01);
  }
  // No reference and no screen: nothing to map to.
  EXPECT_FALSE(HostPointForRemote(5, 5, 0, 0, {0, 0, 1, 1, 0, 0}).has_value());
}

TEST(RemotePointMappingTest, ControllerPositionsAreInTheReferenceFrame) {
  const WirePosition unknown = WirePositionOf({0.5, 0.5}, 0, 0);
  EXPECT_EQ(unknown.refWidth, 1920);
  EXPECT_EQ(unknown.refHeight, 1080);
  EXPECT_EQ(unknown.x, 959);
  EXPECT_EQ(unknown.y, 539);
  const RectF picture = FitPictureRect(400, 300, 1920, 1080);
  EXPECT_DOUBLE_EQ(picture.y, 37.5);
  EXPECT_DOUBLE_EQ(picture.height, 225);
  const PointF clamped = NormalizedPicturePoint({-20, 400}, picture);
  EXPECT_EQ(clamped.x, 0);
  EXPECT_EQ(clamped.y, 1);
}

TEST(VirtualKeyTableTest, EveryCodeMapsBackToItself) {
  for (int vk = 0; vk < 256; ++vk) {
    const auto keysym = KeysymForVirtualKey(static_cast<uint16_t>(vk));
    if (!keysym) continue;
    const auto back = VirtualKeyForKeysym(*keysym);
    ASSERT_TRUE(back.has_value()) << vk;
    // The generic modifiers come back as their left keys.
    const int want = vk == 16 ? 160 : vk == 17 ? 162 : vk == 18 ? 164 : vk;
    EXPECT_EQ(*back, want) << vk;
  }
  EXPECT_EQ(VirtualKeyForKeysym('A'), 65);  // an upper-case base level is still the letter's key
  EXPECT_FALSE(KeysymForVirtualKey(229).has_value());
  EXPECT_FALSE(VirtualKeyForKeysym(0xe9).has_value());  // é: text, not a key code
}

// Records what the controller side sends.
class Recorder : public IRemoteInputSender {
 public:
  bool sendMouseMove(const std::string&, const orvan::MouseMoveEvent&) override { return true; }
  bool sendMouseButton(const std::string&, const orvan::MouseButtonEvent&) override { return true; }
  bool sendMouseScroll(const std::string&, const orvan::MouseScrollEvent& e) override {
    scrolls.push_back(e);
    return true;
  }
  bool sendKeyboard(const std::string&, const orvan::KeyboardEvent& e) override {
    keys.push_back(e);
    return true;
  }
  bool sendText(const std::string&, const std::string&) override { return true; }
  std::vector<orvan::MouseScrollEvent> scrolls;
  std::vector<orvan::KeyboardEvent> keys;
};

TEST(ControllerInputTest, WheelSendsWholeDetentsAndKeepsTheRest) {
  Recorder sent;
  RemoteInputHandler handler(&sent);
  EXPECT_TRUE(handler.sendMouseScrollToUser("host", 0, 3, false));  // 3 lines: one detent
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(handler.sendMouseScrollToUser("host", 0, 0.1, false));
  EXPECT_TRUE(handler.sendMouseScrollToUser("host", 0, 0.1, false));  // the tenth tenth
  EXPECT_FALSE(handler.sendMouseScrollToUser("host", 25, 0, true));   // half a detent of pixels
  EXPECT_TRUE(handler.sendMouseScrollToUser("host", 25, 0, true));
  ASSERT_EQ(sent.scrolls.size(), 3u);
  EXPECT_EQ(sent.scrolls[0], (orvan::MouseScrollEvent{0, 120}));
  EXPECT_EQ(sent.scrolls[1], (orvan::MouseScrollEvent{0, 120}));
  EXPECT_EQ(sent.scrolls[2], (orvan::MouseScrollEvent{120, 0}));
  handler.setSendMouse(false);
  EXPECT_FALSE(handler.sendMouseScrollToUser("host", 0, 1, false));
}

TEST(ControllerInputTest, WindowsHostsGetCommandAndControlSwapped) {
  Recorder sent;
  RemoteInputHandler handler(&sent);
  EXPECT_TRUE(handler.setPeerSystem("win"));  // "sys:os=win"
  handler.sendKeyboardToUser("host", 91, true, kWireSuper);  // Command down
  handler.sendKeyboardToUser("host", 67, true, kWireSuper);  // C with Command
  handler.sendKeyboardToUser("host", 162, true, kWireCtrl | kWireShift);
  ASSERT_EQ(sent.keys.size(), 3u);
  EXPECT_EQ(sent.keys[0], (orvan::KeyboardEvent{162, 1, kWireCtrl}));
  EXPECT_EQ(sent.keys[1], (orvan::KeyboardEvent{67, 1, kWireCtrl}));
  EXPECT_EQ(sent.keys[2], (orvan::KeyboardEvent{91, 1, kWireSuper | kWireShift}));
  EXPECT_FALSE(handler.sendKeyboardToUser("", 65, true, 0));  // no remote user
}

TEST(ControllerInputTest, OnlyAWindowsHostGetsThemSwapped) {
  for (const char* os : {"mac", "linux", "windows", "Win", ""}) {
    Recorder sent;
    RemoteInputHandler handler(&sent);
    handler.setPeerSystem("win");
    EXPECT_FALSE(handler.setPeerSystem(os)) << os;
    handler.sendKeyboardToUser("host", 162, true, kWireCtrl);
    ASSERT_EQ(sent.keys.size(), 1u);
    EXPECT_EQ(sent.keys[0], (orvan::KeyboardEvent{162, 1, kWireCtrl})) << os;
  }
}

}  // namespace
}  // namespace kestov
