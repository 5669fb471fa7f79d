// The controller's side of the host's system dialogs: the list, the menu
// entries, the press and the answers shown.
#include "session/dialogs/remote_dialogs.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

class RemoteDialogsTest : public ::testing::Test {
 protected:
  RemoteDialogsTest()
      : dialogs({[this] { return paired; }, [this](const std::string& text) { sent.push_back(text); },
                 [this](const std::string& text) { statuses.push_back(text); },
                 [this](const std::string& title, const std::string& text) { alerts.push_back(title + "|" + text); }}) {}

  bool paired = true;
  std::vector<std::string> sent;
  std::vector<std::string> statuses;
  std::vector<std::string> alerts;
  RemoteDialogs dialogs;
  const DialogEntry prompt{"77-0a1b2c3d-0", "lxpolkit", "需要认证", {"取消", "好"}, true};
  const DialogEntry notice{"78-0a1b2c3d-0", "xfce4-notifyd", "", {"OK"}, false};
};

TEST_F(RemoteDialogsTest, MenuSaysWhyThereIsNothingBeforeAndAfterAList) {
  auto entries = dialogs.menuEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "处理对方系统弹窗(对方版本不支持)");
  EXPECT_FALSE(entries[0].enabled);
  dialogs.handleReply("dlg:list=[]");
  entries = dialogs.menuEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "对方没有系统弹窗");
  EXPECT_FALSE(entries[0].enabled);
  dialogs.clear();
  EXPECT_EQ(dialogs.menuEntries()[0].title, "处理对方系统弹窗(对方版本不支持)");
}

TEST_F(RemoteDialogsTest, EachDialogOffersItsButtonsAndTheFillOnlyOnNonRefusingOnes) {
  dialogs.handleReply(DialogListMessage({prompt, notice}));
  const auto entries = dialogs.menuEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title, "对方弹窗:需要认证");
  ASSERT_EQ(entries[0].buttons.size(), 2u);
  EXPECT_EQ(entries[0].buttons[0].title, "取消");
  EXPECT_EQ(entries[0].buttons[0].action, (DialogAction{"77-0a1b2c3d-0", 0, false}));
  EXPECT_EQ(entries[0].buttons[1].title, "好(自动填对方开机密码)");
  EXPECT_EQ(entries[0].buttons[1].action, (DialogAction{"77-0a1b2c3d-0", 1, true}));
  EXPECT_EQ(entries[1].title, "对方弹窗:xfce4-notifyd");
  EXPECT_EQ(entries[1].buttons[0].action, (DialogAction{"78-0a1b2c3d-0", 0, false}));
}

TEST_F(RemoteDialogsTest, AGrowingListIsAnnouncedAShrinkingOneIsNot) {
  dialogs.handleReply(DialogListMessage({prompt}));
  dialogs.handleReply(DialogListMessage({prompt, notice}));
  dialogs.handleReply(DialogListMessage({notice}));
  dialogs.handleReply(DialogListMessage({notice}));
  dialogs.handleReply("dlg:list=[]");
  EXPECT_EQ(statuses, (std::vector<std::string>{"对方有 1 个系统弹窗,可以在「更多」里处理",
                                                "对方有 2 个系统弹窗,可以在「更多」里处理"}));
  EXPECT_TRUE(dialogs.listReceived());
  EXPECT_TRUE(dialogs.dialogs().empty());
}

TEST_F(RemoteDialogsTest, AListThatIsNotAnArrayIsIgnored) {
  dialogs.handleReply(DialogListMessage({prompt}));
  for (const char* text : {"dlg:list={}", "dlg:list=oops", "dlg:list=\"[]\""}) dialogs.handleReply(text);
  EXPECT_EQ(dialogs.dialogs().size(), 1u);
}

TEST_F(RemoteDialogsTest, PressIsSentOnlyWhilePaired) {
  EXPECT_TRUE(dialogs.act({"77-0a1b2c3d-0", 1, true}));
  EXPECT_EQ(sent, std::vector<std::string>{"dlg:act=77-0a1b2c3d-0,1,1"});
  EXPECT_EQ(statuses.back(), "正在处理对方的系统弹窗…");
  paired = false;
  EXPECT_FALSE(dialogs.act({"77-0a1b2c3d-0", 0, false}));
  EXPECT_EQ(sent.size(), 1u);
  dialogs.requestList();
  EXPECT_EQ(sent.back(), "dlg:get");
}

TEST_F(RemoteDialogsTest, AnswersShowInStatusAndFailuresInAnAlert) {
  dialogs.handleReply("dlg:ok");
  EXPECT_EQ(statuses.back(), "已处理对方的系统弹窗");
  EXPECT_TRUE(alerts.empty());
  struct Case {
    const char* reply;
    const char* text;
  } cases[] = {
      {"dlg:err=nopassword",
       "对方没有设置开机密码:要在对方电脑首页的「锁屏解锁」里填一次,才能替它填授权框。也可以先点「取消」。"},
      {"dlg:err=gone", "这个弹窗已经没了(可能被关掉了,或换成了另一个)。"},
      {"dlg:err=failed", "没能按下这个按钮。"},
  };
  for (const Case& c : cases) {
    dialogs.handleReply(c.reply);
    EXPECT_EQ(statuses.back(), c.text);
    EXPECT_EQ(alerts.back(), std::string("对方的系统弹窗没有处理成功|") + c.text);
  }
}

}  // namespace
}  // namespace kestov
