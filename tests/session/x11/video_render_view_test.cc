// The controller's view on one Xvfb display, driven by real X input (XTest),
// and the whole road to a second display that plays it back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "session/host/x11_input_injector.h"
#include "session/input/remote_input_handler.h"
#include "session/view/video_render_view.h"
#include "support/xvfb_display.h"
#include "x11/host_event_client.h"
#include "x11/picture_renderer.h"
#include "x11/qt_on_xvfb.h"

namespace kestov {
namespace {

using orvan::test::WaitUntil;

const std::string kHostUser = "controlled";

// What the view sent, in order; optionally played on a host as it arrives.
class RecordingSender : public IRemoteInputSender {
 public:
  struct Record {
    int type = 0;
    int a = 0;  // x, button, deltaX, key code
    int b = 0;  // y, pressed, deltaY, pressed
    int c = 0;  // reference width, -, -, modifiers
    int d = 0;  // reference height
    std::string text;
  };
  RemoteInputHandler* host = nullptr;
  std::string from = "ctl-me";  // who the host sees sending

  bool sendMouseMove(const std::string& user, const orvan::MouseMoveEvent& e) override {
    records.push_back({orvan::kInputEventMouseMove, e.x, e.y, e.width, e.height, {}});
    return !host || host->handleInputEvent(from, orvan::kInputEventMouseMove, e, {}, {}, {});
  }
  bool sendMouseButton(const std::string& user, const orvan::MouseButtonEvent& e) override {
    records.push_back({orvan::kInputEventMouseButton, e.button, e.pressed, 0, 0, {}});
    return !host || host->handleInputEvent(from, orvan::kInputEventMouseButton, {}, e, {}, {});
  }
  bool sendMouseScroll(const std::string& user, const orvan::MouseScrollEvent& e) override {
    records.push_back({orvan::kInputEventMouseScroll, e.deltaX, e.deltaY, 0, 0, {}});
    return !host || host->handleInputEvent(from, orvan::kInputEventMouseScroll, {}, {}, e, {});
  }
  bool sendKeyboard(const std::string& user, const orvan::KeyboardEvent& e) override {
    records.push_back({orvan::kInputEventKeyboard, e.keyCode, e.pressed, e.modifiers, 0, {}});
    return !host || host->handleInputEvent(from, orvan::kInputEventKeyboard, {}, {}, {}, e);
  }
  bool sendText(const std::string& user, const std::string& utf8) override {
    records.push_back({0, 0, 0, 0, 0, utf8});
    return !host || host->handleText(from, utf8);
  }

  std::vector<Record> ofType(int type) const {
    std::vector<Record> out;
    for (const Record& r : records) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }
  std::vector<Record> records;
};

class VideoRenderViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::QtOnXvfb::Start();
    // As the application sets it: native windows leave their siblings alone.
    QApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    controller_ = test::QtOnXvfb::display();
  }
  static void TearDownTestSuite() {
    QApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings, false);
    test::QtOnXvfb::Stop();
    controller_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(controller_->ok()) << controller_->error();
    std::string error;
    local_ = X11InputInjector::Open(controller_->name(), &error);
    ASSERT_NE(local_, nullptr) << error;
    handler_ = std::make_unique<RemoteInputHandler>(&sender_);
  }

  // A view of width x height at the display's top-left corner, showing a
  // remote picture of remoteWidth x remoteHeight, focused.
  void showView(int width, int height, int remoteWidth, int remoteHeight) {
    view_ = std::make_unique<VideoRenderView>();
    view_->setGeometry(0, 0, width, height);
    view_->setInputHandler(handler_.get());
    view_->setRemoteUserId(kHostUser);
    view_->setRemoteVideoSize(remoteWidth, remoteHeight);
    EXPECT_NE(view_->setupRenderer(), 0u);
    view_->show();
    view_->activateWindow();
    view_->setFocus();
    ASSERT_TRUE(pumpUntil([&] { return view_->isActiveWindow() && view_->hasFocus(); }));
    origin_ = view_->mapToGlobal(QPoint(0, 0));
  }

  bool pumpUntil(const std::function<bool()>& condition) {
    return WaitUntil([&] {
      QCoreApplication::processEvents();
      return condition();
    });
  }

  void clickAt(int x, int y, int button = 1) {
    local_->moveTo({static_cast<double>(origin_.x() + x), static_cast<double>(origin_.y() + y)});
    local_->button(button, true);
    local_->button(button, false);
  }

  // Waits until `count` records of `type` were sent.
  std::vector<RecordingSender::Record> waitRecords(int type, size_t count) {
    pumpUntil([&] { return sender_.ofType(type).size() >= count; });
    return sender_.ofType(type);
  }

  static orvan::test::XvfbDisplay* controller_;
  std::unique_ptr<X11InputInjector> local_;
  RecordingSender sender_;
  std::unique_ptr<RemoteInputHandler> handler_;
  std::unique_ptr<VideoRenderView> view_;
  QPoint origin_;
};

orvan::test::XvfbDisplay* VideoRenderViewTest::controller_ = nullptr;

TEST_F(VideoRenderViewTest, PointerIsSentRelativeToTheLetterboxedPicture) {
  // 1920x1080 in 400x300: the picture is 400x225 at y 37.5, bars above and below.
  showView(400, 300, 1920, 1080);
  clickAt(200, 150);               // the picture's centre
  clickAt(100, 10);                // in the top bar: no press, no release
  clickAt(399, 262, 3);            // bottom-right corner, right button
  const auto buttons = waitRecords(orvan::kInputEventMouseButton, 4);
  ASSERT_EQ(buttons.size(), 4u);
  EXPECT_EQ(buttons[0].a, 1);
  EXPECT_EQ(buttons[2].a, 3);
  const auto moves = sender_.ofType(orvan::kInputEventMouseMove);
  auto moveNear = [&](int x, int y) {
    for (const auto& m : moves) {
      if (m.a == x && m.b == y && m.c == 1920 && m.d == 1080) return true;
    }
    return false;
  };
  EXPECT_TRUE(moveNear(959, 539));     // trunc(0.5 * 1919), trunc(0.5 * 1079)
  EXPECT_TRUE(moveNear(479, 0));       // the bar clamps to the top edge
  EXPECT_TRUE(moveNear(1914, 1076));   // 399/400 and 224.5/225 of the picture

  // Unknown remote size: the whole view in a 1920x1080 reference.
  view_->setRemoteVideoSize(0, 0);
  sender_.records.clear();
  local_->moveTo({static_cast<double>(origin_.x() + 100), static_cast<double>(origin_.y() + 75)});
  const auto unknown = waitRecords(orvan::kInputEventMouseMove, 1);
  ASSERT_FALSE(unknown.empty());
  EXPECT_EQ(unknown.back().a, 479);  // trunc(0.25 * 1919)
  EXPECT_EQ(unknown.back().b, 269);  // trunc(0.25 * 1079)
  EXPECT_EQ(unknown.back().c, 1920);
}

TEST_F(VideoRenderViewTest, APressWhereThePointerWentSendsNoSecondMove) {
  showView(400, 300, 1920, 1080);
  clickAt(200, 150);
  clickAt(200, 150);
  clickAt(100, 100);
  waitRecords(orvan::kInputEventMouseButton, 6);
  // Each place is sent once, before its first press.
  auto movesTo = [&](int x, int y) {
    int count = 0;
    for (const auto& r : sender_.records) count += r.type == orvan::kInputEventMouseMove && r.a == x && r.b == y;
    return count;
  };
  EXPECT_EQ(movesTo(959, 539), 1);
  EXPECT_EQ(movesTo(479, 299), 1);
  ASSERT_FALSE(sender_.records.empty());
  EXPECT_EQ(sender_.records.front().type, orvan::kInputEventMouseMove);

  // A new picture size sends the same place again: it means another point there.
  view_->setRemoteVideoSize(1280, 720);
  sender_.records.clear();
  clickAt(100, 100);
  const auto moves = waitRecords(orvan::kInputEventMouseMove, 1);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.front().c, 1280);
}

TEST_F(VideoRenderViewTest, WheelClicksAreWholeDetents) {
  showView(400, 300, 800, 600);
  clickAt(50, 50, 4);  // up
  clickAt(50, 50, 5);  // down
  clickAt(50, 50, 6);  // left
  const auto wheel = waitRecords(orvan::kInputEventMouseScroll, 3);
  ASSERT_EQ(wheel.size(), 3u);
  EXPECT_EQ(wheel[0].b, 120);
  EXPECT_EQ(wheel[1].b, -120);
  EXPECT_EQ(wheel[2].a, 120);
}

TEST_F(VideoRenderViewTest, KeysGoAsKeyCodesAndOtherLettersAsText) {
  showView(400, 300, 800, 600);
  local_->key(XK_Shift_L, true);
  local_->key(XK_a, true);
  local_->key(XK_a, false);
  local_->key(XK_1, true);
  local_->key(XK_1, false);
  local_->key(XK_Shift_L, false);
  local_->typeText("é");
  local_->key(XK_Tab, true);
  local_->key(XK_Tab, false);
  const auto keys = waitRecords(orvan::kInputEventKeyboard, 8);
  ASSERT_EQ(keys.size(), 8u);
  const int want[][3] = {{160, 1, -1}, {65, 1, 1}, {65, 0, 1}, {49, 1, 1},
                         {49, 0, 1},   {160, 0, -1}, {9, 1, 0}, {9, 0, 0}};
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].a, want[i][0]) << i;
    EXPECT_EQ(keys[i].b, want[i][1]) << i;
    if (want[i][2] >= 0) EXPECT_EQ(keys[i].c, want[i][2]) << i;
  }
  const auto text = sender_.ofType(0);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].text, "é");
}

// This machine's layout switch key (Alt+Shift with grp:alt_shift_toggle) is
// not sent: the session turns the switch into "ime:next" for the host.
TEST_F(VideoRenderViewTest, TheLayoutSwitchKeyIsNotSent) {
  ASSERT_EQ(std::system(("setxkbmap -display " + controller_->name() + " -layout us,de -option grp:alt_shift_toggle").c_str()), 0);
  showView(400, 300, 800, 600);
  local_->key(XK_Shift_L, true);
  local_->key(XK_Alt_L, true);
  local_->key(XK_Alt_L, false);
  local_->key(XK_Shift_L, false);
  local_->key(XK_Tab, true);
  local_->key(XK_Tab, false);
  const auto keys = waitRecords(orvan::kInputEventKeyboard, 4);
  std::vector<int> codes;
  for (const auto& record : keys) codes.push_back(record.a);
  EXPECT_EQ(codes, (std::vector<int>{160, 160, 9, 9}));
  ASSERT_EQ(std::system(("setxkbmap -display " + controller_->name() + " -layout us -option \"\"").c_str()), 0);
}

// Another layout chosen while the application runs changes what the keys
// carry; a key then goes as what it carries now.
TEST_F(VideoRenderViewTest, KeysFollowAKeyboardMappingChangedWhileRunning) {
  showView(400, 300, 800, 600);
  local_->key(XK_a, true);
  local_->key(XK_a, false);
  ASSERT_EQ(waitRecords(orvan::kInputEventKeyboard, 2).size(), 2u);

  Display* x = controller_->display();
  const KeyCode yKey = XKeysymToKeycode(x, XK_y);
  ASSERT_NE(yKey, 0);
  int perKey = 0;
  KeySym* before = XGetKeyboardMapping(x, yKey, 1, &perKey);
  ASSERT_NE(before, nullptr);
  const std::vector<KeySym> saved(before, before + perKey);
  XFree(before);
  KeySym z[2] = {XK_z, XK_Z};  // the German layout's key
  XChangeKeyboardMapping(x, yKey, 2, z, 1);
  XTestFakeKeyEvent(x, yKey, True, 0);
  XTestFakeKeyEvent(x, yKey, False, 0);
  XSync(x, False);
  const auto keys = waitRecords(orvan::kInputEventKeyboard, 4);
  XChangeKeyboardMapping(x, yKey, perKey, const_cast<KeySym*>(saved.data()), 1);
  XSync(x, False);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[2].a, 90);  // Z, not Y
  EXPECT_EQ(keys[3].a, 90);
}

TEST_F(VideoRenderViewTest, LosingFocusReleasesWhatWasSentDown) {
  showView(400, 300, 800, 600);
  local_->key(XK_Shift_L, true);
  local_->moveTo({static_cast<double>(origin_.x() + 20), static_cast<double>(origin_.y() + 20)});
  local_->button(1, true);
  waitRecords(orvan::kInputEventMouseButton, 1);
  waitRecords(orvan::kInputEventKeyboard, 1);
  view_->clearFocus();
  const auto keys = waitRecords(orvan::kInputEventKeyboard, 2);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].a, 160);
  EXPECT_EQ(keys[1].b, 0);
  const auto buttons = sender_.ofType(orvan::kInputEventMouseButton);
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[1].b, 0);
  // Nothing held any more: the local releases send nothing; the next key
  // shows they would have arrived by now.
  local_->key(XK_Shift_L, false);
  local_->button(1, false);
  view_->setFocus();
  ASSERT_TRUE(pumpUntil([&] { return view_->hasFocus(); }));
  local_->key(XK_b, true);
  const auto after = waitRecords(orvan::kInputEventKeyboard, 3);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2].a, 66);
  EXPECT_EQ(sender_.ofType(orvan::kInputEventMouseButton).size(), 2u);
  local_->key(XK_b, false);
}

// The SDK's renderer draws into the view's renderer window (the inner window
// of RendererHostWindow, in a clip window that takes no input); the view
// still gets the clicks.
TEST_F(VideoRenderViewTest, HostsTheRendererAndStillTakesClicks) {
  showView(320, 240, 160, 90);
  test::PictureRenderer picture(160, 90, [](int, int) { return orvan::test::Rgb{0, 255, 0}; });
  ASSERT_NO_FATAL_FAILURE(picture.start(*view_));
  const Window window = static_cast<Window>(view_->winId());
  // 16:9 in 320x240: the picture is 320x180 at y 30, black bars above and below.
  EXPECT_TRUE(pumpUntil([&] {
    picture.draw();
    const orvan::test::Screenshot shot = controller_->capture(window);
    if (shot.empty()) return false;
    const orvan::test::Rgb centre = shot.at(160, 120);
    const orvan::test::Rgb bar = shot.at(160, 10);
    return centre.g > 200 && centre.r < 50 && bar.g < 30;
  }));
  clickAt(160, 120);
  const auto buttons = waitRecords(orvan::kInputEventMouseButton, 2);
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].a, 1);
  picture.release();
}

// Under a native ancestor (a widget with a window of its own between the
// view and the top level), moves, presses and releases go in order, a move
// after a drag's release goes too, and a click gives the view the keyboard.
TEST_F(VideoRenderViewTest, InNativeAncestorsPointerInputGoesInOrder) {
  QWidget top;
  top.setGeometry(0, 0, 400, 300);
  auto* area = new QWidget(&top);
  area->setAttribute(Qt::WA_NativeWindow);
  area->setGeometry(40, 30, 340, 240);
  auto* view = new VideoRenderView(area);
  view->setGeometry(10, 20, 320, 180);  // 16:9: the picture fills it
  view->setInputHandler(handler_.get());
  view->setRemoteUserId(kHostUser);
  view->setRemoteVideoSize(1920, 1080);
  top.show();
  EXPECT_NE(view->setupRenderer(), 0u);
  top.activateWindow();
  ASSERT_TRUE(pumpUntil([&] { return top.isActiveWindow() && view->isVisible(); }));
  origin_ = view->mapToGlobal(QPoint(0, 0));

  clickAt(160, 90);
  clickAt(32, 18, 3);
  const auto buttons = waitRecords(orvan::kInputEventMouseButton, 4);
  ASSERT_EQ(buttons.size(), 4u);

  // Each press right after the move to its place, each release after its press.
  std::vector<std::vector<int>> sent;
  for (const auto& r : sender_.records) sent.push_back({r.type, r.a, r.b});
  const std::vector<std::vector<int>> expected = {
      {orvan::kInputEventMouseMove, 959, 539}, {orvan::kInputEventMouseButton, 1, 1},
      {orvan::kInputEventMouseButton, 1, 0},   {orvan::kInputEventMouseMove, 191, 107},
      {orvan::kInputEventMouseButton, 3, 1},   {orvan::kInputEventMouseButton, 3, 0}};
  EXPECT_EQ(sent, expected);

  // A drag, and a move after it.
  sender_.records.clear();
  local_->moveTo({static_cast<double>(origin_.x() + 50), static_cast<double>(origin_.y() + 50)});
  local_->button(1, true);
  local_->moveTo({static_cast<double>(origin_.x() + 250), static_cast<double>(origin_.y() + 100)});
  local_->button(1, false);
  local_->moveTo({static_cast<double>(origin_.x() + 100), static_cast<double>(origin_.y() + 100)});
  ASSERT_TRUE(pumpUntil([&] { return sender_.records.size() >= 5; }));
  sent.clear();
  for (const auto& r : sender_.records) sent.push_back({r.type, r.a, r.b});
  const std::vector<std::vector<int>> dragged = {
      {orvan::kInputEventMouseMove, 299, 299},  {orvan::kInputEventMouseButton, 1, 1},
      {orvan::kInputEventMouseMove, 1499, 599}, {orvan::kInputEventMouseButton, 1, 0},
      {orvan::kInputEventMouseMove, 599, 599}};
  EXPECT_EQ(sent, dragged);

  EXPECT_TRUE(view->hasFocus());
  local_->key(XK_b, true);
  local_->key(XK_b, false);
  EXPECT_EQ(waitRecords(orvan::kInputEventKeyboard, 2).size(), 2u);
}

// As in the session window: the view in a scroll area in a picture area,
// none of them with a native window of its own, 1:1 and larger than the
// scroll area. The presses reach Qt on the top level's window (in a native
// child window Qt would wait for the top level's activation on each). The
// picture shows only in the scroll area's viewport, follows scrolling and
// a move of the area that keeps its size (Qt moves no native window then),
// and the drawn cursor, a native window, stays over it and moves with it.
TEST_F(VideoRenderViewTest, InPlainAncestorsThePictureFollowsAndPressesReachTheTopLevel) {
  QWidget top;
  top.setGeometry(0, 0, 480, 360);
  auto* area = new QWidget(&top);
  area->setGeometry(20, 40, 360, 240);
  // A native window beside the area (a toast) and one over the picture in it
  // (a toolbar, yellow), as in the session window.
  auto* toast = new QWidget(&top);
  toast->setAttribute(Qt::WA_NativeWindow);
  toast->setGeometry(400, 0, 40, 20);
  auto* scroll = new QScrollArea(area);
  scroll->setGeometry(area->rect());
  auto* toolbar = new QWidget(area);
  toolbar->setAttribute(Qt::WA_DontCreateNativeAncestors);
  toolbar->setAttribute(Qt::WA_NativeWindow);
  toolbar->setAutoFillBackground(true);
  QPalette yellow = toolbar->palette();
  yellow.setColor(QPalette::Window, Qt::yellow);
  toolbar->setPalette(yellow);
  toolbar->setGeometry(150, 0, 60, 20);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* view = new VideoRenderView();
  view->resize(640, 360);
  scroll->setWidget(view);
  view->setInputHandler(handler_.get());
  view->setRemoteUserId(kHostUser);
  view->setRemoteVideoSize(640, 360);
  top.show();
  top.activateWindow();
  ASSERT_TRUE(pumpUntil([&] { return top.isActiveWindow() && view->isVisible(); }));

  // Red on the picture's left half, green on its right.
  test::PictureRenderer picture(640, 360, [](int x, int) {
    return x < 320 ? orvan::test::Rgb{255, 0, 0} : orvan::test::Rgb{0, 255, 0};
  });
  ASSERT_NO_FATAL_FAILURE(picture.start(*view));
  EXPECT_EQ(view->internalWinId(), 0u);
  EXPECT_EQ(scroll->internalWinId(), 0u);
  EXPECT_EQ(area->internalWinId(), 0u);
  // The host's cursor (a white square, 12x12, hotspot at its corner) at
  // picture point (300, 100).
  CursorImage square;
  square.width = 12;
  square.height = 12;
  square.bgra.assign(12 * 12 * 4, 255);
  view->setRemoteCursorImage(square);
  view->setRemoteCursorHostVisible(true);
  view->setRemoteCursorPosition({300, 100, 640, 360});
  const Window topWindow = static_cast<Window>(top.winId());
  // The picture drawn once more and what the top level shows then.
  auto shown = [&] {
    picture.draw();
    return controller_->capture(topWindow);
  };
  // A point of the view in what the top level shows.
  auto at = [&](const orvan::test::Screenshot& shot, QPoint viewPoint) {
    const QPoint p = view->mapTo(&top, viewPoint);
    return shot.at(p.x(), p.y());
  };
  auto red = [](orvan::test::Rgb c) { return c.r > 200 && c.g < 50 && c.b < 50; };
  auto green = [](orvan::test::Rgb c) { return c.g > 200 && c.r < 50 && c.b < 50; };
  auto white = [](orvan::test::Rgb c) { return c.r > 220 && c.g > 220 && c.b > 220; };
  // Inside the square.
  const QPoint cursorPixel(300 + 6, 100 + 6);
  auto isYellow = [](orvan::test::Rgb c) { return c.r > 200 && c.g > 200 && c.b < 50; };
  EXPECT_TRUE(pumpUntil([&] {
    const orvan::test::Screenshot shot = shown();
    return red(at(shot, {50, 50})) && white(at(shot, cursorPixel)) && isYellow(at(shot, {160, 10}));
  }));
  // The scroll bar is Qt's, not the picture's.
  QScrollBar* bar = scroll->horizontalScrollBar();
  const orvan::test::Screenshot whole = controller_->capture(topWindow);
  ASSERT_FALSE(whole.empty());
  const QPoint barMiddle = bar->mapTo(&top, QPoint(4, bar->height() / 2));
  EXPECT_FALSE(red(whole.at(barMiddle.x(), barMiddle.y())) || green(whole.at(barMiddle.x(), barMiddle.y())));

  // Scrolled right by 250: view x 350 (green) is where view x 100 was, and
  // the cursor where view x 50 was.
  scroll->horizontalScrollBar()->setValue(250);
  EXPECT_TRUE(pumpUntil([&] {
    const orvan::test::Screenshot shot = shown();
    return green(at(shot, {350, 50})) && white(at(shot, cursorPixel));
  }));
  const QPoint stale = view->mapTo(&top, cursorPixel) + QPoint(250, 0);
  EXPECT_FALSE(white(controller_->capture(topWindow).at(stale.x(), stale.y())));

  // The area moves, keeping its size.
  area->move(60, 70);
  EXPECT_TRUE(pumpUntil([&] {
    const orvan::test::Screenshot shot = shown();
    return green(at(shot, {350, 50})) && red(at(shot, {300, 50})) && white(at(shot, cursorPixel));
  }));

  // Presses and releases over the picture arrive on the top level's window.
  int pressesOnTop = 0;
  struct PressCount : QObject {
    int* count;
    explicit PressCount(int* c) : count(c) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::MouseButtonPress) ++*count;
      return false;
    }
  } counter(&pressesOnTop);
  top.windowHandle()->installEventFilter(&counter);
  origin_ = view->mapToGlobal(QPoint(0, 0));
  clickAt(300, 200);
  clickAt(400, 100, 3);
  const auto buttons = waitRecords(orvan::kInputEventMouseButton, 4);
  ASSERT_EQ(buttons.size(), 4u);
  EXPECT_EQ(pressesOnTop, 2);
  std::vector<std::vector<int>> sent;
  for (const auto& r : sender_.records) {
    if (r.type == orvan::kInputEventMouseButton) sent.push_back({r.a, r.b});
  }
  EXPECT_EQ(sent, (std::vector<std::vector<int>>{{1, 1}, {1, 0}, {3, 1}, {3, 0}}));
  EXPECT_TRUE(view->hasFocus());
  top.windowHandle()->removeEventFilter(&counter);
  picture.release();
}

// Controller display -> view -> wire records -> host handler -> host display.
TEST_F(VideoRenderViewTest, InputReachesTheHostDisplayAtTheRightPlace) {
  orvan::test::XvfbDisplay hostDisplay(800, 600);
  ASSERT_TRUE(hostDisplay.ok()) << hostDisplay.error();
  std::string error;
  auto injector = X11InputInjector::Open(hostDisplay.name(), &error);
  ASSERT_NE(injector, nullptr) << error;
  test::HostEventClient client(hostDisplay.display(), 0, 0, 800, 600);
  client.alsoWhileWaiting([] { QCoreApplication::processEvents(); });
  RemoteInputHandler host(injector.get(), [] { return CaptureGeometry{0, 0, 800, 600, 800, 600}; });
  host.setAuthorizedPeer("ctl-me");
  sender_.host = &host;
  view_.reset();
  // 500x300 showing 800x600: the picture is 400x300 with bars of 50 each side.
  showView(500, 300, 800, 600);

  clickAt(60, 30);  // picture (10, 30): normalised (0.025, 0.1)
  const int down = client.waitFor(ButtonPress, 1);
  ASSERT_GE(down, 0);
  EXPECT_EQ(client.events()[down].x, 19);  // trunc(0.025 * 799)
  EXPECT_EQ(client.events()[down].y, 59);  // trunc(0.1 * 599)

  // A drag from the picture's centre to its right edge (and beyond).
  local_->moveTo({static_cast<double>(origin_.x() + 250), static_cast<double>(origin_.y() + 150)});
  local_->button(1, true);
  local_->moveTo({static_cast<double>(origin_.x() + 490), static_cast<double>(origin_.y() + 150)});
  local_->button(1, false);
  const int up = client.waitFor(ButtonRelease, 1, static_cast<size_t>(down) + 2);
  ASSERT_GE(up, 0);
  EXPECT_EQ(client.events()[up].x, 799);
  EXPECT_EQ(client.events()[up].y, 299);

  clickAt(250, 150, 5);
  EXPECT_GE(client.waitFor(ButtonPress, 5), 0);

  for (const char* keysymName : {"H", "i"}) {
    const KeySym keysym = XStringToKeysym(keysymName);
    const bool upper = keysymName[0] >= 'A' && keysymName[0] <= 'Z';
    if (upper) local_->key(XK_Shift_L, true);
    local_->key(upper ? keysym + (XK_a - XK_A) : keysym, true);
    local_->key(upper ? keysym + (XK_a - XK_A) : keysym, false);
    if (upper) local_->key(XK_Shift_L, false);
  }
  local_->typeText("!ü");
  EXPECT_TRUE(WaitUntil([&] {
    QCoreApplication::processEvents();
    return client.typed().size() >= 4;
  }));
  EXPECT_EQ(client.typed(), U"Hi!ü");
  sender_.host = nullptr;
}

}  // namespace
}  // namespace kestov
