// The GUI's stress runner against a real host: orvan-signal on 127.0.0.1,
// `kestovvexi --host` and the GUI `kestovvexi` with VEXI_STRESS, all of one
// user (shared preferences, the GUI answers the PIN prompt with the local
// host's PIN), on one Xvfb display with a private D-Bus bus. Two monitors
// split the display, so the host lists three displays (the two and the
// server's whole output) to switch between.
// gtest before Xlib: Xlib's macros clash with gtest's names.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app_process.h"
#include "app_test_env.h"
#include "support/sanitizers.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace kestov::test {
namespace {

using namespace std::chrono_literals;
using orvan::test::ReadFile;
using orvan::test::WaitUntil;

// Generous: two loaded cores run every process of a whole session here.
constexpr auto kStartTimeout = 90s;
constexpr auto kRunTimeout = 180s;
constexpr const char* kJoinTimeoutMs = "90000";
constexpr const char* kHoldMs = "300";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class StressAgainstRealHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    ASSERT_EQ(env_.error(), "");
    env_.apply();
    env_.display()->setMonitor("LEFT", 0, 0, 640, 800);
    env_.display()->setMonitor("RIGHT", 640, 0, 640, 800);
    signal_ = std::make_unique<orvan::test::SignalServerProcess>(ORVAN_SIGNAL_SERVER);
    ASSERT_TRUE(signal_->started()) << signal_->startError();
    // Where signaling is, the key of local join tokens, and peer connections
    // over loopback.
    const nlohmann::json config = {
        {"signaling", {{"url", signal_->url()}}},
        {"push", {{"domain", "kestov.test"}, {"key", signal_->tokenKey()}}},
        {"ice", {{"loopback_only", true}}},
    };
    config_ = env_.home() + "/orvan_sdk_internal.json";
    std::ofstream(config_) << config.dump();
    hostLog_ = env_.home() + "/host.log";
    ASSERT_TRUE(host_.start({"--host"}, hostLog_, {{"VEXICAP_SDK_INTERNAL_CONFIG", config_}}));
    ASSERT_TRUE(WaitUntil([&] { return !(code_ = onlineHostCode()).empty(); }, kStartTimeout)) << ReadFile(hostLog_);
  }

  // The device code the host published once it is online; empty before.
  std::string onlineHostCode() {
    const nlohmann::json prefs = nlohmann::json::parse(ReadFile(env_.configDir() + "/preferences.json"), nullptr, false);
    if (!prefs.is_object() || !prefs.contains("VexiCaptureHostState")) return {};
    const nlohmann::json& state = prefs["VexiCaptureHostState"];
    if (!state.is_object() || !state.value("online", false)) return {};
    return state.value("code", "");
  }

  bool hostControlled() {
    const nlohmann::json prefs = nlohmann::json::parse(ReadFile(env_.configDir() + "/preferences.json"), nullptr, false);
    return prefs.is_object() && prefs.contains("VexiCaptureHostState") &&
           prefs["VexiCaptureHostState"].value("controlled", false);
  }

  // A GUI running the stress runner against the host's channel.
  bool startStressGui(AppProcess& gui, const std::string& name, int rounds, bool quitWhileJoined) {
    return gui.start({}, env_.home() + "/" + name + ".log",
                     {{"VEXICAP_SDK_INTERNAL_CONFIG", config_},
                      {"VEXI_PIN_FROM_LOCAL_HOST", "1"},
                      {"KESTOVVEXI_TEST_HOOKS", "1"},
                      {"VEXI_STRESS", "1"},
                      {"VEXI_STRESS_ROUNDS", std::to_string(rounds)},
                      {"VEXI_STRESS_CHANNEL", code_},
                      {"VEXI_STRESS_SCREEN_SWITCHES", "2"},
                      {"VEXI_STRESS_ENC_SWITCHES", "1"},
                      {"VEXI_STRESS_HOLD_MS", kHoldMs},
                      {"VEXI_STRESS_JOIN_TIMEOUT_MS", kJoinTimeoutMs},
                      {"VEXI_STRESS_QUIT_WHILE_JOINED", quitWhileJoined ? "1" : "0"},
                      {"VEXI_STRESS_LOG_PATH", stressLog(name)}});
  }
  std::string stressLog(const std::string& name) { return env_.home() + "/" + name + ".stress.log"; }
  std::string guiLog(const std::string& name) { return ReadFile(env_.home() + "/" + name + ".log"); }

  AppTestEnv env_{{.display = true, .bus = true}};
  std::unique_ptr<orvan::test::SignalServerProcess> signal_;
  std::string config_;
  std::string hostLog_;
  std::string code_;
  AppProcess host_;
};

TEST_F(StressAgainstRealHost, RoundsPassThenTheWindowClosesAndTheHostStaysPairable) {
  AppProcess gui;
  ASSERT_TRUE(startStressGui(gui, "gui", 2, /*quitWhileJoined=*/true));
  const std::string log = stressLog("gui");
  const std::string teardown = "[vexistress] 关窗口(会中,不离会)—— teardown 从这里开始";
  ASSERT_TRUE(WaitUntil([&] { return Contains(ReadFile(log), teardown); }, kRunTimeout))
      << ReadFile(log) << "\n--- gui ---\n" << guiLog("gui") << "\n--- host ---\n" << ReadFile(hostLog_);

  const std::string stress = ReadFile(log);
  for (int round : {1, 2}) {
    const std::string tag = "[vexistress] [r" + std::to_string(round) + "/2] ";
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::string& line : {"[vexistress] ── 第 " + std::to_string(round) + "/2 轮 ──",
                                    tag + "加入频道 " + code_,
                                    tag + "已授权,远端 3 块屏",
                                    tag + "入会后静置 (300ms)",
                                    tag + "切到远端屏幕 0/3 (#1)",
                                    tag + "切到远端屏幕 1/3 (#2)",
                                    tag + "改画质 #1 -> 原生 (不缩放) / 24 fps / 6000 kbps"}) {
      EXPECT_TRUE(Contains(stress, line)) << line << "\n" << stress;
    }
  }
  EXPECT_TRUE(Contains(stress, "[vexistress] RESULT rounds=2 fail=0 secs=")) << stress;
  EXPECT_FALSE(Contains(stress, "×")) << stress;
  // The host really switched displays (at least once a round: one of the two
  // picks is the display already shown) and took the new encoder settings.
  const std::string hostLog = ReadFile(hostLog_);
  size_t switches = 0;
  for (size_t at = hostLog.find("[状态] 已切到屏幕 "); at != std::string::npos;
       at = hostLog.find("[状态] 已切到屏幕 ", at + 1)) {
    ++switches;
  }
  EXPECT_GE(switches, 2u) << hostLog;
  EXPECT_TRUE(Contains(ReadFile(hostLog_), "[状态] 编码档已改为 原生分辨率@24fps / 6000kbps")) << ReadFile(hostLog_);
  EXPECT_TRUE(Contains(guiLog("gui"), "[状态] 远端编码档: 0x0@24fps / 6000kbps")) << guiLog("gui");

  // Closing the home window while joined tears its session down: the host is
  // no longer controlled, while the GUI itself keeps running.
  EXPECT_TRUE(WaitUntil([&] { return !hostControlled(); }, kStartTimeout)) << ReadFile(hostLog_);
  EXPECT_FALSE(gui.waitExit(500ms)) << "closing the home window must not quit the GUI";

  // The host still runs and pairs with the next controller, which quits
  // after its result line.
  ASSERT_FALSE(host_.waitExit(0ms)) << ReadFile(hostLog_);
  AppProcess next;
  ASSERT_TRUE(startStressGui(next, "next", 1, /*quitWhileJoined=*/false));
  EXPECT_EQ(next.waitExit(kRunTimeout), 0) << ReadFile(stressLog("next")) << "\n--- gui ---\n" << guiLog("next");
  EXPECT_TRUE(Contains(ReadFile(stressLog("next")), "[vexistress] RESULT rounds=1 fail=0 secs="))
      << ReadFile(stressLog("next"));
  EXPECT_FALSE(host_.waitExit(0ms)) << ReadFile(hostLog_);

  gui.signal(SIGTERM);
  EXPECT_TRUE(gui.waitExit(kStartTimeout));
}

}  // namespace
}  // namespace kestov::test
