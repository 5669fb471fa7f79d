// The remote session end to end: host and controller are separate
// kestovvexi processes on two Xvfb servers, paired by PIN through a real
// orvan-signal; the host's display shows kestov-desktop-pattern, which
// reports the input that reaches it. With a sound server on each side, the
// host's machine sound reaches the controller's speaker, and the host's
// cursor is drawn over the controller's picture.
// gtest before Xlib: Xlib's macros (None) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "orvan/input_events.h"
#include "platform/audio_hal.h"
#include "session/wire/session_harness.h"
#include "session/x11/local_keyboard.h"
#include "signaling/signal_peer.h"
#include "support/monitor_recorder.h"
#include "support/pulse_server.h"
#include "support/sanitizers.h"
#include "support/tone_signals.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "wire/percent_encoding.h"

namespace kestov::test {
namespace {

using orvan::test::Screenshot;

constexpr int kStartMs = 90000;
constexpr int kEventMs = 15000;
constexpr double kPictureDeadlineMs = 5000;
constexpr double kHostToneHz = 900.0;
// Heard: the tone carries at least a quarter of what the speaker plays.
constexpr double kHeardShareDb = -6.0;
constexpr size_t kToneWindowFrames = 48000 / 5;

class SessionEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    std::string error;
    ASSERT_TRUE(session_.startHost(&error)) << error;
    ASSERT_TRUE(session_.startController(&error)) << error;
    ASSERT_TRUE(session_.waitForPairOk(kStartMs, &pairedAt_)) << session_.controllerLog();
  }

  // Ready for input: the picture is shown and the view knows its size.
  PictureRect waitForInputReady() {
    double db = 0;
    auto picture = session_.waitForSamePicture(MonotonicMs() + kStartMs, &db);
    EXPECT_TRUE(picture) << "best " << db << " dB";
    EXPECT_TRUE(orvan::test::WaitUntil(
        [&] { return session_.controllerLog().find("[会话] 画面尺寸") != std::string::npos; },
        std::chrono::milliseconds(kStartMs)))
        << "the controller:\n" << session_.controllerLog() << "\nthe host:\n" << session_.hostLog();
    return picture.value_or(PictureRect{});
  }

  // Ready for keys: a click in the middle of the picture gives the host's
  // pattern window the focus. False when that did not reach the host.
  bool focusHostWindow() {
    const PictureRect picture = waitForInputReady();
    if (picture.width <= 0) return false;
    moveTo(ControllerPoint(picture, 640, 360));
    button(1, true);
    button(1, false);
    return hostEvent("release", 1).has_value();
  }

  // The controller's screen point over host point (x, y).
  static std::pair<int, int> ControllerPoint(const PictureRect& p, double x, double y) {
    return {static_cast<int>(std::lround(p.screenX + p.x + (x + 0.5) * p.width / 1280.0)),
            static_cast<int>(std::lround(p.screenY + p.y + (y + 0.5) * p.height / 720.0))};
  }

  Display* controller() { return session_.controllerDisplay().display(); }

  void moveTo(std::pair<int, int> point) {
    XTestFakeMotionEvent(controller(), 0, point.first, point.second, 0);
    XSync(controller(), False);
  }
  void button(unsigned button, bool down) {
    XTestFakeButtonEvent(controller(), button, down ? True : False, 0);
    XSync(controller(), False);
  }
  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(controller(), XKeysymToKeycode(controller(), keysym), down ? True : False, 0);
    XSync(controller(), False);
  }
  void tap(KeySym keysym, bool shifted) {
    if (shifted) key(XK_Shift_L, true);
    key(keysym, true);
    key(keysym, false);
    if (shifted) key(XK_Shift_L, false);
  }

  // The next host event of `type` (and button, when given).
  std::optional<nlohmann::json> hostEvent(const std::string& type, int buttonNumber = 0) {
    return session_.nextHostEvent(
        [&](const nlohmann::json& e) {
          return e.value("event", "") == type && (buttonNumber == 0 || e.value("button", 0) == buttonNumber);
        },
        kEventMs);
  }

  void ExpectAt(const std::optional<nlohmann::json>& event, int x, int y) {
    ASSERT_TRUE(event.has_value()) << "nothing at " << x << "," << y << "; the host saw:\n"
                                   << session_.hostEventsSeen();
    EXPECT_NEAR(event->value("x", -100), x, 2) << event->dump();
    EXPECT_NEAR(event->value("y", -100), y, 2) << event->dump();
  }

  SessionHarness session_;
  double pairedAt_ = 0;
};

TEST_F(SessionEndToEndTest, PinPairingShowsTheHostsScreenWithinFiveSeconds) {
  double bestDb = 0;
  const auto picture = session_.waitForSamePicture(pairedAt_ + kPictureDeadlineMs, &bestDb);
  EXPECT_TRUE(picture.has_value()) << "best " << bestDb << " dB within 5 s of pair:ok\n" << session_.controllerLog();
}

TEST_F(SessionEndToEndTest, PointerAndWheelArriveAtTheHostsCoordinates) {
  const PictureRect picture = waitForInputReady();
  ASSERT_GT(picture.width, 0);
  // The controller's view is not 16:9: the picture is letterboxed.
  ASSERT_TRUE(picture.x > 4 || picture.y > 4)
      << "no letterbox bars in a " << picture.viewWidth << "x" << picture.viewHeight << " view";

  // A press on a letterbox bar is not sent: the first press the host sees is
  // the click inside the picture. The press lands on the bar itself, beside
  // the window's own floating windows (the toolbar floats over the top bar).
  const bool sideBars = picture.x > 4;
  const int below = static_cast<int>(picture.y + picture.height);
  const std::pair<int, int> onBars[] = {
      {static_cast<int>(picture.x / 2), picture.viewHeight / 2},
      {picture.viewWidth / 2, static_cast<int>(picture.y / 2)},
      {picture.viewWidth / 2, below + (picture.viewHeight - below) / 2},
      {picture.viewWidth / 8, static_cast<int>(picture.y / 2)}};
  std::optional<std::pair<int, int>> bar;
  for (const auto& [x, y] : onBars) {
    const bool onABar = sideBars ? (x < picture.x) : (y < picture.y || y >= below);
    const bool covered = std::any_of(picture.covered.begin(), picture.covered.end(), [&](const ScreenRect& r) {
      return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    });
    if (onABar && !covered && !bar) bar = std::make_pair(x, y);
  }
  ASSERT_TRUE(bar) << "no letterbox bar left uncovered";
  moveTo({picture.screenX + bar->first, picture.screenY + bar->second});
  button(1, true);
  button(1, false);

  // Near three corners of the picture (the host's status window sits in the
  // fourth, top left) and in its middle.
  const struct {
    double x, y;
  } clicks[] = {{320, 180}, {1275, 4}, {4, 715}, {1275, 715}, {640, 360}};
  for (const auto& click : clicks) {
    moveTo(ControllerPoint(picture, click.x, click.y));
    button(1, true);
    button(1, false);
    const auto press = hostEvent("press", 1);
    ExpectAt(press, static_cast<int>(click.x), static_cast<int>(click.y));
    ExpectAt(hostEvent("release", 1), static_cast<int>(click.x), static_cast<int>(click.y));
  }

  // A drag: press, moves, release.
  moveTo(ControllerPoint(picture, 200, 500));
  button(1, true);
  for (int step = 1; step <= 10; ++step) moveTo(ControllerPoint(picture, 200 + 70 * step, 500 - 20 * step));
  button(1, false);
  ExpectAt(hostEvent("press", 1), 200, 500);
  ExpectAt(hostEvent("release", 1), 900, 300);

  // Wheel detents, both directions, where the pointer is.
  moveTo(ControllerPoint(picture, 400, 400));
  for (unsigned wheel : {4u, 5u}) {
    button(wheel, true);
    button(wheel, false);
    ExpectAt(hostEvent("press", static_cast<int>(wheel)), 400, 400);
  }
}

// The mapped windows below `window` of exactly width x height, with their
// places relative to `origin`.
void WindowsOfSize(Display* display, Window window, Window origin, int width, int height,
                   std::vector<std::pair<int, int>>* found) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
      if (attributes.width == width && attributes.height == height) {
        int x = 0, y = 0;
        Window unused = 0;
        XTranslateCoordinates(display, children[i], origin, 0, 0, &x, &y, &unused);
        found->push_back({x, y});
      }
      WindowsOfSize(display, children[i], origin, width, height, found);
    }
  }
  if (children != nullptr) XFree(children);
}

// The server warns both sides that their join tokens run out: each hands it a
// new one (the server takes it: AUTH), and the session goes on.
TEST_F(SessionEndToEndTest, JoinTokensAboutToExpireAreRenewedWithoutTheSessionDropping) {
  ASSERT_GT(waitForInputReady().width, 0);
  const orvan::test::AdminResult sent = session_.signalServer().sendServerMessage(
      SessionHarness::kVhost, session_.hostCode(), "", "TOKEN_WILL_EXPIRE", R"({"seconds":30})");
  ASSERT_TRUE(sent.ok()) << sent.status << " " << sent.body;
  for (const auto& log : {std::function<std::string()>([&] { return session_.controllerLog(); }),
                          std::function<std::string()>([&] { return session_.hostLog(); })}) {
    EXPECT_TRUE(orvan::test::WaitUntil([&] { return log().find("[连接] 续签成功") != std::string::npos; },
                                       std::chrono::milliseconds(kEventMs)))
        << log();
    EXPECT_NE(log().find("[连接] 信令 token 还剩 30 秒,续签(来源: 本机凭据)"), std::string::npos);
  }
  // Both connections sent the server their new token.
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] {
        const auto list = nlohmann::json::parse(session_.signalServer().listConnections().body, nullptr, false);
        int renewed = 0;
        if (list.is_object() && list.contains("connections"))
          for (const auto& c : list["connections"]) renewed += c.value("channel", "") == session_.hostCode() &&
                                                                 c["received"].value("AUTH", 0) >= 1;
        return renewed == 2;
      },
      std::chrono::milliseconds(kEventMs)))
      << session_.signalServer().listConnections().body;
  // Still the same session: input still reaches the host.
  EXPECT_TRUE(focusHostWindow()) << session_.hostEventsSeen();
  EXPECT_EQ(session_.controllerLog().find("[提示] 连接已断开"), std::string::npos);
}

// Monitors added on the host while a controller is paired: the controller
// gets the new display list unasked, once for the burst.
TEST_F(SessionEndToEndTest, MonitorsAddedAtTheHostReachTheControllersDisplayList) {
  ASSERT_GT(waitForInputReady().width, 0);
  constexpr char kPushed[] = "[host] 显示器配置变了,主动推送新列表: scr:list=";
  session_.hostDisplay().setMonitor("LEFT", 0, 0, 640, 720);
  session_.hostDisplay().setMonitor("RIGHT", 640, 0, 640, 720);
  ASSERT_TRUE(orvan::test::WaitUntil([&] { return session_.hostLog().find(kPushed) != std::string::npos; },
                                     std::chrono::milliseconds(kEventMs)))
      << session_.hostLog();
  const std::string host = session_.hostLog();
  const size_t at = host.find(kPushed);
  const std::string list = host.substr(at, host.find('\n', at) - at);
  EXPECT_NE(list.find(",640,720,"), std::string::npos) << list;
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return session_.controllerLog().find("<- controlled : " + list.substr(list.find("scr:list="))) != std::string::npos; },
      std::chrono::milliseconds(kEventMs)))
      << list << "\nthe controller:\n" << session_.controllerLog();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  size_t pushes = 0;
  for (size_t i = session_.hostLog().find(kPushed); i != std::string::npos; i = session_.hostLog().find(kPushed, i + 1)) ++pushes;
  EXPECT_EQ(pushes, 1u) << session_.hostLog();
}

TEST_F(SessionEndToEndTest, TheHostsCursorIsDrawnOverThePictureWhereTheHostsPointerIs) {
  const PictureRect picture = waitForInputReady();
  ASSERT_GT(picture.width, 0);
  // The controller's pointer leaves the picture alone: the host's moves count.
  moveTo({picture.screenX + picture.viewWidth + 5 < 1280 ? picture.screenX + picture.viewWidth + 5 : 0,
          picture.screenY > 5 ? picture.screenY - 5 : 899});
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // A window with the crosshair cursor at the host, and the host's pointer on it.
  orvan::test::XvfbDisplay& host = session_.hostDisplay();
  Display* hostX = host.display();
  const Window window = host.createWindowAt(700, 300, 300, 200, {0, 0, 255}, true);
  XDefineCursor(hostX, window, XCreateFontCursor(hostX, XC_crosshair));
  XWarpPointer(hostX, 0, DefaultRootWindow(hostX), 0, 0, 0, 0, 850, 400);
  XSync(hostX, False);
  XFixesCursorImage* cursor = nullptr;
  ASSERT_TRUE(orvan::test::WaitUntil([&] {
    if (cursor != nullptr) XFree(cursor);
    cursor = XFixesGetCursorImage(hostX);
    return cursor != nullptr && cursor->x == 850 && cursor->y == 400 && cursor->width >= 8;
  }));
  const int width = cursor->width, height = cursor->height, hotX = cursor->xhot, hotY = cursor->yhot;
  // Xlib hands each 32-bit ARGB pixel in a long (sign-extended): only the low 32 bits count.
  std::vector<unsigned long> pixels(cursor->pixels, cursor->pixels + width * height);
  XFree(cursor);

  // On the controller: a window of the cursor's size, its hotspot over the
  // host pointer's place in the picture, showing the cursor's opaque pixels.
  const int expectX = static_cast<int>(picture.x + 850.5 * picture.width / 1280.0) - hotX;
  const int expectY = static_cast<int>(picture.y + 400.5 * picture.height / 720.0) - hotY;
  Display* controllerX = controller();
  Window top = picture.view;
  for (;;) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(controllerX, top, &root, &parent, &children, &count)) break;
    if (children != nullptr) XFree(children);
    if (parent == root) break;
    top = parent;
  }
  // The cursor's window lies over the picture's, not in it: what the top
  // level shows at the picture's place is what is seen.
  int viewX = 0, viewY = 0;
  Window unused = 0;
  XTranslateCoordinates(controllerX, picture.view, top, 0, 0, &viewX, &viewY, &unused);
  std::vector<std::pair<int, int>> places;
  const bool drawn = orvan::test::WaitUntil(
      [&] {
        places.clear();
        WindowsOfSize(controllerX, top, picture.view, width, height, &places);
        if (std::none_of(places.begin(), places.end(), [&](const std::pair<int, int>& at) {
              return std::abs(at.first - expectX) <= 1 && std::abs(at.second - expectY) <= 1;
            })) {
          return false;
        }
        const Screenshot shot = session_.controllerDisplay().capture(top);
        if (shot.empty()) return false;
        int opaque = 0;
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            const unsigned long p = pixels[static_cast<size_t>(y) * width + x];
            if (((p >> 24) & 0xff) != 0xff) continue;
            const orvan::test::Rgb at = shot.at(viewX + expectX + x, viewY + expectY + y);
            if (std::abs(at.r - static_cast<int>((p >> 16) & 0xff)) > 24 ||
                std::abs(at.g - static_cast<int>((p >> 8) & 0xff)) > 24 ||
                std::abs(at.b - static_cast<int>(p & 0xff)) > 24) {
              return false;
            }
            ++opaque;
          }
        }
        return opaque > 0;
      },
      std::chrono::milliseconds(kEventMs));
  EXPECT_TRUE(drawn) << "expected at " << expectX << "," << expectY << " (" << places.size()
                     << " windows of the cursor's size"
                     << (places.empty() ? std::string() : ", one at " + std::to_string(places[0].first) + "," +
                                                               std::to_string(places[0].second))
                     << ")\n" << [&] {
                          // What the view shows there: '#' an opaque cursor pixel, '.' another.
                          const Screenshot shot = session_.controllerDisplay().capture(top);
                          std::string map;
                          for (int y = 0; y < height && !shot.empty(); ++y) {
                            for (int x = 0; x < width; ++x) {
                              const orvan::test::Rgb at = shot.at(viewX + expectX + x, viewY + expectY + y);
                              const bool opaque = ((pixels[static_cast<size_t>(y) * width + x] >> 24) & 0xff) == 0xff;
                              map += (opaque ? "#" : ".") + std::to_string(at.r) + "/" + std::to_string(at.g) + "/" +
                                     std::to_string(at.b) + " ";
                            }
                            map += "\n";
                          }
                          return map;
                        }()
                     << "the controller:\n"
                     << session_.controllerLog() << "\nthe host:\n" << session_.hostLog();
  host.destroyWindow(window);
}

TEST_F(SessionEndToEndTest, TypedLineWithShiftedAndNonAsciiCharactersArrivesAtTheHost) {
  ASSERT_TRUE(focusHostWindow()) << session_.hostEventsSeen();

  // A spare key code on the controller carries é (no key of the US layout does).
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(controller(), &minCode, &maxCode);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(controller(), static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  int spare = 0;
  for (int code = maxCode; code >= minCode && spare == 0; --code) {
    bool empty = true;
    for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
    if (empty) spare = code;
  }
  XFree(map);
  ASSERT_NE(spare, 0);
  KeySym eacute = XK_eacute;
  // No wait after the change: the server tells its clients of it before it
  // sends them the key events that follow, and the controller's toolkit
  // follows mapping changes from its start.
  XChangeKeyboardMapping(controller(), spare, 1, &eacute, 1);
  XSync(controller(), False);

  const struct {
    KeySym keysym;
    bool shifted;
  } line[] = {{XK_h, true}, {XK_i, false}, {XK_1, true}, {XK_space, false}, {XK_question, true}};
  for (const auto& k : line) tap(k.keysym, k.shifted);
  XTestFakeKeyEvent(controller(), static_cast<unsigned>(spare), True, 0);
  XTestFakeKeyEvent(controller(), static_cast<unsigned>(spare), False, 0);
  XSync(controller(), False);

  const std::string expected = "Hi! ?é";
  std::string typed;
  while (typed.size() < expected.size()) {
    auto event = session_.nextHostEvent(
        [](const nlohmann::json& e) { return e.value("event", "") == "key" && e.value("down", false) &&
                                             !e.value("text", "").empty(); },
        kEventMs);
    if (!event) break;
    typed += event->value("text", "");
  }
  EXPECT_EQ(typed, expected) << "the host saw:\n" << session_.hostEventsSeen();
}

// A program on `display` copies `text` with xclip.
void CopyOn(const std::string& display, const std::string& text) {
  std::string out;
  ASSERT_EQ(orvan::test::RunCommand("printf %s " + orvan::test::ShellQuote(text) + " | DISPLAY=" + display +
                                        " xclip -selection clipboard -t UTF8_STRING -i >/dev/null 2>&1",
                                    out),
            0);
}

// What a program on `display` pastes; empty when nothing.
std::string PasteOn(const std::string& display) {
  std::string out;
  if (orvan::test::RunCommand("DISPLAY=" + display + " timeout 10 xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null",
                              out) != 0) {
    return {};
  }
  return out;
}

TEST_F(SessionEndToEndTest, ClipboardTextCopiedOnEitherSideIsPastedOnTheOther) {
  // The controller's window is the active one (a copy belongs to the
  // session of the active window).
  ASSERT_TRUE(focusHostWindow()) << session_.hostEventsSeen();
  const std::string host = session_.hostDisplay().name();
  const std::string controllerDisplay = session_.controllerDisplay().name();

  const std::string fromHost = "vom Host: Grüße, 你好 🙂";
  CopyOn(host, fromHost);
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return PasteOn(controllerDisplay) == fromHost; },
                                     std::chrono::milliseconds(kEventMs)))
      << "the controller:\n" << session_.controllerLog() << "\nthe host:\n" << session_.hostLog();

  const std::string fromController = "от контроллера ✓";
  CopyOn(controllerDisplay, fromController);
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return PasteOn(host) == fromController; },
                                     std::chrono::milliseconds(kEventMs)))
      << "the controller:\n" << session_.controllerLog() << "\nthe host:\n" << session_.hostLog();

  // Only lengths reach the logs.
  for (const std::string& log : {session_.controllerLog(), session_.hostLog()}) {
    EXPECT_EQ(log.find("Grüße"), std::string::npos);
    EXPECT_EQ(log.find("контроллера"), std::string::npos);
  }
}

TEST_F(SessionEndToEndTest, ImageCopiedOnTheControllerTravelsOnlyWhenPastedAtTheHost) {
  ASSERT_TRUE(focusHostWindow()) << session_.hostEventsSeen();
  const std::string host = session_.hostDisplay().name();
  const std::string controllerDisplay = session_.controllerDisplay().name();
  // Not a picture anyone could look at, but what a PNG starts with and
  // large enough to travel in many pieces.
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; png.size() < 300 * 1024; ++i) png.push_back(static_cast<char>((i * 7919) >> 3));
  orvan::test::TempDir dir;
  const std::string file = dir.write("copied.png", png);
  std::string out;
  ASSERT_EQ(orvan::test::RunCommand("DISPLAY=" + controllerDisplay + " xclip -selection clipboard -t image/png -i " +
                                        orvan::test::ShellQuote(file) + " >/dev/null 2>&1",
                                    out),
            0);
  // The host's clipboard offers it; nothing has travelled yet.
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] {
        std::string targets;
        orvan::test::RunCommand("DISPLAY=" + host + " timeout 10 xclip -selection clipboard -o -t TARGETS 2>/dev/null", targets);
        return targets.find("image/png") != std::string::npos;
      },
      std::chrono::milliseconds(kEventMs)))
      << "the controller:\n" << session_.controllerLog() << "\nthe host:\n" << session_.hostLog();
  EXPECT_EQ(session_.controllerLog().find("对端粘贴,发送"), std::string::npos);

  std::string pasted;
  EXPECT_EQ(orvan::test::RunCommand("DISPLAY=" + host + " timeout 20 xclip -selection clipboard -o -t image/png", pasted), 0);
  EXPECT_TRUE(pasted == png) << pasted.size() << " bytes pasted\nthe controller:\n" << session_.controllerLog()
                             << "\nthe host:\n" << session_.hostLog();
}

// The local paths a program on `display` pastes as copied files (text/uri-list).
std::vector<std::string> PastedFiles(const std::string& display) {
  std::string uris;
  std::vector<std::string> paths;
  if (orvan::test::RunCommand("DISPLAY=" + display + " timeout 20 xclip -selection clipboard -o -t text/uri-list 2>/dev/null",
                              uris) != 0) {
    return paths;
  }
  for (size_t start = 0; start < uris.size();) {
    size_t end = uris.find('\n', start);
    if (end == std::string::npos) end = uris.size();
    std::string uri = uris.substr(start, end - start);
    if (!uri.empty() && uri.back() == '\r') uri.pop_back();
    if (uri.rfind("file:///", 0) == 0) paths.push_back(orvan::wire::PercentDecode(uri.substr(7), false));
    start = end + 1;
  }
  return paths;
}

// Two files and then a PNG image copied on one side, each pasted by an
// ordinary X11 client on the other, both ways: the files arrive whole under
// their own names, the image byte for byte.
TEST_F(SessionEndToEndTest, FilesAndImagesCopiedOnEitherSideArePastedOnTheOther) {
  ASSERT_TRUE(focusHostWindow()) << session_.hostEventsSeen();
  struct Way {
    std::string from;
    std::string to;
  };
  const Way ways[] = {{session_.hostDisplay().name(), session_.controllerDisplay().name()},
                      {session_.controllerDisplay().name(), session_.hostDisplay().name()}};
  int round = 0;
  for (const Way& way : ways) {
    ++round;
    orvan::test::TempDir dir;
    std::string one(700 * 1024, '\0');
    for (size_t i = 0; i < one.size(); ++i) one[i] = static_cast<char>((i * 2654435761u + round) >> 13);
    const std::string two = "zwei, 两个 " + std::to_string(round) + "\n";
    const std::string oneName = "eins-" + std::to_string(round) + ".bin";
    const std::string twoName = "zwei mit leer " + std::to_string(round) + ".txt";
    dir.write(oneName, one);
    dir.write(twoName, two);
    const std::string list = "file://" + dir.file(oneName) + "\r\nfile://" + dir.path() + "/zwei%20mit%20leer%20" +
                             std::to_string(round) + ".txt\r\n";
    const std::string listFile = dir.write("list", list);
    std::string out;
    ASSERT_EQ(orvan::test::RunCommand("DISPLAY=" + way.from + " xclip -selection clipboard -t text/uri-list -i " +
                                          orvan::test::ShellQuote(listFile) + " >/dev/null 2>&1",
                                      out),
              0);
    std::vector<std::string> pasted;
    EXPECT_TRUE(orvan::test::WaitUntil(
        [&] {
          pasted = PastedFiles(way.to);
          return pasted.size() == 2 && pasted[0] != dir.file(oneName);
        },
        std::chrono::milliseconds(kEventMs)))
        << "round " << round << "\nthe controller:\n" << session_.controllerLog() << "\nthe host:\n" << session_.hostLog();
    if (pasted.size() == 2) {
      EXPECT_EQ(pasted[0].substr(pasted[0].rfind('/') + 1), oneName);
      EXPECT_EQ(pasted[1].substr(pasted[1].rfind('/') + 1), twoName);
      EXPECT_TRUE(orvan::test::ReadFile(pasted[0]) == one) << pasted[0];
      EXPECT_EQ(orvan::test::ReadFile(pasted[1]), two);
    }

    std::string png = "\x89PNG\r\n\x1a\n";
    for (int i = 0; png.size() < 200 * 1024; ++i) png.push_back(static_cast<char>((i * 7919 + round) >> 3));
    const std::string image = dir.write("copied.png", png);
    ASSERT_EQ(orvan::test::RunCommand("DISPLAY=" + way.from + " xclip -selection clipboard -t image/png -i " +
                                          orvan::test::ShellQuote(image) + " >/dev/null 2>&1",
                                      out),
              0);
    std::string pastedImage;
    EXPECT_TRUE(orvan::test::WaitUntil(
        [&] {
          return orvan::test::RunCommand("DISPLAY=" + way.to + " timeout 20 xclip -selection clipboard -o -t image/png 2>/dev/null",
                                         pastedImage) == 0 &&
                 pastedImage == png;
        },
        std::chrono::milliseconds(kEventMs)))
        << "round " << round << ": " << pastedImage.size() << " bytes pasted";
  }
}

TEST_F(SessionEndToEndTest, AKeyPressedAtTheHostReleasesWhatTheControllerHolds) {
  ASSERT_TRUE(focusHostWindow()) << session_.hostEventsSeen();

  auto shift = [](bool down) {
    return [down](const nlohmann::json& e) {
      return e.value("event", "") == "key" && e.value("down", !down) == down &&
             e.value("keysym", 0ul) == static_cast<unsigned long>(XK_Shift_L);
    };
  };
  key(XK_Shift_L, true);  // the controller holds Shift
  ASSERT_TRUE(session_.nextHostEvent(shift(true), kEventMs).has_value()) << session_.hostEventsSeen();
  // A person at the host types: the controller's Shift is let go of there.
  ASSERT_TRUE(PressOnLocalKeyboard(session_.hostDisplay().display(), XK_z));
  EXPECT_TRUE(session_.nextHostEvent(shift(false), kEventMs).has_value())
      << "the host saw:\n" << session_.hostEventsSeen() << session_.hostLog();
  key(XK_Shift_L, false);
}

TEST_F(SessionEndToEndTest, PrivacyShieldBlacksTheHostDisplayWhileTheControllerStillSeesIt) {
  const PictureRect picture = waitForInputReady();
  ASSERT_GT(picture.width, 0);
  const Screenshot before = session_.hostScreen();
  // The capture that leaves the shields out leaves the host's status window
  // out too (the same process): the picture is compared around it.
  const std::vector<ScreenRect> statusWindow = session_.hostAppWindows();

  auto hostMostlyBlack = [&] {
    const Screenshot host = session_.hostScreen();
    long dark = 0;
    for (int y = 0; y < host.height(); y += 4) {
      for (int x = 0; x < host.width(); x += 4) {
        const auto c = host.at(x, y);
        dark += c.r + c.g + c.b < 24;
      }
    }
    return dark * 16 > 0.98 * host.width() * host.height();
  };

  // At once: the controller shows the picture, which is when a person may
  // ask for privacy.
  ASSERT_TRUE(session_.sendCommand("privacy on"));
  ASSERT_TRUE(orvan::test::WaitUntil(hostMostlyBlack, std::chrono::milliseconds(kStartMs)))
      << session_.hostLog() << "\nthe controller:\n" << session_.controllerLog();
  // The host tells the controller that the shields are up.
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return session_.controllerLog().find("[隐私屏] 被控端: 开") != std::string::npos; },
      std::chrono::milliseconds(kEventMs)))
      << session_.controllerLog();
  // The controller keeps seeing the pattern.
  double db = 0;
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] {
        const auto now = session_.findPicture();
        if (!now) return false;
        std::vector<ScreenRect> skip = statusWindow;
        for (const ScreenRect& r : CoveredHostAreas(*now, before.width(), before.height())) skip.push_back(r);
        db = PictureSnr(session_.controllerView(*now), before, skip);
        return db > kSamePictureDb;
      },
      std::chrono::milliseconds(kStartMs)))
      << db << " dB; the controller showed "
      << SaveScreenshot(session_.controllerView(session_.findPicture().value_or(picture)), "privacy-controller")
      << ", the host before " << SaveScreenshot(before, "privacy-host-before");

  ASSERT_TRUE(session_.sendCommand("privacy off"));
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return PictureSnr(session_.hostScreen(), before) > kSamePictureDb; },
                                     std::chrono::milliseconds(kStartMs)));
}

// A member holding a join token for the host's channel (every client signs its
// own tokens with the run's key) tries to take a paired session over: it joins
// as the host's user id, which closes the real host's connection (4409) and
// names the paired controller in JOIN_OK; it joins as that controller, which
// closes the real controller's connection; it leaves as the host, so the real
// host rejoins; then it types and clicks as if it were the paired controller.
// The host must treat its own lost connection and the controller's new one as
// the end of the grant: nothing is injected, and the member is asked to pair.
// The real controller is held still meanwhile: left running, it takes its
// seat back within seconds and closes the member's connection, which would
// end the attack before the host could show how it answers it.
TEST_F(SessionEndToEndTest, MemberWithATokenCannotTakeThePairedSessionOver) {
  const PictureRect picture = waitForInputReady();
  ASSERT_GT(picture.width, 0);
  const pid_t controller = session_.controllerPid();
  ASSERT_EQ(::kill(controller, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{controller};
  using orvan::test::signal_peer::Peer;
  using nlohmann::json;
  auto& server = session_.signalServer();
  const std::string channel = session_.hostCode();

  // 1. As the host: the real host is replaced; JOIN_OK names the controller.
  Peer asHost(server, channel, "controlled", SessionHarness::kVhost);
  ASSERT_TRUE(asHost.open());
  const json hostJoin = asHost.join(orvan::test::signal_peer::kOneToOne);
  ASSERT_EQ(hostJoin["payload"].value("joinStatus", ""), "REPLACED") << hostJoin.dump();
  std::string controllerUser;
  for (const json& member : hostJoin["payload"]["participants"]) controllerUser = member.value("userId", "");
  ASSERT_EQ(controllerUser.rfind("ctl", 0), 0u) << hostJoin.dump();

  // 2. As the paired controller: the real controller is replaced.
  Peer asController(server, channel, controllerUser, SessionHarness::kVhost);
  ASSERT_TRUE(asController.open());
  ASSERT_EQ(asController.join(orvan::test::signal_peer::kOneToOne)["payload"].value("joinStatus", ""), "REPLACED");

  // 3. Leaving as the host lets the real host rejoin (it may have taken its
  // seat back already).
  asHost.send("LEAVE", {{"reason", "CLIENT_LEAVE"}});
  asHost.next("MESSAGE_ACK", 2000);
  asHost.ws().close();
  auto joins = [&] {
    const std::string log = session_.hostLog();
    size_t n = 0;
    for (size_t at = log.find("入会成功: channel="); at != std::string::npos; at = log.find("入会成功: channel=", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(orvan::test::WaitUntil([&] { return joins() >= 2; }, std::chrono::milliseconds(kStartMs)))
      << "the real host did not come back:\n" << session_.hostLog();

  // 4. Typed text and a click in the middle of the host's screen, as the
  // controller's engine sends them through signaling.
  auto message = [&](const std::string& text, const std::string& sub) {
    json payload = {{"message", text}};
    if (!sub.empty()) payload["ch"] = sub;
    asController.send("MESSAGE", payload, "controlled");
  };
  message("kbd:text=pwned", "");
  message(orvan::serializeMouseMove({640, 360, 1280, 720}), "input");
  message(orvan::serializeMouseButton({1, 1}), "input");
  message(orvan::serializeMouseButton({1, 0}), "input");

  // The host answers in order: once it answered this hello, it has seen
  // everything sent before it.
  const std::string hello = std::string("pair:hello=") + std::string(32, 'a') + ",pin,pwd";
  message(hello, "");
  std::vector<std::string> answers;
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] {
        const json m = asController.next("MESSAGE", 1000);
        if (!m.is_null() && m.value("from", "") == "controlled") answers.push_back(m["payload"].value("message", ""));
        return std::find(answers.begin(), answers.end(), "pair:required") != answers.end();
      },
      std::chrono::milliseconds(kEventMs)))
      << session_.hostLog();
  EXPECT_NE(std::find(answers.begin(), answers.end(), "pair:restart"), answers.end())
      << "the host did not ask the new member to pair";

  const auto injected = session_.nextHostEvent(
      [](const json& e) {
        const std::string kind = e.value("event", "");
        return (kind == "key" && !e.value("text", "").empty()) || kind == "press";
      },
      3000);
  EXPECT_FALSE(injected.has_value()) << "the host injected " << injected->dump() << "\n" << session_.hostEventsSeen();
}

// The signaling server goes away for about two seconds and comes back: both
// sides reconnect, the grant ends with the connections it was made on, and
// the paired controller proves its session key: no PIN is asked for or used
// up, and the session goes on.
TEST_F(SessionEndToEndTest, ShortSignalingOutageResumesTheSessionWithoutThePin) {
  const PictureRect picture = waitForInputReady();
  ASSERT_GT(picture.width, 0);
  auto count = [](const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  const size_t pinRequests = count(session_.controllerLog(), "<- controlled : pair:required");
  const size_t grants = count(session_.controllerLog(), "<- controlled : pair:ok");
  auto& server = session_.signalServer();
  server.stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the outage
  ASSERT_TRUE(server.restart()) << server.startError();
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] { return count(session_.controllerLog(), "<- controlled : pair:ok") > grants; },
      std::chrono::milliseconds(kStartMs)))
      << session_.controllerLog() << session_.hostLog();
  EXPECT_EQ(count(session_.controllerLog(), "<- controlled : pair:required"), pinRequests);
  EXPECT_EQ(count(session_.hostLog(), "验证码已使用"), 1u) << "the host's PIN was used again";
  // The host writes it as it answers; on a busy machine after the controller
  // has read the answer.
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return session_.hostLog().find("会话密钥对上了") != std::string::npos; },
                                     std::chrono::seconds(10)));

  // The session goes on: a click reaches the host.
  moveTo(ControllerPoint(picture, 640, 360));
  button(1, true);
  button(1, false);
  ExpectAt(hostEvent("press", 1), 640, 360);
}

// The GUI starts at its home view; the host's code typed into its input and
// Return open a control window that pairs and shows the host's screen.
TEST(SessionFromHome, ACodeTypedIntoTheHomeViewOpensASessionThatPairs) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  SessionHarnessOptions options;
  options.controllerAtHome = true;
  SessionHarness session(options);
  std::string error;
  ASSERT_TRUE(session.startHost(&error)) << error;
  ASSERT_TRUE(session.startController(&error)) << error;
  // Up when the home window asked about the local host (every second).
  ASSERT_TRUE(orvan::test::WaitUntil([&] { return session.controllerLog().find("[权限]") != std::string::npos; },
                                     std::chrono::milliseconds(kStartMs)))
      << session.controllerLog();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  session.typeOnController(session.hostCode());
  ASSERT_TRUE(session.waitForPairOk(kStartMs)) << session.controllerLog();
  double db = 0;
  EXPECT_TRUE(session.waitForSamePicture(MonotonicMs() + kStartMs, &db)) << "best " << db << " dB";
}

// A host started without any display makes its own virtual one (Xvfb,
// 1920x1080) and shares it.
TEST(SessionWithoutHostDisplay, HostMakesItsOwnDisplayAndTheControllerSeesIt) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  SessionHarnessOptions options;
  options.hostWithoutDisplay = true;
  SessionHarness session(options);
  std::string error;
  ASSERT_TRUE(session.startHost(&error)) << error;
  ASSERT_TRUE(session.startController(&error)) << error;
  ASSERT_TRUE(session.waitForPairOk(kStartMs)) << session.controllerLog();
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return session.controllerLog().find("[会话] 画面尺寸 1920x1080") != std::string::npos; },
      std::chrono::milliseconds(kStartMs)))
      << session.hostLog();
}

// The host shares its machine's sound with the screen: a tone the host's
// machine plays comes out of the controller's speaker. Each side has a sound
// server of its own: a speaker (the default output) and a silent microphone.
TEST(SessionSound, TheHostsSystemSoundIsHeardAtTheController) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  const std::vector<std::string> script = {
      "load-module module-null-sink sink_name=spk rate=48000 channels=2",
      "load-module module-null-source source_name=mic rate=48000 channels=2",
      "set-default-sink spk",
      "set-default-source mic",
  };
  orvan::test::PulseServer hostSound(script);
  orvan::test::PulseServer controllerSound(script);
  ASSERT_TRUE(hostSound.ok() && controllerSound.ok()) << hostSound.error() << controllerSound.error();
  SessionHarnessOptions options;
  options.hostEnv = {"PULSE_SERVER=" + hostSound.address()};
  options.controllerEnv = {"PULSE_SERVER=" + controllerSound.address()};
  SessionHarness session(options);
  std::string error;
  ASSERT_TRUE(session.startHost(&error)) << error;
  EXPECT_NE(session.hostLog().find("[audio] 被控端音源 -> 系统声音 (OK)"), std::string::npos)
      << session.hostLog();
  ASSERT_TRUE(session.startController(&error)) << error;
  ASSERT_TRUE(session.waitForPairOk(kStartMs)) << session.controllerLog();

  orvan::test::TempDir dir;
  orvan::test::ChildProcess player;
  ASSERT_TRUE(orvan::test::PlayIntoSink(hostSound, player, "spk",
                                        dir.write("tone.wav", orvan::test::SineWav(kHostToneHz, 0.4, 120.0)),
                                        dir.file("paplay.log"), &error))
      << error;
  auto hal = orvan::internal::CreatePulseAudioHal(controllerSound.address());
  orvan::test::MonitorRecorder speaker(*hal, "spk.monitor");
  ASSERT_TRUE(speaker.ok());
  double shareDb = -200;
  const bool heard = orvan::test::WaitUntil(
      [&] {
        speaker.collect(kToneWindowFrames);
        if (!orvan::test::WaitUntil([&] { return speaker.full(); }, std::chrono::seconds(2))) return false;
        shareDb = orvan::test::ToneShareDb(orvan::test::Channel(speaker.window(), 2), kHostToneHz);
        return shareDb > kHeardShareDb;
      },
      std::chrono::milliseconds(kStartMs));
  EXPECT_TRUE(heard) << "the host's tone at the controller's speaker: " << shareDb << " dB\n"
                     << session.hostLog();
}


TEST_F(SessionEndToEndTest, TheHostsLayoutsReachTheControllerAndAPickSwitchesTheHost) {
  Display* host = session_.hostDisplay().display();
  ASSERT_EQ(std::system(("setxkbmap -display " + session_.hostDisplay().name() + " -layout us,de").c_str()), 0);
  // The host pushes its new list by itself.
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] { return session_.controllerLog().find("[输入法] 对方输入法 2 个,当前: English (US)") != std::string::npos; },
      std::chrono::milliseconds(kEventMs)))
      << session_.controllerLog() << session_.hostLog();
  ASSERT_TRUE(session_.sendCommand("ime select 1"));
  auto group = [host] {
    XkbStateRec state{};
    XkbGetState(host, XkbUseCoreKbd, &state);
    return state.group;
  };
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return group() == 1; }, std::chrono::milliseconds(kEventMs)))
      << session_.hostLog();
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return session_.controllerLog().find("对方输入法 2 个,当前: German") != std::string::npos; },
      std::chrono::milliseconds(kEventMs)))
      << session_.controllerLog();
}

TEST_F(SessionEndToEndTest, TheHostsForegroundOnTheOtherDisplayIsReportedToTheController) {
  // Two displays at the host, a window on each; the test plays the window
  // manager and activates them one after the other.
  orvan::test::XvfbDisplay& host = session_.hostDisplay();
  host.setMonitor("LEFT", 0, 0, 640, 720);
  host.setMonitor("RIGHT", 640, 0, 640, 720);
  Display* x = host.display();
  const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  const Atom name = XInternAtom(x, "_NET_WM_NAME", False);
  const Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
  struct Placed {
    const char* monitor;
    const char* title;
    int x;
  } placed[] = {{"LEFT", "左边的窗口", 100}, {"RIGHT", "右边的窗口", 800}};
  std::vector<Window> windows;
  for (const Placed& p : placed) {
    const Window w = host.createWindowAt(p.x, 100, 300, 200, {30, 60, 90});
    XChangeProperty(x, w, name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(p.title),
                    static_cast<int>(std::strlen(p.title)));
    windows.push_back(w);
  }
  // Whichever display the host captures, the window on the other one is
  // reported once it comes to the front.
  std::string expected[2];
  for (int i = 0; i < 2; ++i) {
    expected[i] = "scr:focus=" + std::to_string(XInternAtom(x, placed[i].monitor, False)) + "," + placed[i].title;
  }
  auto reported = [&] {
    const std::string log = session_.controllerLog();
    return log.find(expected[0]) != std::string::npos || log.find(expected[1]) != std::string::npos;
  };
  const bool seen = orvan::test::WaitUntil(
      [&] {
        for (Window w : windows) {
          const unsigned long id = w;
          XChangeProperty(x, DefaultRootWindow(x), active, XA_WINDOW, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&id), 1);
          XSync(x, False);
          if (orvan::test::WaitUntil(reported, std::chrono::milliseconds(1500))) return true;
        }
        return false;
      },
      std::chrono::milliseconds(kEventMs));
  EXPECT_TRUE(seen) << session_.controllerLog() << session_.hostLog();
}

}  // namespace
}  // namespace kestov::test
