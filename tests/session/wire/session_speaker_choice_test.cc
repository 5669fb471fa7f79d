// The control window's speaker choice end to end: the GUI on its own
// PulseAudio server (two null sinks), connected to a host. A person opens the
// More menu's speaker submenu with clicks (XTest, where "chrome dump" says the
// menus are), finds the server's sinks listed after "系统默认", picks one, and
// the process's playback device follows with the note "放音 <name> ✓".
// gtest before Xlib: Xlib's macros (None) clash with gtest's names.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "session/wire/session_harness.h"
#include "support/pulse_server.h"
#include "support/sanitizers.h"
#include "support/wait_until.h"

namespace kestov::test {
namespace {

constexpr int kStartMs = 90000;
constexpr int kStepMs = 20000;
constexpr char kDumpLine[] = "[工具栏] 测试 ";

nlohmann::json Dump(SessionHarness& session) { return session.hookDump("chrome dump", kDumpLine, kStepMs); }

TEST(SessionSpeakerChoice, APersonPicksASpeakerFromTheSoundServersList) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  orvan::test::PulseServer pulse({
      "load-module module-null-sink sink_name=desk rate=48000 sink_properties=device.description=Desk",
      "load-module module-null-sink sink_name=headset rate=48000 sink_properties=device.description=Headset",
      "set-default-sink desk",
  });
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  SessionHarnessOptions options;
  options.controllerEnv = {"PULSE_SERVER=" + pulse.address()};
  SessionHarness session(options);
  std::string error;
  ASSERT_TRUE(session.startHost(&error)) << error;
  ASSERT_TRUE(session.startController(&error)) << error;
  ASSERT_TRUE(session.waitForPairOk(kStartMs)) << session.controllerLog();
  ASSERT_TRUE(session.waitForToolbarName(kStepMs, &error)) << error;

  nlohmann::json speaker;
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] {
        speaker = Dump(session).value("speaker", nlohmann::json());
        return speaker.is_object();
      },
      std::chrono::milliseconds(kStepMs)))
      << session.controllerLog();
  EXPECT_EQ(speaker["current"], "系统默认");
  EXPECT_EQ(speaker["note"], "放音 系统默认 ✓");

  // The More menu (a click missed by a loaded window is repeated), its
  // speaker submenu, then the headset's item picked.
  auto openMenuItem = [&](const std::string& text) {
    nlohmann::json found;
    orvan::test::WaitUntil(
        [&] {
          for (const auto& menu : Dump(session).value("menus", nlohmann::json::array())) {
            for (const auto& item : menu) {
              if (item.value("text", "") == text) found = item;
            }
          }
          return found.is_object();
        },
        std::chrono::milliseconds(3000));
    return found;
  };
  nlohmann::json speakerMenu;
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] {
        const nlohmann::json buttons = Dump(session).value("buttons", nlohmann::json::object());
        if (!buttons.contains("更多")) return false;
        session.clickOnController(buttons["更多"]);
        speakerMenu = openMenuItem("声音 (远端系统声音)");
        return speakerMenu.is_object();
      },
      std::chrono::milliseconds(kStepMs)))
      << session.controllerLog();
  session.clickOnController(speakerMenu["rect"]);
  nlohmann::json headset;
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] {
        headset = openMenuItem("Headset");
        return headset.is_object();
      },
      std::chrono::milliseconds(kStepMs)))
      << session.controllerLog();
  // The submenu lists the sound server's sinks after "系统默认".
  std::vector<std::string> titles;
  for (const auto& menu : Dump(session).value("menus", nlohmann::json::array())) {
    for (const auto& item : menu) {
      const std::string text = item.value("text", "");
      if (text == "系统默认" || text.rfind("Desk", 0) == 0 || text == "Headset") titles.push_back(text);
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"系统默认", "Desk (当前默认)", "Headset"}));
  session.clickOnController(headset["rect"]);
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return session.controllerLog().find("[音频设备] set playback device = headset -> 0") != std::string::npos; },
      std::chrono::milliseconds(kStepMs)))
      << session.controllerLog();
  // Its note line follows the switch's.
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return session.controllerLog().find("[音频] 放音设备: 放音 Headset ✓") != std::string::npos; },
      std::chrono::milliseconds(kStepMs)))
      << session.controllerLog();
  const nlohmann::json after = Dump(session).value("speaker", nlohmann::json::object());
  EXPECT_EQ(after.value("current", ""), "Headset") << after.dump();
  EXPECT_EQ(after.value("note", ""), "放音 Headset ✓") << after.dump();
}

}  // namespace
}  // namespace kestov::test
