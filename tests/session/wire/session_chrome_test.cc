// The control window's toolbar end to end: host and controller are separate
// kestovvexi processes on two Xvfb servers (see session_harness.h). The test
// clicks the toolbar and its menus with XTest where the window says they are
// ("chrome dump", a test hook), as a person would, and checks the outcome at
// the host, in the logs and on the controller's screen (the toolbar's own
// windows left out of picture comparisons).
// gtest before Xlib: Xlib's macros (None) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <fstream>
#include <functional>
#include <thread>

#include "session/wire/session_harness.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace kestov::test {
namespace {

using orvan::test::Rgb;
using orvan::test::Screenshot;

constexpr int kStartMs = 90000;
constexpr int kEventMs = 20000;
constexpr int kMenuShowMs = 5000;
constexpr char kDumpLine[] = "[工具栏] 测试 ";
constexpr char kStatusLine[] = "[状态] ";

// `shot`'s area (x, y, width, height), clipped to it.
Screenshot Crop(const Screenshot& shot, int x, int y, int width, int height) {
  width = std::min(width, shot.width() - x);
  height = std::min(height, shot.height() - y);
  if (x < 0 || y < 0 || width <= 0 || height <= 0) return Screenshot(0, 0, {});
  std::vector<Rgb> pixels;
  pixels.reserve(static_cast<size_t>(width) * height);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) pixels.push_back(shot.at(x + column, y + row));
  }
  return Screenshot(width, height, std::move(pixels));
}

class ControlWindowToolbar : public ::testing::Test {
 public:  // the table's rows use it too
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    std::string error;
    ASSERT_TRUE(session_.startHost(&error)) << error;
    ASSERT_TRUE(session_.startController(&error)) << error;
    ASSERT_TRUE(session_.waitForPairOk(kStartMs)) << session_.controllerLog();
    double db = 0;
    ASSERT_TRUE(session_.waitForSamePicture(MonotonicMs() + kStartMs, &db))
        << "best " << db << " dB\n" << session_.controllerLog();
    ASSERT_TRUE(session_.waitForToolbarName(kEventMs, &error)) << error;
  }

  Display* controller() { return session_.controllerDisplay().display(); }

  // What the window says of its toolbar, menus and picture now.
  nlohmann::json dump() { return session_.hookDump("chrome dump", kDumpLine, kEventMs); }

  void click(const nlohmann::json& rect) { session_.clickOnController(rect); }

  // A click on the toolbar's button `title`.
  bool press(const std::string& title) {
    const nlohmann::json state = dump();
    if (!state.is_object() || !state.contains("buttons") || !state["buttons"].contains(title)) return false;
    click(state["buttons"][title]);
    return true;
  }

  // A click on the enabled item of an open menu whose text starts with
  // `text` (a submenu opens), once the menu shows. A short wait: a click on
  // the button that a loaded window missed is repeated by the caller.
  bool pick(const std::string& text) {
    return orvan::test::WaitUntil(
        [&] {
          const nlohmann::json state = dump();
          if (!state.is_object() || !state.contains("menus")) return false;
          for (const auto& menu : state["menus"]) {
            for (const auto& item : menu) {
              if (item["enabled"].get<bool>() && item["text"].get<std::string>().rfind(text, 0) == 0) {
                click(item["rect"]);
                return true;
              }
            }
          }
          return false;
        },
        std::chrono::milliseconds(kMenuShowMs));
  }

  // The items of the open menus, for failure messages.
  std::string menusSeen() { return dump().value("menus", nlohmann::json::array()).dump(); }

  // Button `title`, then each item of `path` in turn.
  bool choose(const std::string& title, const std::vector<std::string>& path) {
    if (!press(title)) return false;
    for (const std::string& item : path) {
      if (!pick(item)) return false;
    }
    return true;
  }

  bool controllerLogHas(const std::string& text, int timeoutMs = kEventMs) {
    return orvan::test::WaitUntil([&] { return session_.controllerLog().find(text) != std::string::npos; },
                                  std::chrono::milliseconds(timeoutMs));
  }
  bool hostLogHas(const std::string& text, int timeoutMs = kEventMs) {
    return orvan::test::WaitUntil([&] { return session_.hostLog().find(text) != std::string::npos; },
                                  std::chrono::milliseconds(timeoutMs));
  }

  // Types `text` on the controller's keyboard (letters, digits, "/", ".",
  // "-", "_"), then Return.
  void type(const std::string& text) {
    auto tap = [&](KeySym keysym, bool shifted) {
      const KeyCode shift = XKeysymToKeycode(controller(), XK_Shift_L);
      if (shifted) XTestFakeKeyEvent(controller(), shift, True, 0);
      const KeyCode key = XKeysymToKeycode(controller(), keysym);
      XTestFakeKeyEvent(controller(), key, True, 0);
      XTestFakeKeyEvent(controller(), key, False, 0);
      if (shifted) XTestFakeKeyEvent(controller(), shift, False, 0);
      XSync(controller(), False);
    };
    for (char c : text) {
      switch (c) {
        case '/': tap(XK_slash, false); break;
        case '.': tap(XK_period, false); break;
        case '-': tap(XK_minus, false); break;
        case '_': tap(XK_underscore, true); break;
        default: tap(XStringToKeysym(std::string(1, c).c_str()), false);
      }
    }
    tap(XK_Return, false);
  }

  // A control window has no status line: the toolbar's dot and name carry
  // the last status as their tip. After `after` a status is logged; a later
  // one (a host's repeated confirmation of an earlier action) replaces it, so
  // the tip is compared with the last status logged once the dump is in.
  void expectStatusAsToolbarTip(const std::string& after) {
    std::string logged;
    nlohmann::json state;
    EXPECT_TRUE(orvan::test::WaitUntil(
        [&] {
          state = dump();
          const std::string log = session_.controllerLog();
          const size_t mark = log.rfind(after);
          const size_t at = mark == std::string::npos ? mark : log.rfind(kStatusLine);
          if (at == std::string::npos || at < mark) return false;
          const size_t from = at + std::strlen(kStatusLine);
          logged = log.substr(from, log.find('\n', from) - from);
          return state.value("status", "?") == logged;
        },
        std::chrono::milliseconds(kEventMs)))
        << "logged: " << logged << "\n" << state.dump() << "\n" << session_.controllerLog();
  }

  // The controller's visible picture in 1:1 display against the host's
  // screen at the same scale, from the picture's point (x, y) on.
  double oneToOneDb(const nlohmann::json& state) {
    const auto& viewport = state["viewport"];
    const auto& view = state["view"];
    const int offsetX = viewport[0].get<int>() - view[0].get<int>();
    const int offsetY = viewport[1].get<int>() - view[1].get<int>();
    const Screenshot root = session_.controllerDisplay().capture(DefaultRootWindow(controller()));
    const Screenshot shown = Crop(root, viewport[0], viewport[1], viewport[2], viewport[3]);
    const Screenshot host = Crop(session_.hostScreen(), offsetX, offsetY, shown.width(), shown.height());
    std::vector<ScreenRect> skip;
    if (auto picture = session_.findPicture()) {
      // The toolbar's windows, from view to viewport coordinates.
      for (ScreenRect r : picture->covered) {
        r.x += picture->screenX - viewport[0].get<int>() - 2;
        r.y += picture->screenY - viewport[1].get<int>() - 2;
        r.width += 4;
        r.height += 4;
        skip.push_back(r);
      }
    }
    return PictureSnr(shown, host, skip);
  }

  SessionHarness session_;
};

// One row per toolbar action: how a person reaches it, and what it does.
struct ToolbarCase {
  const char* name;
  std::function<void(ControlWindowToolbar&)> prepare;
  const char* button;
  std::vector<std::string> path;
  std::function<void(ControlWindowToolbar&)> check;
};

class ControlWindowToolbarActions : public ControlWindowToolbar {
 protected:
  void TearDown() override { std::system(("rm -rf /tmp/kvchrome" + std::to_string(::getpid())).c_str()); }
};

TEST_F(ControlWindowToolbarActions, EachToolbarActionDoesWhatItsPanelControlDoes) {
  // A path the test types: lower-case letters, digits, "/" and ".".
  const std::string folder = "/tmp/kvchrome" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p " + folder).c_str()), 0);
  const std::string note = folder + "/note.txt";
  { std::ofstream(note) << "from the toolbar\n"; }
  const ToolbarCase cases[] = {
      {"quality preset from the menu", nullptr, "画质", {"帧率", "30 fps"},
       [](ControlWindowToolbar& t) {
         EXPECT_TRUE(t.controllerLogHas("远端编码档: 1920x1080@30fps / 6000kbps")) << t.session_.controllerLog();
       }},
      {"statistics box hidden", nullptr, "更多", {"显示统计信息"},
       [](ControlWindowToolbar& t) {
         EXPECT_TRUE(orvan::test::WaitUntil([&] { return t.dump().value("statistics", "?").empty(); },
                                            std::chrono::milliseconds(kEventMs)));
       }},
      {"statistics box shown with the engine's figures", nullptr, "更多", {"显示统计信息"},
       [](ControlWindowToolbar& t) {
         nlohmann::json state;
         std::string box;
         nlohmann::json engine;
         // "hh:mm:ss", [route,] "<w>x<h> <codec>", "<n> fps", "<n> Kbps", "<n> ms", "<n>% loss".
         int w = 0, h = 0;
         char codec[32] = {};
         double fps = -1;
         double engineFps = -1;
         // The box and the engine's figures are read up to a second apart: in
         // the first seconds of a call on a loaded machine the rate swings
         // (a burst of queued frames, then a lull), so wait for a dump whose
         // rates agree; a box that does not show the engine's figure never does.
         const auto readState = [&] {
           state = t.dump();
           if (state.value("statistics", "").empty() || !state.contains("engine")) return false;
           box = state["statistics"];
           engine = state["engine"];
           w = h = 0;
           codec[0] = '\0';
           fps = -1;
           std::istringstream lines(box);
           for (std::string line; std::getline(lines, line);) {
             if (w == 0) std::sscanf(line.c_str(), "%dx%d %31s", &w, &h, codec);
             if (line.size() > 4 && line.compare(line.size() - 4, 4, " fps") == 0) fps = std::atof(line.c_str());
           }
           engineFps = engine["renderFps"].get<double>() >= 0 ? engine["renderFps"].get<double>()
                                                              : engine["fps"].get<double>();
           return fps >= 0 && std::abs(fps - engineFps) <= 15;
         };
         ASSERT_TRUE(orvan::test::WaitUntil(readState, std::chrono::milliseconds(kEventMs)) ||
                     !box.empty())
             << state.dump();
         ASSERT_GT(w, 0) << box;
         ASSERT_GE(fps, 0) << box;
         EXPECT_EQ(w, engine["width"].get<int>()) << box << engine.dump();
         EXPECT_EQ(h, engine["height"].get<int>()) << box << engine.dump();
         EXPECT_EQ(std::string(codec), engine["codec"].get<std::string>()) << box << engine.dump();
         EXPECT_NEAR(fps, engineFps, 15) << box << engine.dump();
         EXPECT_EQ(box.substr(0, 2), "00") << box;
       }},
      {"1:1 display scrolls a picture larger than the window", nullptr, "更多", {"1:1 显示"},
       [](ControlWindowToolbar& t) {
         nlohmann::json state;
         ASSERT_TRUE(orvan::test::WaitUntil(
             [&] {
               state = t.dump();
               return state.value("pixelPerfect", false) && state["view"][2] == 1280 && state["view"][3] == 720;
             },
             std::chrono::milliseconds(kEventMs)))
             << state.dump();
         ASSERT_GT(state["scroll"][0].get<int>(), 0) << state.dump();
         ASSERT_GT(state["scroll"][1].get<int>(), 0) << state.dump();
         double db = 0;
         EXPECT_TRUE(orvan::test::WaitUntil([&] { return (db = t.oneToOneDb(t.dump())) > kSamePictureDb; },
                                            std::chrono::milliseconds(kEventMs)))
             << db << " dB at the top-left corner";
         // A click in the horizontal scroll bar's track pages to the right. A copy:
         // `state` is read anew below.
         const nlohmann::json viewport = state["viewport"];
         const int x = viewport[0].get<int>() + viewport[2].get<int>() - 40;
         const int y = viewport[1].get<int>() + viewport[3].get<int>() + 6;
         t.click(nlohmann::json::array({x, y, 1, 1}));
         ASSERT_TRUE(orvan::test::WaitUntil([&] { return (state = t.dump())["view"][0] < viewport[0]; },
                                            std::chrono::milliseconds(kEventMs)))
             << state.dump();
         EXPECT_TRUE(orvan::test::WaitUntil([&] { return (db = t.oneToOneDb(t.dump())) > kSamePictureDb; },
                                            std::chrono::milliseconds(kEventMs)))
             << db << " dB scrolled";
       }},
      {"remote audio muted", nullptr, "更多", {"静音远端声音"},
       [](ControlWindowToolbar& t) {
         EXPECT_TRUE(t.controllerLogHas("[音频] 收端静音 ON -> ok")) << t.session_.controllerLog();
       }},
      {"remote audio back", nullptr, "更多", {"静音远端声音"},
       [](ControlWindowToolbar& t) {
         EXPECT_TRUE(t.controllerLogHas("[音频] 收端静音 OFF -> ok")) << t.session_.controllerLog();
       }},
      {"fitted display again", nullptr, "更多", {"1:1 显示"},
       [](ControlWindowToolbar& t) {
         double db = 0;
         EXPECT_TRUE(t.session_.waitForSamePicture(MonotonicMs() + kEventMs, &db)) << db << " dB";
         EXPECT_FALSE(t.dump().value("pixelPerfect", true));
       }},
      {"privacy on", nullptr, "隐私屏", {},
       [](ControlWindowToolbar& t) { EXPECT_TRUE(t.controllerLogHas("[隐私屏] 被控端: 开")) << t.session_.controllerLog(); }},
      {"privacy off", nullptr, "隐私屏", {},
       [](ControlWindowToolbar& t) { EXPECT_TRUE(t.controllerLogHas("[隐私屏] 被控端: 关")) << t.session_.controllerLog(); }},
      {"receiving files switched off in the menu", nullptr, "更多", {"允许接收文件"},
       [](ControlWindowToolbar& t) {
         EXPECT_TRUE(t.controllerLogHas("[filexfer] allow receive -> 0")) << t.session_.controllerLog();
         EXPECT_EQ(t.session_.preference("AllowFileReceive").value_or(nlohmann::json()), false);
         t.expectStatusAsToolbarTip("[filexfer] allow receive -> 0");
       }},
      {"receiving files switched on in the menu", nullptr, "更多", {"允许接收文件"},
       [](ControlWindowToolbar& t) {
         EXPECT_TRUE(t.controllerLogHas("[filexfer] allow receive -> 1")) << t.session_.controllerLog();
         t.expectStatusAsToolbarTip("[filexfer] allow receive -> 1");
       }},
      {"send file", nullptr, "更多", {"发送文件"},
       [note](ControlWindowToolbar& t) {
         // The file dialog: its name field, the path, Return.
         nlohmann::json state;
         ASSERT_TRUE(orvan::test::WaitUntil([&] { return (state = t.dump()).contains("fileName"); },
                                            std::chrono::milliseconds(kEventMs)))
             << state.dump();
         t.click(state["fileName"]);
         t.type(note);
         EXPECT_TRUE(t.hostLogHas("[filexfer] recv DONE name=")) << t.session_.hostLog();
         EXPECT_NE(t.session_.hostLog().find("note.txt"), std::string::npos);
       }},
      {"input source switch",
       [](ControlWindowToolbar& t) {
         ASSERT_EQ(std::system(("setxkbmap -display " + t.session_.hostDisplay().name() + " -layout us,de").c_str()), 0);
         ASSERT_TRUE(t.controllerLogHas("[输入法] 对方输入法 2 个")) << t.session_.controllerLog();
       },
       "更多", {"对方输入法", "German"},
       [](ControlWindowToolbar& t) {
         Display* host = t.session_.hostDisplay().display();
         EXPECT_TRUE(orvan::test::WaitUntil(
             [&] {
               XkbStateRec state{};
               XkbGetState(host, XkbUseCoreKbd, &state);
               return state.group == 1;
             },
             std::chrono::milliseconds(kEventMs)))
             << t.session_.hostLog();
       }},
      {"toolbar folded into its tab", nullptr, "▲", {},
       [](ControlWindowToolbar& t) {
         nlohmann::json state;
         EXPECT_TRUE(orvan::test::WaitUntil(
             [&] {
               state = t.dump();
               return state["buttons"].contains("▼") && !state["buttons"].contains("切换屏幕");
             },
             std::chrono::milliseconds(kEventMs)))
             << state.dump();
       }},
      {"toolbar unfolded", nullptr, "▼", {},
       [](ControlWindowToolbar& t) {
         nlohmann::json state;
         EXPECT_TRUE(orvan::test::WaitUntil(
             [&] {
               state = t.dump();
               return !state["buttons"].contains("▼") && state["buttons"].contains("切换屏幕");
             },
             std::chrono::milliseconds(kEventMs)))
             << state.dump();
       }},
      // Last: the session ends with its window.
      {"disconnect", nullptr, "断开", {},
       [](ControlWindowToolbar& t) {
         EXPECT_TRUE(orvan::test::WaitUntil([&] { return !t.session_.findPicture(); },
                                            std::chrono::milliseconds(kEventMs)));
         EXPECT_TRUE(orvan::test::WaitUntil(
             [&] { return t.session_.hostState().value_or(nlohmann::json()).value("controlled", true) == false; },
             std::chrono::milliseconds(kEventMs)))
             << t.session_.hostLog();
       }},
  };
  for (const ToolbarCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare(*this);
    // The privacy button answers only once the host confirmed it can.
    const bool chosen = orvan::test::WaitUntil([&] { return choose(c.button, c.path); },
                                               std::chrono::milliseconds(3 * kEventMs));
    ASSERT_TRUE(chosen) << c.button << "; menus: " << menusSeen() << "\n" << session_.controllerLog();
    c.check(*this);
    if (HasFatalFailure()) return;
  }
}

TEST_F(ControlWindowToolbar, ThePictureFillsTheWholeWindowUnderTheToolbar) {
  nlohmann::json state;
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] {
        state = dump();
        return state.is_object() && state.contains("window") && state["area"] == state["window"];
      },
      std::chrono::milliseconds(kEventMs)))
      << "no rows above or below the picture: " << state.dump();
  // Fitted (no scroll bars): the picture's viewport is the whole window.
  EXPECT_EQ(state["viewport"], state["window"]) << state.dump();
  // The toolbar floats over the picture's top edge.
  const auto& bar = state["bar"];
  const auto& window = state["window"];
  EXPECT_GE(bar[1].get<int>(), window[1].get<int>()) << state.dump();
  EXPECT_LE(bar[1].get<int>(), window[1].get<int>() + 20) << state.dump();
  // Nothing of the window but its own floating windows covers the picture.
  const std::optional<PictureRect> picture = session_.findPicture();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->screenX, window[0].get<int>());
  EXPECT_EQ(picture->viewWidth, window[2].get<int>());
}

TEST_F(ControlWindowToolbar, AScreenChosenInOneSessionIsChosenAgainInTheNextWithThatDevice) {
  orvan::test::XvfbDisplay& host = session_.hostDisplay();
  host.setMonitor("LEFT", 0, 0, 640, 720);
  host.setMonitor("RIGHT", 640, 0, 640, 720);
  ASSERT_TRUE(controllerLogHas(",640,720,0,RIGHT")) << session_.controllerLog();
  // The display on the right, by its name in the menu (not the one shown).
  ASSERT_TRUE(press("切换屏幕"));
  std::string other;
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] {
        const nlohmann::json state = dump();
        for (const auto& menu : state.value("menus", nlohmann::json::array())) {
          for (const auto& item : menu) {
            const std::string text = item["text"];
            if (item["enabled"].get<bool>() && !item["checked"].get<bool>() && text.find("RIGHT") != std::string::npos) {
              other = text;
            }
          }
        }
        return !other.empty();
      },
      std::chrono::milliseconds(kEventMs)))
      << menusSeen();
  const int id = std::atoi(other.c_str() + std::strlen("屏幕 "));
  ASSERT_TRUE(pick(other));
  ASSERT_TRUE(controllerLogHas("远端已切到屏幕 " + std::to_string(id))) << session_.controllerLog();
  const std::string key = "VexiCaptureLastScreen." + session_.hostCode();
  std::optional<nlohmann::json> stored;
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] {
        stored = session_.preference(key);
        return stored && stored->value("id", -1) == id;
      },
      std::chrono::milliseconds(kEventMs)))
      << (stored ? stored->dump() : "nothing stored");
  EXPECT_EQ(stored->value("sig", ""), "640,720,RIGHT");

  // The next session with this device: the same display, asked for at once.
  session_.stopController();
  std::string error;
  ASSERT_TRUE(session_.startController(&error)) << error;
  ASSERT_TRUE(session_.waitForPairOk(kStartMs)) << session_.controllerLog();
  EXPECT_TRUE(controllerLogHas("切回上次用的屏幕 " + std::to_string(id))) << session_.controllerLog();
  EXPECT_TRUE(controllerLogHas("远端已切到屏幕 " + std::to_string(id))) << session_.controllerLog();
}

}  // namespace
}  // namespace kestov::test
