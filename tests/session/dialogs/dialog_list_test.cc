// The "dlg:" family's texts and rules: ids, the list's JSON, the press
// request, the menu texts, and which programs and windows count.
#include "session/dialogs/dialog_list.h"

#include <gtest/gtest.h>

#include "session/dialogs/system_dialogs.h"

namespace kestov {
namespace {

TEST(DialogListTest, Fnv1aMatchesKnownValuesAndStopsAtZeroByte) {
  struct Case {
    std::string bytes;
    uint32_t hash;
  } cases[] = {
      {"", 0x811c9dc5u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
      {std::string("foo\0bar", 7), 0xa9f37ed7u},  // as "foo"
      {"foo", 0xa9f37ed7u},
  };
  for (const Case& c : cases) EXPECT_EQ(Fnv1a32(c.bytes), c.hash) << c.bytes;
}

TEST(DialogListTest, IdIsPidHashOfTextAndButtonsAndCountInScan) {
  // Text directly followed by the buttons joined with "|".
  const std::string text = JoinDialogTexts({"需要认证", "请输入密码"});
  EXPECT_EQ(text, "需要认证 请输入密码");
  char expected[32];
  std::snprintf(expected, sizeof expected, "42-%08x", Fnv1a32(text + "取消|认证"));
  EXPECT_EQ(DialogPidHash(42, text, {"取消", "认证"}), expected);
  // Lower-case hex, eight digits even for a small hash.
  EXPECT_EQ(DialogPidHash(7, "", {}), "7-811c9dc5");

  DialogIdCounter counter;
  EXPECT_EQ(counter.next("7-811c9dc5"), "7-811c9dc5-0");
  EXPECT_EQ(counter.next("8-811c9dc5"), "8-811c9dc5-0");
  EXPECT_EQ(counter.next("7-811c9dc5"), "7-811c9dc5-1");
  EXPECT_EQ(counter.next("7-811c9dc5"), "7-811c9dc5-2");
}

TEST(DialogListTest, OnlyWellFormedIdsAreLookedFor) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {
      {"123-0a1b2c3d-0", true}, {"1-811c9dc5-17", true},  {"", false},
      {"-", false},             {"123", false},           {"123-0a1b2c3d", false},
      {"123-0A1B2C3D-0", false}, {"123-0a1b2c3-0", false}, {"x-0a1b2c3d-0", false},
      {"123-0a1b2c3d-", false}, {"123--0a1b2c3d-0", false}, {"123-0a1b2c3g-0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWellFormedDialogId(c.id), c.ok) << c.id;
  EXPECT_EQ(DialogIdPrefix("123-0a1b2c3d-4"), "123-0a1b2c3d-");
}

TEST(DialogListTest, ListJsonRoundTripsAndOnlyArraysAreTaken) {
  const std::vector<DialogEntry> dialogs = {
      {"5-0a1b2c3d-0", "polkit", "需要认证", {"取消", "认证"}, true},
      {"6-0a1b2c3d-0", "portal", "", {"OK"}, false},
  };
  const std::string message = DialogListMessage(dialogs);
  ASSERT_EQ(message.rfind("dlg:list=[", 0), 0u);
  EXPECT_EQ(message.find('\n'), std::string::npos);  // compact
  EXPECT_EQ(ParseDialogList(message.substr(9)), dialogs);
  EXPECT_EQ(DialogListJson({}), "[]");

  struct Case {
    const char* json;
    std::optional<size_t> entries;
  } cases[] = {
      {"[]", 0},
      {"{}", std::nullopt},
      {"\"x\"", std::nullopt},
      {"[1,{\"id\":\"a\"}]", 1},  // a non-object element is skipped
      {"[{\"buttons\":\"x\",\"password\":\"yes\"}]", 1},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseDialogList(c.json);
    ASSERT_EQ(parsed.has_value(), c.entries.has_value()) << c.json;
    if (parsed) EXPECT_EQ(parsed->size(), *c.entries) << c.json;
  }
  // Missing or mistyped keys read as empty.
  const auto odd = ParseDialogList("[{\"buttons\":\"x\",\"password\":\"yes\"}]");
  EXPECT_TRUE((*odd)[0].buttons.empty());
  EXPECT_FALSE((*odd)[0].password);
}

TEST(DialogListTest, PressRequestNeedsExactlyThreeFields) {
  struct Case {
    const char* text;
    std::optional<DialogAction> action;
  } cases[] = {
      {"dlg:act=5-0a1b2c3d-0,1,1", DialogAction{"5-0a1b2c3d-0", 1, true}},
      {"dlg:act=5-0a1b2c3d-0,0,0", DialogAction{"5-0a1b2c3d-0", 0, false}},
      {"dlg:act=5-0a1b2c3d-0,2,yes", DialogAction{"5-0a1b2c3d-0", 2, false}},  // only "1" fills
      {"dlg:act=5-0a1b2c3d-0,x,1", DialogAction{"5-0a1b2c3d-0", 0, true}},    // no number: 0
      {"dlg:act=5-0a1b2c3d-0,-3,0", DialogAction{"5-0a1b2c3d-0", -3, false}},
      {"dlg:act=5-0a1b2c3d-0,99999999999999999999,0", DialogAction{"5-0a1b2c3d-0", -1, false}},
      {"dlg:act=5-0a1b2c3d-0,1", std::nullopt},
      {"dlg:act=5-0a1b2c3d-0,1,1,1", std::nullopt},
      {"dlg:act=", std::nullopt},
      {"dlg:get", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDialogAct(c.text), c.action) << c.text;
  EXPECT_EQ(DialogActMessage({"5-0a1b2c3d-1", 1, true}), "dlg:act=5-0a1b2c3d-1,1,1");
  EXPECT_EQ(DialogActMessage({"5-0a1b2c3d-1", 0, false}), "dlg:act=5-0a1b2c3d-1,0,0");
}

TEST(DialogListTest, MenuTextsCutLongTextsAndMarkTheFill) {
  DialogEntry dialog{"1-0a1b2c3d-0", "polkit", "", {"取消", "好"}, true};
  EXPECT_EQ(PeerDialogMenuTitle(dialog), "对方弹窗:polkit");
  dialog.text = std::string(36, 'a');
  EXPECT_EQ(PeerDialogMenuTitle(dialog), "对方弹窗:" + std::string(36, 'a'));
  dialog.text = std::string(40, 'b');
  EXPECT_EQ(PeerDialogMenuTitle(dialog), "对方弹窗:" + std::string(36, 'b') + "…");
  // Characters, not bytes: 40 Chinese characters show as 36.
  std::string chinese;
  for (int i = 0; i < 40; ++i) chinese += "认";
  dialog.text = chinese;
  EXPECT_EQ(PeerDialogMenuTitle(dialog), "对方弹窗:" + chinese.substr(0, 36 * 3) + "…");

  struct Case {
    const char* button;
    bool password;
    const char* title;
  } cases[] = {
      {"好", true, "好(自动填对方开机密码)"},
      {"取消", true, "取消"},
      {"不允许", true, "不允许"},
      {"拒绝", true, "拒绝"},
      {"Cancel", true, "Cancel"},
      {"Don\u2019t Allow", true, "Don\u2019t Allow"},
      {"Don't Allow", true, "Don't Allow"},
      {"Deny", true, "Deny"},
      {"Authenticate", true, "Authenticate(自动填对方开机密码)"},
      {"好", false, "好"},
  };
  for (const Case& c : cases) {
    dialog.password = c.password;
    EXPECT_EQ(PeerDialogButtonTitle(dialog, c.button), c.title) << c.button;
  }
}

TEST(DialogListTest, ErrorTextsPerReason) {
  EXPECT_EQ(DialogErrorText("nopassword"),
            "对方没有设置开机密码:要在对方电脑首页的「锁屏解锁」里填一次,才能替它填授权框。也可以先点「取消」。");
  EXPECT_EQ(DialogErrorText("gone"), "这个弹窗已经没了(可能被关掉了,或换成了另一个)。");
  EXPECT_EQ(DialogErrorText("failed"), "没能按下这个按钮。");
  EXPECT_EQ(DialogErrorText("other"), "没能按下这个按钮。");
}

TEST(SystemDialogRulesTest, WhichProgramsAreExaminedAndWhichMayGetThePassword) {
  struct Case {
    const char* program;
    bool own;
    bool trusted;  // the system's executable, in a process of its own
    bool examined;
    bool ownProgram;
    bool password;
  } cases[] = {
      {"polkit-gnome-authentication-agent-1", false, true, true, false, true},
      {"polkit-kde-authentication-agent-1", false, true, true, false, true},
      {"lxpolkit", false, true, true, false, true},
      {"gcr-prompter", false, true, true, false, true},
      {"ssh-askpass", false, true, true, false, false},
      {"pinentry-gnome3", false, true, true, false, false},
      {"xdg-desktop-portal-gtk", false, true, true, false, false},
      {"xfce4-notifyd", false, true, true, false, false},
      {"firefox", false, true, false, false, false},
      {"", false, false, false, false, false},
      {"kestovvexi", true, false, true, true, false},
      // Named in VEXI_DIALOG_AGENTS: listed and pressed, never filled, even
      // when it is a trusted system program.
      {"my-agent", false, true, true, false, false},
      // Only the name of an agent: listed, never given the password.
      {"polkit-gnome-authentication-agent-1", false, false, true, false, false},
      {"gcr-prompter", false, false, true, false, false},
      {"my-agent", false, false, true, false, false},
  };
  for (const Case& c : cases) {
    const DialogAgent agent = ClassifyDialogAgent(c.program, c.own, c.trusted, {"my-agent"});
    EXPECT_EQ(agent.examined, c.examined) << c.program;
    EXPECT_EQ(agent.ownProgram, c.ownProgram) << c.program;
    EXPECT_EQ(agent.asksLoginPassword, c.password) << c.program;
  }
}

TEST(SystemDialogRulesTest, AgentsShowEveryWindowThisProgramOnlyItsDialogs) {
  const DialogAgent agent = ClassifyDialogAgent("lxpolkit", false, true, {});
  const DialogAgent own = ClassifyDialogAgent("kestovvexi", true, false, {});
  const DialogAgent other = ClassifyDialogAgent("firefox", false, true, {});
  struct Case {
    DialogNodeKind kind;
    bool agent;
    bool own;
  } cases[] = {
      {DialogNodeKind::kWindow, true, false},
      {DialogNodeKind::kDialogWindow, true, true},
      {DialogNodeKind::kButton, false, false},
      {DialogNodeKind::kOther, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DialogWindowCounts(agent, c.kind), c.agent) << static_cast<int>(c.kind);
    EXPECT_EQ(DialogWindowCounts(own, c.kind), c.own) << static_cast<int>(c.kind);
    EXPECT_FALSE(DialogWindowCounts(other, c.kind));
  }
}

TEST(SystemDialogRulesTest, PressFindsExactIdElseSamePidAndHashUnlessFilling) {
  const std::vector<std::string> open = {"5-0a1b2c3d-0", "6-11111111-0", "6-11111111-1"};
  struct Case {
    const char* id;
    bool filling;
    int found;
  } cases[] = {
      {"6-11111111-1", false, 2},
      {"6-11111111-1", true, 2},
      {"5-0a1b2c3d-1", false, 0},  // "-0" closed, "-1" became "-0"
      {"5-0a1b2c3d-1", true, -1},  // the password goes only where pointed
      {"7-0a1b2c3d-0", false, -1},
      {"5", false, -1},            // no "-": not a prefix of everything
      {"", false, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(FindDialogForPress(open, c.id, c.filling), c.found) << c.id;
}

}  // namespace
}  // namespace kestov
