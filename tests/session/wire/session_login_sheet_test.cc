// The login sheet through the GUI, end to end: the real account server and
// the GUI at its home window on Xvfb. A person's clicks and keys (XTest, at
// the places "account dump" reports) open the sheet from the home view,
// register with the code the server mailed (its code file), sign out through
// the account box's alert, fail and then reset the password, and sign in
// with the new one. After each step the sheet's texts and states are checked
// through the hook, and the screen shows it: the title drawn, the message in
// red for errors and in green otherwise.
// gtest before Xlib: Xlib's macros (None) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "session/wire/session_harness.h"
#include "support/sanitizers.h"
#include "support/wait_until.h"

namespace kestov::test {
namespace {

using orvan::test::Rgb;
using orvan::test::Screenshot;

constexpr int kStartMs = 90000;
constexpr int kStepMs = 30000;
constexpr char kDumpLine[] = "[账号] 测试 ";
constexpr const char* kEmail = "gui@example.org";
constexpr const char* kFirstPassword = "walnut-tree-8";
constexpr const char* kNewPassword = "maple-leaf-9";
// Pixels a drawn line of text leaves in a colour, at least.
constexpr int kTextPixels = 20;

enum class Act {
  kClickHomeAccount,  // the home view's account button
  kClick,             // the sheet's control `target`
  kFill,              // the sheet's field `target`: select all, type `text`
  kClickAlert,        // the open alert's button `target`
};

// `text` may name the code the server mailed last: "{register}" or "{reset}".
struct Step {
  const char* what;
  Act act;
  const char* target = "";
  const char* text = "";
  // Then: the sheet shown (with this title) or gone; the message (its
  // start) and whether it is an error; the home view's account state.
  bool sheet = true;
  const char* title = "";
  const char* message = nullptr;  // null: not checked
  bool error = false;
  int loggedIn = -1;  // -1: not checked
  const char* alert = nullptr;  // an alert with this text is open
  const char* email = nullptr;  // the e-mail field shows it, the password field is empty
};

// A colour family of text on the sheet.
enum class Ink { kDark, kRed, kGreen };

bool IsInk(const Rgb& c, Ink ink) {
  switch (ink) {
    case Ink::kDark: return c.r < 110 && c.g < 110 && c.b < 110;
    case Ink::kRed: return c.r > 150 && c.g < 90 && c.b < 90;
    case Ink::kGreen: return c.g > 100 && c.r < 90 && c.b < 110 && c.g > c.r + 40;
  }
  return false;
}

int InkPixels(const Screenshot& shot, const nlohmann::json& rect, Ink ink) {
  int count = 0;
  const int x0 = rect[0].get<int>(), y0 = rect[1].get<int>();
  for (int y = std::max(0, y0); y < std::min(shot.height(), y0 + rect[3].get<int>()); ++y) {
    for (int x = std::max(0, x0); x < std::min(shot.width(), x0 + rect[2].get<int>()); ++x) {
      if (IsInk(shot.at(x, y), ink)) ++count;
    }
  }
  return count;
}

class LoginSheetFlow {
 public:
  explicit LoginSheetFlow(SessionHarness& session) : session_(session) {}

  Display* display() { return session_.controllerDisplay().display(); }

  // What the home window says of its account button, sheet and alerts now.
  nlohmann::json dump() { return session_.hookDump("account dump", kDumpLine, kStepMs); }

  void click(const nlohmann::json& rect) { session_.clickOnController(rect); }

  void tap(KeySym keysym, bool control = false) {
    const KeyCode key = XKeysymToKeycode(display(), keysym);
    // Shifted when the key's plain symbol is another ("@" on "2").
    const bool shifted = XkbKeycodeToKeysym(display(), key, 0, 0) != keysym;
    const KeyCode shift = XKeysymToKeycode(display(), XK_Shift_L);
    const KeyCode ctrl = XKeysymToKeycode(display(), XK_Control_L);
    if (control) XTestFakeKeyEvent(display(), ctrl, True, 0);
    if (shifted) XTestFakeKeyEvent(display(), shift, True, 0);
    XTestFakeKeyEvent(display(), key, True, 0);
    XTestFakeKeyEvent(display(), key, False, 0);
    if (shifted) XTestFakeKeyEvent(display(), shift, False, 0);
    if (control) XTestFakeKeyEvent(display(), ctrl, False, 0);
    XSync(display(), False);
  }

  void type(const std::string& text) {
    for (char c : text) {
      switch (c) {
        case '@': tap(XK_at); break;
        case '.': tap(XK_period); break;
        case '-': tap(XK_minus); break;
        default: tap(XStringToKeysym(std::string(1, c).c_str()));
      }
    }
  }

  std::string expand(const std::string& text) {
    for (const char* purpose : {"register", "reset"}) {
      if (text == std::string("{") + purpose + "}") return session_.accountServer()->lastCode(kEmail, purpose);
    }
    return text;
  }

  // Does `step`'s action; false with `why` when its target is not there.
  bool act(const Step& step, std::string* why) {
    const nlohmann::json state = dump();
    switch (step.act) {
      case Act::kClickHomeAccount:
        if (!state.contains("home")) break;
        click(state["home"]["account"]);
        return true;
      case Act::kClick:
      case Act::kFill: {
        if (!state.contains("sheet") || !state["sheet"]["widgets"].contains(step.target)) break;
        const nlohmann::json& widget = state["sheet"]["widgets"][step.target];
        if (!widget["visible"].get<bool>() || !widget["enabled"].get<bool>()) break;
        click(widget["rect"]);
        if (step.act == Act::kFill) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          tap(XK_a, true);
          type(expand(step.text));
        }
        return true;
      }
      case Act::kClickAlert:
        for (const auto& alert : state.value("alerts", nlohmann::json::array())) {
          if (alert.contains("buttons") && alert["buttons"].contains(step.target)) {
            click(alert["buttons"][step.target]);
            return true;
          }
        }
        break;
    }
    *why = std::string("no usable ") + step.target + " in " + state.dump();
    return false;
  }

  // Whether the window shows what `step` expects now, through the hook and
  // on the screen; what it shows in `seen`.
  bool shows(const Step& step, std::string* seen) {
    const nlohmann::json state = dump();
    *seen = state.dump();
    if (step.loggedIn >= 0 && (!state.contains("home") || state["home"]["loggedIn"].get<bool>() != (step.loggedIn == 1)))
      return false;
    if (step.alert) {
      bool open = false;
      for (const auto& alert : state.value("alerts", nlohmann::json::array())) open |= alert["text"] == step.alert;
      if (!open) return false;
    }
    const bool sheetShown = state.contains("sheet") && state["sheet"]["visible"].get<bool>();
    if (sheetShown != step.sheet) return false;
    if (!step.sheet) return true;
    const nlohmann::json& sheet = state["sheet"];
    const nlohmann::json& widgets = sheet["widgets"];
    if (sheet["busy"].get<bool>() || widgets["title"]["text"] != step.title) return false;
    if (step.email && (widgets["email"]["text"] != step.email || widgets["password"]["length"] != 0)) return false;
    if (step.message && (sheet["message"].get<std::string>().rfind(step.message, 0) != 0 ||
                         sheet["error"].get<bool>() != step.error))
      return false;
    // On the screen: the title drawn, the message in its colour.
    shot_ = session_.controllerDisplay().capture(DefaultRootWindow(display()));
    const int title = InkPixels(shot_, widgets["title"]["rect"], Ink::kDark);
    *seen += " title ink " + std::to_string(title);
    if (title < kTextPixels) return false;
    if (step.message && *step.message) {
      const int ink = InkPixels(shot_, widgets["message"]["rect"], step.error ? Ink::kRed : Ink::kGreen);
      *seen += " message ink " + std::to_string(ink);
      if (ink < kTextPixels) return false;
    }
    return true;
  }

  const Screenshot& lastShot() const { return shot_; }

 private:
  SessionHarness& session_;
  Screenshot shot_{0, 0, {}};
};

TEST(LoginSheetThroughTheGui, RegistersSignsOutFailsResetsAndSignsInAsAPersonWould) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  SessionHarnessOptions options;
  options.controllerAtHome = true;
  options.accountServer = true;
  SessionHarness session(options);
  std::string error;
  ASSERT_TRUE(session.startHost(&error)) << error;
  ASSERT_TRUE(session.startController(&error)) << error;
  LoginSheetFlow flow(session);
  // Clicked only once it is on the screen and has stopped moving: on a busy
  // machine the window is mapped seconds after it exists, and its layout
  // settles later still (the account box moved 29 pixels down after the first
  // dump), so a click at the first place reached nobody.
  nlohmann::json settled;
  auto lastChange = std::chrono::steady_clock::now();
  ASSERT_TRUE(orvan::test::WaitUntil(
                  [&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    const nlohmann::json state = flow.dump();
                    if (!state.contains("home") || !state["home"].value("exposed", false)) return false;
                    if (state["home"]["account"] != settled) {
                      settled = state["home"]["account"];
                      lastChange = std::chrono::steady_clock::now();
                    }
                    return std::chrono::steady_clock::now() - lastChange >= std::chrono::milliseconds(500);
                  },
                                     std::chrono::milliseconds(kStartMs)))
      << session.controllerLog();

  const std::vector<Step> steps = {
      {"the account button opens the sheet", Act::kClickHomeAccount, "", "", true, "登录", "", false, 0},
      {"to registration", Act::kClick, "leftLink", "", true, "注册账号", ""},
      {"the e-mail", Act::kFill, "email", kEmail, true, "注册账号"},
      {"the code is mailed", Act::kClick, "sendCode", "", true, "注册账号",
       "验证码已发送。如果没收到,这个邮箱可能已经注册过,请直接登录。"},
      {"a wrong code", Act::kFill, "code", "000000", true, "注册账号"},
      {"is refused", Act::kClick, "submit", "", true, "注册账号", "验证码不对或已过期,请重新获取", true},
      {"the mailed code", Act::kFill, "code", "{register}", true, "注册账号"},
      {"verifies the address", Act::kClick, "submit", "", true, "设置密码", "邮箱已验证。请在 15 分钟内设置密码。"},
      {"a short password", Act::kFill, "password", "short7x", true, "设置密码"},
      {"the same again", Act::kFill, "confirm", "short7x", true, "设置密码"},
      {"is refused", Act::kClick, "submit", "", true, "设置密码", "密码至少 8 位", true},
      {"a good password", Act::kFill, "password", kFirstPassword, true, "设置密码"},
      {"a different confirmation", Act::kFill, "confirm", "walnut-tree-7", true, "设置密码"},
      {"is refused", Act::kClick, "submit", "", true, "设置密码", "两次输入的密码不一样", true},
      {"the same confirmation", Act::kFill, "confirm", kFirstPassword, true, "设置密码"},
      {"registers and signs in", Act::kClick, "submit", "", false, "", nullptr, false, 1},
      {"the account button asks to sign out", Act::kClickHomeAccount, "", "", false, "", nullptr, false, 1, "退出登录"},
      {"signs out", Act::kClickAlert, "退出登录", "", false, "", nullptr, false, 0},
      {"the sheet again, the e-mail kept", Act::kClickHomeAccount, "", "", true, "登录", "", false, 0, nullptr, kEmail},
      {"a wrong password", Act::kFill, "password", "walnut-tree-0", true, "登录"},
      {"is refused", Act::kClick, "submit", "", true, "登录", "邮箱或密码不对", true, 0},
      {"to the reset", Act::kClick, "rightLink", "", true, "找回密码", ""},
      {"the reset code is mailed", Act::kClick, "sendCode", "", true, "找回密码",
       "验证码已发送。如果没收到,请确认这个邮箱注册过。"},
      {"the mailed code", Act::kFill, "code", "{reset}", true, "找回密码"},
      {"verifies the address", Act::kClick, "submit", "", true, "设置新密码", "邮箱已验证。请在 15 分钟内设置密码。"},
      {"the new password", Act::kFill, "password", kNewPassword, true, "设置新密码"},
      {"the same again", Act::kFill, "confirm", kNewPassword, true, "设置新密码"},
      {"resets it", Act::kClick, "submit", "", true, "登录", "密码已重置,请用新密码登录", false, 0, nullptr, kEmail},
      {"the old password", Act::kFill, "password", kFirstPassword, true, "登录"},
      {"no longer works", Act::kClick, "submit", "", true, "登录", "邮箱或密码不对", true, 0},
      {"the new password", Act::kFill, "password", kNewPassword, true, "登录"},
      {"signs in", Act::kClick, "submit", "", false, "", nullptr, false, 1},
  };
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(++index) + ": " + step.what);
    std::string why;
    ASSERT_TRUE(flow.act(step, &why)) << why;
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
      shown = orvan::test::WaitUntil([&] { return flow.shows(step, &seen); }, std::chrono::seconds(3));
      // The home window can still move after it has settled once (29 pixels
      // down, a second after it showed, on a loaded machine): a click on the
      // account box that opened nothing is made again where the box is now,
      // as a person would.
      if (!shown && step.act == Act::kClickHomeAccount) {
        const nlohmann::json state = flow.dump();
        if (!state.contains("sheet") && !state.contains("alerts")) ASSERT_TRUE(flow.act(step, &why)) << why;
      }
    }
    ASSERT_TRUE(shown) << seen << "\nscreen: " << SaveScreenshot(flow.lastShot(), "login-sheet-step")
                       << "\n" << session.controllerLog();
  }
  // The home view's account box followed the sheet's sign-in.
  EXPECT_NE(session.controllerLog().find("[账号] 刷新首页账号区:已登录"), std::string::npos);
}

}  // namespace
}  // namespace kestov::test
