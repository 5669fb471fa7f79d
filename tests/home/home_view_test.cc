// The home view as a person drives it: keys, clicks, menus, the wheel.
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QWheelEvent>

#include "home/home_view_fixture.h"

namespace kestov {
namespace {

using Calls = std::vector<std::string>;

void Type(QLineEdit* edit, const QString& text) {
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(edit, &press);
  }
}

void PressReturn(QLineEdit* edit) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(edit, &press);
}

// Waits (generously) for `done`, running the event loop.
template <typename F>
bool WaitFor(F done, int ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST(HomeViewTest, ATypedCodeConnectsToItsDigitsAndAnEmptyOneFocusesTheInput) {
  test::HomeViewFixture f;
  QLineEdit* edit = f.view().input();
  Type(edit, QStringLiteral("123-456 789"));
  PressReturn(edit);
  EXPECT_EQ(f.calls, Calls{"connect:123456789"});

  f.calls.clear();
  edit->setText(QStringLiteral(" - "));
  edit->clearFocus();
  f.click(f.view().layout().rcConnect.center());
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(WaitFor([&] { return edit->hasFocus(); }));
  // A press in the input box (outside the field itself) focuses it too.
  edit->clearFocus();
  f.click(f.view().layout().rcInput.topLeft() + QPointF(4, 4));
  EXPECT_TRUE(WaitFor([&] { return edit->hasFocus(); }));
}

TEST(HomeViewTest, ClicksActivateTheControlThatWasPressedAndReleased) {
  test::HomeViewFixture f;
  f.populate();
  const HomeLayout& l = f.view().layout();
  ASSERT_EQ(l.rcMine.size(), 3u);
  ASSERT_EQ(l.rcRecent.size(), 2u);  // this machine's own id is no card
  struct Case {
    const char* what;
    QPointF point;
    Calls calls;
  } cases[] = {
      {"tile", l.rcMine[0].topLeft() + QPointF(20, 20), {"connect:111111111"}},
      {"offline tile", l.rcMine[1].topLeft() + QPointF(20, 20), {}},
      {"file button", l.rcMineFile[0].center(), {"sendFile:111111111"}},
      {"disconnect button", TileDisconnectRect(l.rcMine[2]).center(), {"disconnect:333333333"}},
      {"recent card", l.rcRecent[1].center(), {"connect:555555555"}},
      {"account (signed in)", l.rcAccount.center(), {"logout"}},
      {"refresh PIN", l.rcRefresh.center(), {"refreshPin"}},
      {"password", l.rcPwdEdit.center(), {"editPassword"}},
      {"remote unlock", l.rcUnlockEdit.center(), {"editRemoteUnlock"}},
      {"host sends a file", l.rcHostSend.center(), {"hostSendFile"}},
      {"host disconnects", l.rcHostDisconnect.center(), {"hostDisconnect"}},
      {"empty page", QPointF(1150, 20), {}},
  };
  for (const Case& c : cases) {
    f.calls.clear();
    f.click(c.point);
    EXPECT_EQ(f.calls, c.calls) << c.what;
  }
  EXPECT_EQ(f.view().input()->text(), QStringLiteral("555555555"));  // a card writes its id into the input
  EXPECT_EQ(f.view().model().status(), "这台设备现在离线,连接不上。等它上线后再试。");

  // Down on one tile and up on another, or a right click: nothing.
  f.calls.clear();
  f.mouse(QEvent::MouseButtonPress, l.rcMine[0].center());
  f.mouse(QEvent::MouseButtonRelease, l.rcMine[2].center());
  f.mouse(QEvent::MouseButtonPress, l.rcMine[0].center(), Qt::RightButton);
  f.mouse(QEvent::MouseButtonRelease, l.rcMine[0].center(), Qt::RightButton);
  EXPECT_TRUE(f.calls.empty());
  // A double click opens the device once.
  f.mouse(QEvent::MouseButtonPress, l.rcRecent[0].center());
  f.mouse(QEvent::MouseButtonRelease, l.rcRecent[0].center());
  f.mouse(QEvent::MouseButtonDblClick, l.rcRecent[0].center());
  f.mouse(QEvent::MouseButtonRelease, l.rcRecent[0].center());
  EXPECT_EQ(f.calls, Calls{"connect:444444444"});

  // The password's show button toggles its clear display; host stopped, the
  // copy button starts it; signed out, the account button signs in.
  f.view().setAccessPassword("abc12345");
  f.click(f.view().layout().rcPwdShow.center());
  EXPECT_TRUE(f.view().model().pwdVisible());
  f.calls.clear();
  f.view().setHostRunning(false, "", false, false);
  f.view().setAccount("");
  f.click(f.view().layout().rcCopy.center());
  f.click(f.view().layout().rcRefresh.center());
  f.click(f.view().layout().rcAccount.center());
  EXPECT_EQ(f.calls, (Calls{"startHost", "login"}));
}

TEST(HomeViewTest, CopyPutsTheCodeAndPinOnTheClipboardAndShowsItForAWhile) {
  test::HomeViewFixture f;
  f.view().setLocalId("123456789");
  f.view().setHostRunning(true, "4321", true, false);
  f.click(f.view().layout().rcCopy.center());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("设备码: 123 456 789\n验证码: 4321"));
  EXPECT_TRUE(f.view().model().copied());
  EXPECT_TRUE(WaitFor([&] { return !f.view().model().copied(); }));
  // Without a code the button is no control.
  f.view().setLocalId("");
  f.click(f.view().layout().rcCopy.center());
  EXPECT_FALSE(f.view().model().copied());
}

TEST(HomeViewTest, ContextMenusRunTheirItemsAndDisableWhatIsNotWired) {
  test::HomeViewFixture f;
  f.populate();
  const HomeLayout& l = f.view().layout();
  EXPECT_EQ(f.view().menuAt(l.rcConnect.center()), nullptr);
  EXPECT_EQ(f.view().menuAt(QPointF(1150, 20)), nullptr);

  auto titles = [](QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* a : menu.actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString() + (a->isEnabled() ? "" : " (off)"));
    return out;
  };
  auto trigger = [](QMenu& menu, const QString& title) {
    for (QAction* a : menu.actions()) {
      if (a->text() == title) a->trigger();
    }
  };
  auto offline = f.view().menuAt(l.rcMine[1].center());
  ASSERT_TRUE(offline);
  EXPECT_EQ(titles(*offline), (std::vector<std::string>{"复制设备码", "重命名… (off)", "-", "从我的设备移除"}));
  trigger(*offline, QStringLiteral("复制设备码"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("222222222"));
  trigger(*offline, QStringLiteral("从我的设备移除"));

  auto card = f.view().menuAt(l.rcRecent[0].center());
  ASSERT_TRUE(card);
  EXPECT_EQ(titles(*card), (std::vector<std::string>{"连接", "传文件…", "复制设备码", "重命名… (off)", "加入我的设备", "-",
                                                     "从列表移除"}));
  for (const char* item : {"连接", "传文件…", "加入我的设备", "从列表移除"}) trigger(*card, QString::fromUtf8(item));
  EXPECT_EQ(f.calls, (Calls{"removeMyDevice:222222222", "connect:444444444", "sendFile:444444444",
                            "addMyDevice:444444444", "removeRecent:444444444"}));
}

TEST(HomeViewTest, HoverWheelAndResizeKeepTheGeometryInStep) {
  test::HomeViewFixture f;
  f.populate();
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("70000000" + std::to_string(i % 10) + std::to_string(i));
  f.view().setRecent(many);
  const QPointF tile = f.view().layout().rcMine[0].center();
  f.move(tile);
  EXPECT_EQ(f.view().hot(), (HomeHit{kHitTile, 0}));
  EXPECT_EQ(f.view().cursor().shape(), Qt::PointingHandCursor);
  f.move(f.view().layout().rcMine[1].center());  // offline: hit, but no hand
  EXPECT_EQ(f.view().hot(), (HomeHit{kHitTile, 1}));
  EXPECT_NE(f.view().cursor().shape(), Qt::PointingHandCursor);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&f.view(), &leave);
  EXPECT_TRUE(f.view().hot().none());

  auto wheel = [&](QPoint pixels, QPoint angle) {
    QWheelEvent event(QPointF(700, 400), f.view().mapToGlobal(QPointF(700, 400)), pixels, angle, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&f.view(), &event);
  };
  const double cardTop = f.view().layout().rcCard.top();
  wheel(QPoint(), QPoint(0, -120));  // one notch: 30 points
  EXPECT_EQ(f.view().layout().scrollY, 30);
  wheel(QPoint(0, -7), QPoint(0, -120));  // a trackpad's pixels as they are
  EXPECT_EQ(f.view().layout().scrollY, 37);
  EXPECT_EQ(f.view().layout().rcCard.top(), cardTop - 37);
  EXPECT_EQ(f.view().input()->geometry().top(), static_cast<int>(f.view().layout().inputField.top()));
  wheel(QPoint(), QPoint(0, 120 * 1000));  // never above the top
  EXPECT_EQ(f.view().layout().scrollY, 0);
  wheel(QPoint(), QPoint(0, -120 * 1000));  // nor past the end
  const double bottom = f.view().layout().maxScroll;
  EXPECT_GT(bottom, 0);
  EXPECT_EQ(f.view().layout().scrollY, bottom);
  // A taller window pulls the content back.
  f.view().resize(1200, 1400);
  QCoreApplication::processEvents();
  EXPECT_LT(f.view().layout().scrollY, bottom);
  EXPECT_EQ(f.view().layout().scrollY, f.view().layout().maxScroll);
}

}  // namespace
}  // namespace kestov
