// Remote input played into a real X server (Xvfb) and read back by a plain
// client window on it.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#define XK_CYRILLIC
#include <X11/keysym.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "session/host/x11_input_injector.h"
#include "session/input/engine_input_bridge.h"
#include "session/input/remote_input_handler.h"
#include "support/xvfb_display.h"
#include "x11/host_event_client.h"

namespace kestov {
namespace {

using orvan::KeyboardEvent;
using orvan::MouseButtonEvent;
using orvan::MouseMoveEvent;
using orvan::MouseScrollEvent;
using test::HostEventClient;
using test::SeenEvent;

constexpr int kWidth = 800;
constexpr int kHeight = 600;
const std::string kPeer = "ctl0123456789abwxyz";

class X11InputInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<orvan::test::XvfbDisplay>(kWidth, kHeight);
    ASSERT_TRUE(host_->ok()) << host_->error();
    std::string error;
    injector_ = X11InputInjector::Open(host_->name(), &error);
    ASSERT_NE(injector_, nullptr) << error;
    ASSERT_TRUE(injector_->hasXTest());
    client_ = std::make_unique<HostEventClient>(host_->display(), 0, 0, kWidth, kHeight);
    handler_ = std::make_unique<RemoteInputHandler>(injector_.get(), [this] { return geometry_; });
    handler_->setAuthorizedPeer(kPeer);
  }
  void TearDown() override {
    handler_.reset();
    client_.reset();
    injector_.reset();
  }

  bool move(int x, int y, int refWidth = kWidth, int refHeight = kHeight) {
    return handler_->handleInputEvent(kPeer, orvan::kInputEventMouseMove,
                                      MouseMoveEvent{static_cast<int16_t>(x), static_cast<int16_t>(y),
                                                     static_cast<int16_t>(refWidth), static_cast<int16_t>(refHeight)},
                                      {}, {}, {});
  }
  bool press(int wireButton, bool down, const std::string& from = kPeer) {
    return handler_->handleInputEvent(from, orvan::kInputEventMouseButton, {},
                                      MouseButtonEvent{static_cast<uint8_t>(wireButton), down ? uint8_t{1} : uint8_t{0}},
                                      {}, {});
  }
  bool scroll(int dx, int dy) {
    return handler_->handleInputEvent(kPeer, orvan::kInputEventMouseScroll, {}, {},
                                      MouseScrollEvent{static_cast<int16_t>(dx), static_cast<int16_t>(dy)}, {});
  }
  bool key(uint16_t vk, bool down, uint8_t modifiers = 0) {
    return handler_->handleInputEvent(kPeer, orvan::kInputEventKeyboard, {}, {}, {},
                                      KeyboardEvent{vk, down ? uint8_t{1} : uint8_t{0}, modifiers});
  }
  // Types ASCII text the way a controller sends it: Shift as a key of its
  // own around shifted characters.
  void typeAsController(const std::string& text) {
    struct Shifted {
      char c;
      uint16_t vk;
    };
    static constexpr Shifted kShifted[] = {{'!', 49}, {'@', 50}, {'?', 191}, {':', 186}, {'"', 222}, {'(', 57}};
    static constexpr Shifted kPlain[] = {{' ', 32}, {',', 188}, {'.', 190}, {'-', 189}, {';', 186}, {'/', 191}};
    for (char c : text) {
      uint16_t vk = 0;
      bool shift = false;
      if (c >= 'a' && c <= 'z') vk = static_cast<uint16_t>(c - 'a' + 65);
      if (c >= 'A' && c <= 'Z') vk = static_cast<uint16_t>(c - 'A' + 65), shift = true;
      if (c >= '0' && c <= '9') vk = static_cast<uint16_t>(c - '0' + 48);
      for (const Shifted& s : kShifted) {
        if (s.c == c) vk = s.vk, shift = true;
      }
      for (const Shifted& s : kPlain) {
        if (s.c == c) vk = s.vk;
      }
      ASSERT_NE(vk, 0) << c;
      if (shift) key(160, true, 1);
      EXPECT_TRUE(key(vk, true, shift ? 1 : 0)) << c;
      key(vk, false, shift ? 1 : 0);
      if (shift) key(160, false, 0);
    }
  }

  std::unique_ptr<orvan::test::XvfbDisplay> host_;
  std::unique_ptr<X11InputInjector> injector_;
  std::unique_ptr<HostEventClient> client_;
  std::unique_ptr<RemoteInputHandler> handler_;
  std::optional<CaptureGeometry> geometry_ = CaptureGeometry{0, 0, kWidth, kHeight, kWidth, kHeight};
};

TEST_F(X11InputInjectionTest, ClicksLandWhereThePictureWasClicked) {
  struct Case {
    const char* name;
    int x, y, refWidth, refHeight;
    unsigned wireButton, xButton;
    int wantX, wantY;
  };
  // Frames of 800x600 shown in a 1920x1080 reference: bars of 240 left and
  // right; points in them clamp to the screen's edge.
  const Case cases[] = {
      {"same size, left", 100, 200, kWidth, kHeight, 1, 1, 100, 200},
      {"same size, right button", 799, 599, kWidth, kHeight, 3, 3, 799, 599},
      {"letterboxed centre, middle", 960, 540, 1920, 1080, 2, 2, 400, 300},
      {"letterboxed left edge", 240, 0, 1920, 1080, 1, 1, 0, 0},
      {"in the left bar", 100, 1079, 1920, 1080, 1, 1, 0, 599},
      {"letterboxed right edge", 1679, 1079, 1920, 1080, 5, 9, 799, 599},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = client_->events().size();
    move(c.x, c.y, c.refWidth, c.refHeight);
    ASSERT_TRUE(press(c.wireButton, true));
    ASSERT_TRUE(press(c.wireButton, false));
    const int down = client_->waitFor(ButtonPress, c.xButton, from);
    ASSERT_GE(down, 0);
    EXPECT_EQ(client_->events()[down].x, c.wantX);
    EXPECT_EQ(client_->events()[down].y, c.wantY);
    ASSERT_GE(client_->waitFor(ButtonRelease, c.xButton, from), 0);
  }
}

TEST_F(X11InputInjectionTest, DragsCarryTheHeldButton) {
  move(100, 100);
  press(1, true);
  move(300, 250);
  press(1, false);
  const int up = client_->waitFor(ButtonRelease, 1);
  ASSERT_GE(up, 0);
  const int down = client_->waitFor(ButtonPress, 1);
  bool draggedThere = false;
  for (int i = down + 1; i < up; ++i) {
    const SeenEvent& e = client_->events()[i];
    draggedThere = draggedThere || (e.type == MotionNotify && e.x == 300 && e.y == 250 && (e.state & Button1Mask));
  }
  EXPECT_EQ(client_->events()[down].x, 100);
  EXPECT_TRUE(draggedThere);
  EXPECT_EQ(client_->events()[up].x, 300);
  EXPECT_EQ(client_->events()[up].y, 250);
  // A release of a button nobody pressed posts nothing.
  EXPECT_FALSE(press(3, false));
}

TEST_F(X11InputInjectionTest, WheelDetentsBecomeWheelClicks) {
  move(400, 300);
  EXPECT_TRUE(scroll(0, 240));   // two clicks up
  EXPECT_FALSE(scroll(0, -60));  // half a detent waits
  EXPECT_TRUE(scroll(0, -60));   // one click down
  EXPECT_TRUE(scroll(120, 0));   // one click left
  EXPECT_TRUE(scroll(-120, 0));  // one click right
  ASSERT_GE(client_->waitFor(ButtonRelease, 7), 0);
  std::vector<unsigned> presses;
  for (const SeenEvent& e : client_->events()) {
    if (e.type == ButtonPress) presses.push_back(e.button);
  }
  EXPECT_EQ(presses, (std::vector<unsigned>{4, 4, 5, 6, 7}));
}

TEST_F(X11InputInjectionTest, TypedLineArrivesWithShiftedAndNonAsciiLetters) {
  typeAsController("Hello, World! 42?");
  // Characters no key of the layout carries travel as text.
  ASSERT_TRUE(handler_->handleText(kPeer, " é Ж"));
  typeAsController(" ok");
  const std::u32string want = U"Hello, World! 42? é Ж ok";
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return client_->typed().size() >= want.size(); }));
  EXPECT_EQ(client_->typed(), want);
  EXPECT_FALSE(handler_->holdsInput());
}

TEST_F(X11InputInjectionTest, ModifierBitsWithoutModifierKeysStillShift) {
  // A peer that sends only the modifier bits.
  key(65, true, 1);
  key(65, false, 1);
  key(49, true, 1);
  key(49, false, 0);
  key(66, true, 0);
  key(66, false, 0);
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return client_->typed().size() >= 3; }));
  EXPECT_EQ(client_->typed(), U"A!b");
}

TEST_F(X11InputInjectionTest, KeysTypeWhatTheHostsActiveLayoutPutsOnThem) {
  // us and ru, the second one active: the controller's A key types the
  // Russian letter on that key, as the host's own keyboard would; text stays
  // the text it is.
  ASSERT_EQ(std::system(("setxkbmap -display " + host_->name() + " -layout us,ru").c_str()), 0);
  ASSERT_TRUE(XkbLockGroup(host_->display(), XkbUseCoreKbd, 1));
  XSync(host_->display(), False);
  key(65, true);
  key(65, false);
  ASSERT_TRUE(handler_->handleText(kPeer, "a"));
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return client_->typed() == U"a"; }));
  std::vector<unsigned long> pressed;
  for (const SeenEvent& e : client_->events()) {
    if (e.type == KeyPress) pressed.push_back(e.keysym);
  }
  EXPECT_EQ(pressed, (std::vector<unsigned long>{XK_Cyrillic_ef, XK_a}));
}

TEST_F(X11InputInjectionTest, CapsLockTogglesOnPressOnly) {
  ASSERT_FALSE(injector_->capsLockOn());
  key(20, true);
  EXPECT_TRUE(injector_->capsLockOn());
  key(20, false);
  EXPECT_TRUE(injector_->capsLockOn());
  key(65, true);
  key(65, false);
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return client_->typed() == U"A"; }));
  handler_->setCapsLock(false);
  EXPECT_FALSE(injector_->capsLockOn());
}

TEST_F(X11InputInjectionTest, ReleaseAllLetsGoOfEverythingHeld) {
  move(50, 60);
  press(1, true);
  key(160, true, 1);
  key(65, true, 1);
  ASSERT_TRUE(handler_->holdsInput());
  const size_t before = client_->events().size();
  handler_->releaseAllInput("revoke access");
  EXPECT_FALSE(handler_->holdsInput());
  ASSERT_GE(client_->waitFor(ButtonRelease, 1, before), 0);
  int keyReleases = 0;
  EXPECT_TRUE(orvan::test::WaitUntil([&] {
    client_->pump();
    keyReleases = 0;
    for (size_t i = before; i < client_->events().size(); ++i) keyReleases += client_->events()[i].type == KeyRelease;
    return keyReleases == 2;
  }));
  // Nothing held: nothing is posted; the next typed key is plain again.
  handler_->releaseAllInput("leave");
  key(66, true);
  key(66, false);
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return client_->typed() == U"Ab"; }));
}

TEST_F(X11InputInjectionTest, OnlyTheAuthorizedPeerIsPlayed) {
  move(10, 10);
  EXPECT_FALSE(press(1, true, "ctl-intruder"));
  EXPECT_FALSE(press(1, false, "ctl-intruder"));
  EXPECT_FALSE(handler_->handleText("ctl-intruder", "x"));
  handler_->setInputEnabled(false);
  EXPECT_FALSE(press(1, true));
  handler_->setInputEnabled(true);
  // The authorized peer's right click arrives, and nothing came before it.
  press(3, true);
  press(3, false);
  ASSERT_GE(client_->waitFor(ButtonRelease, 3), 0);
  for (const SeenEvent& e : client_->events()) {
    EXPECT_NE(e.type == ButtonPress || e.type == ButtonRelease ? e.button : 3u, 1u);
    EXPECT_NE(e.type, KeyPress);
  }
  handler_->setAuthorizedPeer("");
  EXPECT_FALSE(press(3, true));
}

TEST_F(X11InputInjectionTest, EngineEventsArePlayedOnlyWhenWellFormed) {
  orvan::OrvanRTCInputEventObjc event;
  event.fromUserId = kPeer;
  event.type = orvan::kInputEventMouseButton;
  event.button = 257;  // not 1 with the high bits cut off
  event.pressed = true;
  EXPECT_FALSE(PlayEngineInputEvent(*handler_, event));
  event.type = orvan::kInputEventClipboard;
  event.clipboardText = "not input";
  EXPECT_FALSE(PlayEngineInputEvent(*handler_, event));
  event.type = orvan::kInputEventMouseButton;
  event.button = 3;
  EXPECT_TRUE(PlayEngineInputEvent(*handler_, event));
  event.pressed = false;
  EXPECT_TRUE(PlayEngineInputEvent(*handler_, event));
  ASSERT_GE(client_->waitFor(ButtonRelease, 3), 0);
  for (const SeenEvent& e : client_->events()) EXPECT_FALSE(e.type == ButtonPress && e.button != 3);
}

}  // namespace
}  // namespace kestov
