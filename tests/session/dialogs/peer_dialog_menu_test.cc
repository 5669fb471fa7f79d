// The More menu's entries for the host's system dialogs, as a person sees
// and picks them.
#include "session/wiring/peer_dialog_menu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "session/dialogs/remote_dialogs.h"

namespace kestov {
namespace {

struct MenuRig {
  MenuRig()
      : dialogs({[this] { return paired; }, [this](const std::string& text) { sent.push_back(text); },
                 [](const std::string&) {}, nullptr}) {}
  // The menu's lines below its separator: title, enabled, and the titles of
  // a submenu's items.
  std::vector<std::string> lines() {
    QMenu menu;
    AddPeerDialogItemsToMenu(menu, dialogs);
    std::vector<std::string> out;
    for (QAction* action : menu.actions()) {
      if (action->isSeparator()) {
        out.push_back("---");
        continue;
      }
      std::string line = action->text().toStdString() + (action->isEnabled() ? "" : " [disabled]");
      if (QMenu* sub = action->menu())
        for (QAction* item : sub->actions()) line += " / " + item->text().toStdString();
      out.push_back(line);
    }
    return out;
  }
  // Picks button `button` of dialog entry `dialog` as a person would.
  void pick(int dialog, int button) {
    QMenu menu;
    AddPeerDialogItemsToMenu(menu, dialogs);
    menu.actions().at(1 + dialog)->menu()->actions().at(button)->trigger();
  }

  bool paired = true;
  std::vector<std::string> sent;
  RemoteDialogs dialogs;
};

TEST(PeerDialogMenuTest, EntriesFollowTheHostsList) {
  MenuRig rig;
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{"---", "处理对方系统弹窗(对方版本不支持) [disabled]"}));
  rig.dialogs.handleReply("dlg:list=[]");
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{"---", "对方没有系统弹窗 [disabled]"}));
  rig.dialogs.handleReply(DialogListMessage({{"9-0a1b2c3d-0", "lxpolkit", "需要认证", {"取消", "好"}, true},
                                             {"10-0a1b2c3d-0", "portal", "", {"OK"}, false}}));
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{"---", "对方弹窗:需要认证 / 取消 / 好(自动填对方开机密码)",
                                                   "对方弹窗:portal / OK"}));
}

TEST(PeerDialogMenuTest, APickSendsThePressOnlyWhilePaired) {
  MenuRig rig;
  rig.dialogs.handleReply(DialogListMessage({{"9-0a1b2c3d-0", "lxpolkit", "需要认证", {"取消", "好"}, true}}));
  rig.pick(0, 1);
  rig.pick(0, 0);
  EXPECT_EQ(rig.sent, (std::vector<std::string>{"dlg:act=9-0a1b2c3d-0,1,1", "dlg:act=9-0a1b2c3d-0,0,0"}));
  rig.paired = false;
  rig.pick(0, 1);
  EXPECT_EQ(rig.sent.size(), 2u);
}

}  // namespace
}  // namespace kestov
