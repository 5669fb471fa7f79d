// The controller's focus toast: shown for the host's foreground on another
// display, over the top of the picture; hidden for the shown display and on
// the host's switch; a click switches the host there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QWidget>

#include <map>
#include <memory>
#include <vector>

#include "session/wiring/focus_toast.h"

namespace kestov {
namespace {

struct ToastRig {
  ToastRig() {
    window.resize(800, 600);
    picture = new QWidget(&window);
    picture->setGeometry(0, 60, 800, 540);
    toast = std::make_unique<FocusToast>(&window, picture, [this](int id) { switched.push_back(id); });
    window.show();
  }
  void follow(const std::string& text, int current = 301) {
    toast->followScreenMessage(text, current, [this](int id) { return titles.count(id) ? titles[id] : ""; });
  }
  QPushButton* label() { return window.findChild<QPushButton*>(); }

  QWidget window;
  QWidget* picture;
  std::map<int, std::string> titles = {{301, "屏幕 301  1920x1080  (主屏)"}, {302, "屏幕 302  1280x1024"}};
  std::vector<int> switched;
  std::unique_ptr<FocusToast> toast;
};

TEST(FocusToastTest, ShowsWhereTheHostsFocusIsAndSwitchesThereOnAClick) {
  ToastRig rig;
  rig.follow("scr:focus=302,Editor");
  ASSERT_TRUE(rig.toast->visible());
  EXPECT_EQ(rig.toast->screenId(), 302);
  EXPECT_EQ(rig.toast->text(), "「Editor」在「屏幕 302  1280x1024」上 · 点击切过去");
  const QRect place = rig.label()->geometry();
  EXPECT_EQ(place.top(), 60 + 8);
  EXPECT_NEAR(place.center().x(), 400, 2);
  EXPECT_EQ(place.height(), 34);
  rig.label()->click();
  EXPECT_EQ(rig.switched, std::vector<int>{302});
  EXPECT_FALSE(rig.toast->visible());
  EXPECT_EQ(rig.toast->screenId(), -1);
}

TEST(FocusToastTest, HiddenForTheShownDisplayAndWhenTheHostSwitched) {
  ToastRig rig;
  rig.follow("scr:focus=302");
  EXPECT_EQ(rig.toast->text(), "对方正在操作的窗口在「屏幕 302  1280x1024」 · 点击切过去");
  rig.follow("scr:focus=301,Terminal");
  EXPECT_FALSE(rig.toast->visible());
  rig.follow("scr:focus=302,Editor");
  rig.follow("scr:cur=302", 302);
  EXPECT_FALSE(rig.toast->visible());
  // A display the pop-up does not list shows nothing.
  rig.follow("scr:focus=999,Editor");
  EXPECT_FALSE(rig.toast->visible());
  EXPECT_TRUE(rig.switched.empty());
}

}  // namespace
}  // namespace kestov
