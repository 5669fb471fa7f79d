// The prv: family on the controller: the privacy check box shows only what
// the host confirmed, asks again when the host is silent, and says when a
// switch went unanswered.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "fake_scheduler.h"
#include "session/wiring/remote_privacy_controls.h"

namespace kestov {
namespace {

struct ControllerRig {
  ControllerRig() {
    auto* row = new QHBoxLayout(&window);
    RemotePrivacyControls::Hooks hooks;
    hooks.paired = [this] { return paired; };
    hooks.send = [this](const std::string& text) { sent.push_back(text); };
    hooks.status = [this](const std::string& text) { statuses.push_back(text); };
    hooks.log = [this](const std::string& line) { logs.push_back(line); };
    controls = std::make_unique<RemotePrivacyControls>(&window, row, scheduler, std::move(hooks));
  }
  Qt::CheckState box() const { return controls->checkBox()->checkState(); }
  bool boxEnabled() const { return controls->checkBox()->isEnabled(); }
  bool retryEnabled() const { return controls->retryButton()->isEnabled(); }
  std::string label() const { return controls->label()->text().toStdString(); }
  // What a click on the check box does.
  void click() { controls->checkBox()->click(); }

  QWidget window;
  testing::FakeScheduler scheduler;
  bool paired = true;
  std::vector<std::string> sent;
  std::vector<std::string> statuses;
  std::vector<std::string> logs;
  std::unique_ptr<RemotePrivacyControls> controls;
};

TEST(RemotePrivacyControls, NothingIsShownOnUntilTheHostConfirmsIt) {
  ControllerRig rig;
  EXPECT_EQ(rig.box(), Qt::PartiallyChecked);
  EXPECT_FALSE(rig.boxEnabled());
  rig.controls->requestStatus();
  EXPECT_EQ(rig.sent, std::vector<std::string>{"prv:get"});
  EXPECT_EQ(rig.label(), "正在检测被控端，尚未确认隐私状态");
  rig.controls->handleMessage("prv:cur=0");
  EXPECT_EQ(rig.box(), Qt::Unchecked);
  EXPECT_TRUE(rig.boxEnabled());
  EXPECT_EQ(rig.label(), "已关闭：被控端已确认隐私屏关闭");

  // A switch: mixed and locked until the host answers.
  rig.click();
  EXPECT_EQ(rig.sent.back(), "prv:set=1");
  EXPECT_EQ(rig.box(), Qt::PartiallyChecked);
  EXPECT_FALSE(rig.boxEnabled());
  EXPECT_FALSE(rig.retryEnabled());
  EXPECT_EQ(rig.label(), "正在切换，尚未收到被控端确认");
  EXPECT_EQ(rig.statuses.back(), "正在切换本地遮屏，等待被控端确认…");
  rig.controls->handleMessage("prv:cur=1");
  EXPECT_EQ(rig.box(), Qt::Checked);
  EXPECT_TRUE(rig.controls->remotePrivacyEnabled());
  EXPECT_EQ(rig.label(), "已开启：被控端已确认隐私屏");
  EXPECT_EQ(rig.logs.back(), "[隐私屏] 被控端: 开");

  // The host could not keep the shields up: off, with the host's reason.
  rig.controls->handleMessage("prv:cur=0");
  rig.controls->handleMessage("prv:err=过滤采集失败或超时，已恢复本地显示");
  EXPECT_EQ(rig.box(), Qt::Unchecked);
  EXPECT_TRUE(rig.boxEnabled());
  EXPECT_EQ(rig.label(), "过滤采集失败或超时，已恢复本地显示");
  EXPECT_EQ(rig.statuses.back(), "过滤采集失败或超时，已恢复本地显示");
}

TEST(RemotePrivacyControls, ASwitchWithoutAnswerStaysUnconfirmed) {
  ControllerRig rig;
  rig.controls->requestStatus();
  rig.controls->handleMessage("prv:cur=0");
  rig.click();
  rig.scheduler.advance(17.9);
  EXPECT_EQ(rig.box(), Qt::PartiallyChecked);
  EXPECT_FALSE(rig.retryEnabled());
  rig.scheduler.advance(0.2);
  EXPECT_EQ(rig.box(), Qt::PartiallyChecked);
  EXPECT_FALSE(rig.boxEnabled());
  EXPECT_TRUE(rig.retryEnabled());
  EXPECT_EQ(rig.label(), "操作结果未确认，请点“检测”重新查询");
  EXPECT_EQ(rig.statuses.back(), "隐私屏操作结果未确认，请点检测查询被控端状态");
  // "检测" asks again; the answer settles it.
  rig.controls->retryButton()->click();
  EXPECT_EQ(rig.sent.back(), "prv:get");
  rig.controls->handleMessage("prv:cur=1");
  EXPECT_EQ(rig.box(), Qt::Checked);
  EXPECT_EQ(rig.scheduler.pendingDelayed(), 0u);
}

TEST(RemotePrivacyControls, ASilentHostIsAskedThreeTimes) {
  ControllerRig rig;
  rig.controls->requestStatus();
  rig.scheduler.advance(2.1);
  rig.scheduler.advance(2.1);
  EXPECT_EQ(rig.sent, (std::vector<std::string>{"prv:get", "prv:get", "prv:get"}));
  EXPECT_TRUE(rig.logs.empty());
  rig.scheduler.advance(2.1);
  EXPECT_EQ(rig.sent.size(), 3u);
  EXPECT_EQ(rig.box(), Qt::PartiallyChecked);
  EXPECT_FALSE(rig.boxEnabled());
  EXPECT_TRUE(rig.retryEnabled());
  EXPECT_EQ(rig.label(), "被控端未回应，隐私屏不可用；未确认开启");
  EXPECT_EQ(rig.logs, std::vector<std::string>{"[privacy] capability probe timed out after 3 attempts; remote state unknown"});
  // Unconfirmed: a click switches nothing.
  rig.controls->checkBox()->setEnabled(true);
  rig.click();
  EXPECT_EQ(rig.sent.size(), 3u);
  EXPECT_EQ(rig.box(), Qt::PartiallyChecked);
}

TEST(RemotePrivacyControls, ReasonCodesAreShownAsTextAndOthersAsTheyCame) {
  const struct {
    const char* reason;
    const char* shown;
  } cases[] = {
      {"access-denied", "被控端权限不足（需要由服务以 SYSTEM 身份运行）"},
      {"busy", "正在切换，请稍候再试"},
      {"display-timeout", "虚拟屏没有出现"},
      {"driver-missing", "被控端没有安装虚拟屏驱动"},
      {"input-block-failed", "无法屏蔽被控机本地键鼠"},
      {"restore-failed", "恢复被控机显示布局失败，被控端会自动重试"},
      {"topology-failed", "切换显示布局失败"},
      {"unsupported", "unsupported"},
      {"切换遮屏失败，请等待画面开始并检查权限、快捷键和 SDK 版本", "切换遮屏失败，请等待画面开始并检查权限、快捷键和 SDK 版本"},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.controls->handleMessage(std::string("prv:err=") + c.reason);
    EXPECT_EQ(rig.label(), c.shown);
    // Without a confirmed capability the state stays unknown.
    EXPECT_EQ(rig.box(), Qt::PartiallyChecked);
    EXPECT_FALSE(rig.boxEnabled());
  }
}

TEST(RemotePrivacyControls, TheSessionsEndForgetsTheState) {
  ControllerRig rig;
  rig.controls->requestStatus();
  rig.controls->handleMessage("prv:cur=1");
  rig.click();
  rig.paired = false;
  rig.controls->reset();
  EXPECT_EQ(rig.box(), Qt::PartiallyChecked);
  EXPECT_FALSE(rig.boxEnabled());
  EXPECT_FALSE(rig.retryEnabled());
  EXPECT_EQ(rig.scheduler.pendingDelayed(), 0u);
}

}  // namespace
}  // namespace kestov
