// The host's focus report ("scr:focus="): when the foreground window on
// another display than the captured one is reported, and what mutes it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_scheduler.h"
#include "session/host/host_focus_reporter.h"

namespace kestov {
namespace {

constexpr uint32_t kLeft = 301;
constexpr uint32_t kRight = 302;

struct FocusRig {
  FocusRig() {
    HostFocusReporter::Hooks hooks;
    hooks.fullAccessPeer = [this] { return peer; };
    hooks.capturedScreen = [this]() -> std::optional<uint32_t> { return captured; };
    hooks.screenIds = [this] { return screens; };
    hooks.send = [this](const std::string& user, const std::string& text) { sent.push_back(user + " " + text); };
    reporter = std::make_unique<HostFocusReporter>(scheduler, std::move(hooks));
    reporter->start();
  }
  // A window activated, and the coalescing time passed.
  void activate(uint64_t id, uint32_t screen, const std::string& title, int side = 400) {
    FocusWindow window;
    window.window = id;
    window.screenId = screen;
    window.title = title;
    window.width = side;
    window.height = side;
    window.ours = ours;
    window.desktopWindow = desktop;
    reporter->onForegroundChanged(window);
    scheduler.advance(0.5);
  }
  testing::FakeScheduler scheduler;
  std::string peer = "ctl1";
  std::optional<uint32_t> captured = kLeft;
  std::vector<uint32_t> screens = {kLeft, kRight};
  bool ours = false;
  bool desktop = false;
  std::vector<std::string> sent;
  std::unique_ptr<HostFocusReporter> reporter;
};

TEST(HostFocusReporterTest, AWindowOnTheOtherDisplayIsReportedOnce) {
  FocusRig rig;
  rig.activate(7, kRight, "Editor");
  rig.activate(7, kRight, "Editor");
  EXPECT_EQ(rig.sent, std::vector<std::string>{"ctl1 scr:focus=302,Editor"});
  // The captured display in front forgets it: the same window is news again.
  rig.activate(8, kLeft, "Terminal");
  rig.activate(7, kRight, "Editor");
  EXPECT_EQ(rig.sent.size(), 2u);
}

TEST(HostFocusReporterTest, BurstsAreCoalescedIntoTheLastWindow) {
  FocusRig rig;
  FocusWindow first;
  first.window = 1;
  first.screenId = kRight;
  first.title = "first";
  first.width = first.height = 100;
  FocusWindow second = first;
  second.window = 2;
  second.title = "second";
  rig.reporter->onForegroundChanged(first);
  rig.scheduler.advance(0.2);
  rig.reporter->onForegroundChanged(second);
  rig.scheduler.advance(0.5);
  EXPECT_EQ(rig.sent, std::vector<std::string>{"ctl1 scr:focus=302,second"});
}

TEST(HostFocusReporterTest, NothingIsReportedWhenAConditionFails) {
  struct Case {
    const char* what;
    std::function<void(FocusRig&)> arrange;
  } cases[] = {
      {"no full-access peer", [](FocusRig& r) { r.peer.clear(); }},
      {"no capture", [](FocusRig& r) { r.captured.reset(); }},
      {"one display", [](FocusRig& r) { r.screens = {kLeft}; }},
      {"our own window", [](FocusRig& r) { r.ours = true; }},
      {"a desktop or dock window", [](FocusRig& r) { r.desktop = true; }},
      {"muted after a switch", [](FocusRig& r) { r.reporter->muteFor(1); }},
      {"stopped", [](FocusRig& r) { r.reporter->stop(); }},
  };
  for (const Case& c : cases) {
    FocusRig rig;
    c.arrange(rig);
    rig.activate(7, kRight, "Editor");
    EXPECT_TRUE(rig.sent.empty()) << c.what;
  }
  FocusRig rig;
  rig.activate(7, kRight, "Editor", 49);  // too small
  rig.activate(9, 999, "Elsewhere");      // not an engine display
  rig.activate(10, kRight, "");           // untitled
  EXPECT_TRUE(rig.sent.empty());
  // The mute ends.
  rig.reporter->muteFor(1);
  rig.scheduler.advance(1);
  rig.activate(7, kRight, "Editor");
  EXPECT_EQ(rig.sent.size(), 1u);
}

TEST(HostFocusReporterTest, TitlesAreCutAndCannotBreakTheMessage) {
  EXPECT_EQ(HostFocusReporter::FocusMessage(5, "a;b,c|d=e\nf\rg"), "scr:focus=5,a b c d e f g");
  const std::string forty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  EXPECT_EQ(HostFocusReporter::FocusMessage(5, forty), "scr:focus=5," + forty);
  EXPECT_EQ(HostFocusReporter::FocusMessage(5, forty + "多"), "scr:focus=5," + forty + "…");
}

}  // namespace
}  // namespace kestov
