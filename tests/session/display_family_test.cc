// The scr: and cfg: families: the host's answers (display list, switch,
// encoder settings) and the controller's pop-ups that send and follow them.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QTemporaryDir>
#include <QHBoxLayout>
#include <QWidget>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/preferences_store.h"
#include "session/host/host_display_responder.h"
#include "session/wiring/remote_display_controls.h"

namespace kestov {
namespace {

// ---- host ----

struct HostRig {
  HostRig() {
    HostDisplayResponder::Backend backend;
    backend.screens = [this] { return screens; };
    backend.currentScreenId = [this] { return current; };
    backend.switchToScreen = [this](uint32_t id) {
      if (!switchWorks) return false;
      current = id;
      return true;
    };
    backend.applyEncoder = [this](const HostEncoderSettings& s) {
      applied.push_back(s);
      return engineAccepts;
    };
    backend.send = [this](const std::string& text) { sent.push_back(text); };
    backend.status = [this](const std::string& text) { statuses.push_back(text); };
    responder = std::make_unique<HostDisplayResponder>(std::move(backend));
  }
  std::vector<orvan::OrvanScreenInfoObjc> screens;
  uint32_t current = 0;
  bool switchWorks = true;
  bool engineAccepts = true;
  std::vector<HostEncoderSettings> applied;
  std::vector<std::string> sent;
  std::vector<std::string> statuses;
  std::unique_ptr<HostDisplayResponder> responder;
};

orvan::OrvanScreenInfoObjc Screen(uint32_t id, int w, int h, bool primary, std::string name) {
  orvan::OrvanScreenInfoObjc s;
  s.screenId = id;
  s.width = w;
  s.height = h;
  s.isPrimary = primary;
  s.name = std::move(name);
  return s;
}

TEST(HostDisplayResponder, ListNamesTheCapturedDisplayElseThePrimaryElseTheFirst) {
  HostRig rig;
  rig.responder->handleScreenMessage("scr:list");
  EXPECT_EQ(rig.sent.back(), "scr:list=|cur=0");
  rig.screens = {Screen(5, 1280, 720, false, "left"), Screen(9, 1920, 1080, true, "main;one,x|y=z")};
  rig.responder->handleScreenMessage("scr:list");
  EXPECT_EQ(rig.sent.back(), "scr:list=5,1280,720,0,left;9,1920,1080,1,main one x y z|cur=9");
  rig.screens[1].isPrimary = false;
  EXPECT_EQ(rig.responder->buildScreenListReply(), "scr:list=5,1280,720,0,left;9,1920,1080,0,main one x y z|cur=5");
  rig.current = 9;
  EXPECT_EQ(rig.responder->buildScreenListReply(), "scr:list=5,1280,720,0,left;9,1920,1080,0,main one x y z|cur=9");
}

TEST(HostDisplayResponder, SwitchAnswersWithTheNewDisplayOrAnError) {
  HostRig rig;
  rig.responder->handleScreenMessage("scr:set=7");
  EXPECT_EQ(rig.sent.back(), "scr:cur=7");
  EXPECT_EQ(rig.statuses.back(), "已切到屏幕 7");
  EXPECT_EQ(rig.current, 7u);
  for (const char* bad : {"scr:set=abc", "scr:set=0", "scr:set=-3"}) {
    rig.responder->handleScreenMessage(bad);
    EXPECT_EQ(rig.sent.back(), "scr:err=切屏失败") << bad;
  }
  rig.switchWorks = false;
  rig.responder->handleScreenMessage("scr:set=8");
  EXPECT_EQ(rig.sent.back(), "scr:err=切屏失败");
  EXPECT_EQ(rig.current, 7u);
}

TEST(HostDisplayResponder, EncoderSettingsAreCheckedAppliedAndConfirmed) {
  HostRig rig;
  rig.responder->handleEncoderMessage("cfg:get");
  EXPECT_EQ(rig.sent.back(), "cfg:cur=1920,1080,60,6000");

  rig.responder->handleEncoderMessage("cfg:enc=1280,720,30,3000");
  EXPECT_EQ(rig.sent.back(), "cfg:cur=1280,720,30,3000");
  EXPECT_EQ(rig.statuses.back(), "编码档已改为 1280x720@30fps / 3000kbps");
  rig.responder->handleEncoderMessage("cfg:enc=0,0,24,6000");
  EXPECT_EQ(rig.sent.back(), "cfg:cur=0,0,24,6000");
  EXPECT_EQ(rig.statuses.back(), "编码档已改为 原生分辨率@24fps / 6000kbps");
  ASSERT_EQ(rig.applied.size(), 2u);

  for (const char* bad : {"cfg:enc=1280,0,30,3000", "cfg:enc=1280,720,0,3000", "cfg:enc=1280,720,30,0",
                          "cfg:enc=-1,720,30,3000", "cfg:enc=1280,720,30", "cfg:enc=1280,720,30,3000,1",
                          "cfg:enc=a,b,c,d", "cfg:enc=1280,720,30,3000x", "cfg:enc="}) {
    rig.responder->handleEncoderMessage(bad);
    EXPECT_EQ(rig.sent.back(), "cfg:err=参数非法") << bad;
  }
  EXPECT_EQ(rig.applied.size(), 2u) << "bad settings never reach the engine";

  rig.engineAccepts = false;
  rig.responder->handleEncoderMessage("cfg:enc=1600,900,60,10000");
  EXPECT_EQ(rig.sent.back(), "cfg:err=设置失败");
  EXPECT_EQ(rig.responder->buildEncoderReply(), "cfg:cur=0,0,24,6000") << "refused settings are not kept";
}

// ---- controller ----

struct ControllerRig {
  explicit ControllerRig(IPreferencesStore* preferences = nullptr) {
    auto* row = new QHBoxLayout(&window);
    RemoteDisplayControls::Hooks hooks;
    hooks.channelId = [] { return std::string("123456789"); };
    hooks.preferences = preferences;
    hooks.paired = [this] { return paired; };
    hooks.send = [this](const std::string& text) { sent.push_back(text); };
    hooks.status = [this](const std::string& text) { statuses.push_back(text); };
    controls = std::make_unique<RemoteDisplayControls>(&window, row, std::move(hooks));
  }
  std::string title(QComboBox* popup) { return popup->currentText().toStdString(); }
  QWidget window;
  bool paired = true;
  std::vector<std::string> sent;
  std::vector<std::string> statuses;
  std::unique_ptr<RemoteDisplayControls> controls;
};

TEST(RemoteDisplayControls, DisplayListSwitchAndReset) {
  ControllerRig rig;
  EXPECT_EQ(rig.controls->screenCount(), 0);
  EXPECT_EQ(rig.title(rig.controls->screenPopup()), "(未连接)");

  rig.controls->handleScreenMessage("scr:list=5,1280,720,0,left;;bogus;9,1920,1080,1,main, two|cur=9");
  EXPECT_EQ(rig.controls->screenCount(), 2);
  EXPECT_EQ(rig.statuses.back(), "远端共 2 块屏幕");
  EXPECT_EQ(rig.controls->screenPopup()->itemText(0).toStdString(), "屏幕 5  1280x720  left");
  EXPECT_EQ(rig.title(rig.controls->screenPopup()), "屏幕 9  1920x1080  (主屏)  main, two");
  EXPECT_TRUE(rig.sent.empty()) << "a list from the host sends nothing back";

  rig.controls->selectScreen(1);  // the current one
  EXPECT_TRUE(rig.sent.empty());
  rig.controls->selectScreen(0);
  ASSERT_EQ(rig.sent, std::vector<std::string>{"scr:set=5"});
  EXPECT_EQ(rig.statuses.back(), "正在切换到屏幕 5...");
  rig.controls->handleScreenMessage("scr:err=3");
  EXPECT_EQ(rig.statuses.back(), "远端切屏失败, 错误码: 3");
  EXPECT_EQ(rig.title(rig.controls->screenPopup()), "屏幕 9  1920x1080  (主屏)  main, two");
  rig.controls->handleScreenMessage("scr:cur=5");
  EXPECT_EQ(rig.title(rig.controls->screenPopup()), "屏幕 5  1280x720  left");
  rig.controls->selectScreen(0);
  EXPECT_EQ(rig.sent.size(), 1u) << "already there";

  rig.paired = false;
  rig.controls->selectScreen(1);
  EXPECT_EQ(rig.sent.size(), 1u) << "nothing goes out unpaired";

  rig.controls->handleScreenMessage("scr:list=|cur=0");
  EXPECT_EQ(rig.controls->screenCount(), 0);
  EXPECT_EQ(rig.title(rig.controls->screenPopup()), "(无)");
  rig.controls->handleScreenMessage("scr:list=5,1280,720,1,|cur=5");
  EXPECT_EQ(rig.title(rig.controls->screenPopup()), "屏幕 5  1280x720  (主屏)");
  rig.controls->resetScreenPopup();
  EXPECT_EQ(rig.controls->screenCount(), 0);
  EXPECT_EQ(rig.title(rig.controls->screenPopup()), "(未连接)");
}

TEST(RemoteDisplayControls, EncoderPicksGoOutAndFollowTheHostsAnswer) {
  ControllerRig rig;
  EXPECT_EQ(rig.controls->encoderSummary(), "1920x1080 / 60 fps / 6000 kbps");
  rig.controls->selectEncoder(0, 1);
  ASSERT_EQ(rig.sent.back(), "cfg:enc=0,0,24,6000");
  EXPECT_EQ(rig.statuses.back(), "正在应用 原生分辨率@24fps / 6000kbps...");
  EXPECT_EQ(rig.controls->encoderSummary(), "原生 (不缩放) / 24 fps / 6000 kbps");
  // Indices past the end wrap around.
  rig.controls->selectEncoder(7, 5);
  EXPECT_EQ(rig.sent.back(), "cfg:enc=1280,720,24,6000");

  // The host's answer decides; a value the pop-up lacks is added.
  rig.controls->handleEncoderMessage("cfg:cur=2560,1600,30,3000");
  EXPECT_EQ(rig.controls->encoderSummary(), "2560x1600 / 30 fps / 3000 kbps");
  EXPECT_EQ(rig.statuses.back(), "远端编码档: 2560x1600@30fps / 3000kbps");
  rig.controls->handleEncoderMessage("cfg:cur=1,2,3");
  EXPECT_EQ(rig.controls->encoderSummary(), "2560x1600 / 30 fps / 3000 kbps");

  // A refusal puts the pop-ups back to the last confirmed settings.
  rig.controls->selectEncoder(1, 3);
  EXPECT_EQ(rig.controls->encoderSummary(), "1280x720 / 60 fps / 3000 kbps");
  rig.controls->handleEncoderMessage("cfg:err=参数非法");
  EXPECT_EQ(rig.statuses.back(), "远端设置编码档失败: 参数非法");
  EXPECT_EQ(rig.controls->encoderSummary(), "2560x1600 / 30 fps / 3000 kbps");

  const size_t before = rig.sent.size();
  rig.paired = false;
  rig.controls->selectEncoder(2, 2);
  EXPECT_EQ(rig.sent.size(), before);
}

// The host answers a refusal with its reason as text; the controller shows
// that reason (and a number, from a host that sends one, as an error code).
TEST(RemoteDisplayControls, HostRefusalsShowTheirReason) {
  const struct {
    const char* answer;
    const char* shown;
  } cases[] = {
      {"scr:err=切屏失败", "远端切屏失败: 切屏失败"},
      {"scr:err=3", "远端切屏失败, 错误码: 3"},
      {"scr:err=", "远端切屏失败"},
      {"cfg:err=参数非法", "远端设置编码档失败: 参数非法"},
      {"cfg:err=设置失败", "远端设置编码档失败: 设置失败"},
      {"cfg:err=-2", "远端设置编码档失败, 错误码: -2"},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    const std::string answer = c.answer;
    if (answer.rfind("scr:", 0) == 0) {
      rig.controls->handleScreenMessage(answer);
    } else {
      rig.controls->handleEncoderMessage(answer);
    }
    ASSERT_FALSE(rig.statuses.empty()) << answer;
    EXPECT_EQ(rig.statuses.back(), c.shown) << answer;
  }
}

}  // namespace
}  // namespace kestov

namespace kestov {
namespace {

// The display remembered per device: looked up once per session after the
// first list, by id and signature, else by signature alone.
TEST(RemoteDisplayControls, TheDisplayRememberedForTheDeviceIsChosenAgain) {
  constexpr char kList[] = "scr:list=5,1280,720,0,left;9,1920,1080,1,main|cur=9";
  const std::string key = RemoteDisplayControls::RememberedScreenKey("123456789");
  struct Case {
    const char* name;
    std::optional<nlohmann::json> stored;
    std::vector<std::string> sent;
  } cases[] = {
      {"nothing stored: the current one is remembered", std::nullopt, {}},
      {"same id and signature", nlohmann::json{{"id", 5}, {"sig", "1280,720,left"}}, {"scr:set=5"}},
      {"a new id, found by its signature", nlohmann::json{{"id", 77}, {"sig", "1280,720,left"}}, {"scr:set=5"}},
      {"a display that is gone", nlohmann::json{{"id", 5}, {"sig", "800,600,gone"}}, {}},
      {"the one shown already", nlohmann::json{{"id", 9}, {"sig", "1920,1080,main"}}, {}},
      {"a malformed value", nlohmann::json("5"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    auto preferences = CreateJsonPreferencesStore(dir.filePath("preferences.json").toStdString());
    if (c.stored) preferences->setValue(key, *c.stored);
    ControllerRig rig(preferences.get());
    rig.controls->handleScreenMessage(kList);
    EXPECT_EQ(rig.sent, c.sent);
    if (!c.sent.empty()) EXPECT_EQ(rig.statuses.back(), "切回上次用的屏幕 5...");
    rig.controls->handleScreenMessage(kList);
    EXPECT_EQ(rig.sent, c.sent) << "once per session";
    if (!c.stored) {
      EXPECT_EQ(preferences->value(key), (nlohmann::json{{"id", 9}, {"sig", "1920,1080,main"}}));
    }
    if (!c.sent.empty()) {
      rig.controls->handleScreenMessage("scr:cur=5");
      EXPECT_EQ(preferences->value(key), (nlohmann::json{{"id", 5}, {"sig", "1280,720,left"}}));
    }
  }
  // A new session looks again.
  QTemporaryDir dir;
  auto preferences = CreateJsonPreferencesStore(dir.filePath("preferences.json").toStdString());
  preferences->setValue(key, nlohmann::json{{"id", 5}, {"sig", "1280,720,left"}});
  ControllerRig rig(preferences.get());
  rig.controls->handleScreenMessage(kList);
  rig.controls->resetScreenPopup();
  rig.controls->handleScreenMessage(kList);
  EXPECT_EQ(rig.sent, (std::vector<std::string>{"scr:set=5", "scr:set=5"}));
}

}  // namespace
}  // namespace kestov
