// The control window's chrome over the picture: the toolbar's name and
// places, folding, its buttons, the statistics box, and menus that act
// exactly as the pop-ups they mirror.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QWidget>

#include "session/wiring/session_chrome.h"

namespace kestov {
namespace {

TEST(SessionChromeTest, NameIsTheStoredOneElseTheCodeInGroupsOfThree) {
  struct Case {
    const char* code;
    const char* stored;
    const char* shown;
  } cases[] = {
      {"123456789", "", "123 456 789"},
      {"123456789", "办公室", "办公室"},
      {"8f3a6c0e1b2d4f5a6b7c8d9e0f1a2b3c", "", "8f3a6c0e1b2d4f5a6b7c8d9e0f1a2b3c"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionChrome::DisplayName(c.code, c.stored), c.shown) << c.code;
}

struct ChromeRig {
  ChromeRig() {
    container.resize(1280, 800);
    SessionChrome::Actions actions;
    actions.screens = [this](QPushButton* anchor) { asked.push_back("screens:" + anchor->text().toStdString()); };
    actions.quality = [this](QPushButton*) { asked.push_back("quality"); };
    actions.more = [this](QPushButton*) { asked.push_back("more"); };
    actions.privacy = [this] { asked.push_back("privacy"); };
    actions.disconnect = [this] { asked.push_back("disconnect"); };
    chrome = new SessionChrome(&container, std::move(actions));
    container.show();
  }
  QWidget container;
  SessionChrome* chrome;
  std::vector<std::string> asked;
};

TEST(SessionChromeTest, ToolbarStaysCentredAtTheTopAndFoldsIntoATab) {
  ChromeRig rig;
  rig.chrome->setName("123 456 789");
  const QRect bar = rig.chrome->bar()->geometry();
  EXPECT_EQ(bar.top(), 10);
  EXPECT_EQ(bar.height(), 46);
  EXPECT_NEAR(bar.center().x(), 640, 1);
  const int narrow = bar.width();
  rig.chrome->setName("一个很长很长很长很长很长很长很长很长很长很长的设备名字");
  EXPECT_GT(rig.chrome->bar()->width(), narrow);
  EXPECT_LE(rig.chrome->bar()->width(), narrow + 220);
  rig.container.resize(900, 700);
  EXPECT_NEAR(rig.chrome->bar()->geometry().center().x(), 450, 1);

  rig.chrome->button("▲")->click();
  EXPECT_TRUE(rig.chrome->collapsed());
  EXPECT_FALSE(rig.chrome->bar()->isVisible());
  EXPECT_TRUE(rig.chrome->tab()->isVisible());
  EXPECT_EQ(rig.chrome->belowToolbar(), 4 + 26);
  rig.chrome->button("▼")->click();
  EXPECT_FALSE(rig.chrome->collapsed());
  EXPECT_EQ(rig.chrome->belowToolbar(), 10 + 46);

  for (const char* title : {"切换屏幕", "画质", "隐私屏", "更多", "断开"}) rig.chrome->button(title)->click();
  EXPECT_EQ(rig.asked, (std::vector<std::string>{"screens:切换屏幕", "quality", "privacy", "more", "disconnect"}));

  rig.chrome->setPaired(true);
  EXPECT_TRUE(rig.chrome->dotGreen());
}

TEST(SessionChromeTest, StatisticsBoxSitsInTheCornerOnlyWhileThereAreStatistics) {
  ChromeRig rig;
  EXPECT_FALSE(rig.chrome->statisticsBox()->isVisible());
  rig.chrome->setStatistics("00:00:05\n1920x1080 H264");
  EXPECT_TRUE(rig.chrome->statisticsBox()->isVisible());
  EXPECT_EQ(rig.chrome->statisticsBox()->geometry(), QRect(1280 - 12 - 160, 800 - 12 - 152, 160, 152));
  rig.container.resize(1000, 600);
  EXPECT_EQ(rig.chrome->statisticsBox()->geometry().bottomRight(), QPoint(1000 - 12 - 1, 600 - 12 - 1));
  rig.chrome->setStatistics("");
  EXPECT_FALSE(rig.chrome->statisticsBox()->isVisible());
}

TEST(SessionChromeTest, MenuItemsActAsPicksInTheirPopup) {
  QComboBox fps;
  fps.addItems({"15 fps", "24 fps", "30 fps", "60 fps"});
  fps.setCurrentIndex(3);
  std::vector<int> picks;
  QObject::connect(&fps, QOverload<int>::of(&QComboBox::activated), [&](int index) { picks.push_back(index); });
  QMenu menu;
  AddPopupItemsToMenu(&fps, &menu);
  ASSERT_EQ(menu.actions().size(), 4);
  EXPECT_TRUE(menu.actions()[3]->isChecked());
  EXPECT_FALSE(menu.actions()[0]->isChecked());
  menu.actions()[2]->trigger();
  EXPECT_EQ(fps.currentIndex(), 2);
  EXPECT_EQ(picks, std::vector<int>{2});

  // A disabled pop-up gives disabled items that do nothing.
  fps.setEnabled(false);
  QMenu disabled;
  AddPopupItemsToMenu(&fps, &disabled);
  EXPECT_FALSE(disabled.actions()[0]->isEnabled());
  disabled.actions()[0]->trigger();
  EXPECT_EQ(fps.currentIndex(), 2);
  EXPECT_EQ(picks.size(), 1u);
}

}  // namespace
}  // namespace kestov
