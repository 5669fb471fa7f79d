// The home view's painting, read back from offscreen images: what matters is
// checked at known places (colours of covers, placeholders, buttons and
// overlays) and through the texts as they were drawn.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include "home/home_palette.h"
#include "home/home_test_images.h"
#include "home/home_view_fixture.h"

namespace kestov {
namespace {

namespace pal = home_palette;
using test::Near;

struct Page {
  QImage image;
  std::vector<HomeDrawnText> texts;

  // The drawn texts equal to `text`.
  std::vector<HomeDrawnText> find(const QString& text) const {
    std::vector<HomeDrawnText> found;
    for (const auto& t : texts) {
      if (t.text == text) found.push_back(t);
    }
    return found;
  }
  // How many pixels of `rect` are near `color`.
  int count(const QRectF& rect, QColor color, int tolerance = 10) const {
    int n = 0;
    const QRect r = rect.toAlignedRect().intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
      for (int x = r.left(); x <= r.right(); ++x) n += Near(image.pixelColor(x, y), color, tolerance);
    }
    return n;
  }
  QColor at(QPointF p) const { return image.pixelColor(p.toPoint()); }
};

Page Render(VexiHomeView& view) {
  Page page;
  page.image = QImage(view.size(), QImage::Format_RGB32);
  page.image.fill(Qt::black);
  QPainter painter(&page.image);
  view.paintTo(painter, &page.texts);
  return page;
}

QImage Solid(QColor color) {
  QImage image(256, 144, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

TEST(HomeDrawingTest, TilesShowCoverOrPlaceholderOfflineStateAndOpenSessions) {
  test::HomeViewFixture f;
  f.view().setAccount("me@example.com");
  std::vector<VexiHomeDevice> tiles;
  tiles.push_back(VexiHomeDevice::deviceWithId("111111111", "● 书房", Solid(QColor(200, 30, 200))));
  tiles.push_back(VexiHomeDevice::deviceWithId("a", "○ 客厅", QImage()));
  tiles[1].offline = true;
  tiles[1].detail = "离线";
  tiles.push_back(VexiHomeDevice::deviceWithId("333333333", "● 办公室", Solid(QColor(250, 250, 40))));
  f.view().setMyDevices(tiles);
  f.view().setActiveSessionDevices({"333333333"});
  const HomeLayout& l = f.view().layout();
  const Page page = Render(f.view());

  // The cover fills its area; without one the id's colour ("a": green) and
  // the white monitor glyph show. Painted with prepared covers (the view) and
  // without (the painter alone), alike.
  Page direct;
  direct.image = QImage(f.view().size(), QImage::Format_RGB32);
  {
    QPainter painter(&direct.image);
    PaintHome(painter, f.view().size(), f.view().model(), l, HomePaintState());
  }
  for (const Page* p : {&page, static_cast<const Page*>(&direct)}) {
    EXPECT_TRUE(Near(p->at(l.rcMine[0].topLeft() + QPointF(116, 62)), QColor(200, 30, 200)));
    EXPECT_TRUE(Near(p->at(l.rcMine[0].topLeft() + QPointF(4, 120)), QColor(200, 30, 200)));
    EXPECT_TRUE(Near(p->at(l.rcMine[1].topLeft() + QPointF(20, 20)), QColor(16, 185, 129)));
    // The rounded corner is cut: the page shows there, not the cover.
    EXPECT_TRUE(Near(p->at(l.rcMine[0].topLeft() + QPointF(1, 1)), pal::kPage, 40));
  }
  EXPECT_GT(page.count(QRectF(l.rcMine[1].x() + 90, l.rcMine[1].y() + 30, 56, 56), Qt::white), 40);
  // An open session darkens the cover and says so; its second line is the
  // disconnect button.
  EXPECT_TRUE(Near(page.at(l.rcMine[2].topLeft() + QPointF(10, 110)), QColor(125, 125, 20), 8));
  EXPECT_EQ(page.find(QStringLiteral("● 正在控制中")).size(), 1u);
  ASSERT_EQ(page.find(QStringLiteral("断开连接")).size(), 1u);
  EXPECT_EQ(page.find(QStringLiteral("断开连接"))[0].rect, QRectF(l.rcMine[2].x() + 14, l.rcMine[2].y() + 158, 142, 20));

  // Titles and lines, each in its place and actually painted.
  const auto title = page.find(QStringLiteral("● 书房"));
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0].rect, QRectF(l.rcMine[0].x() + 14, l.rcMine[0].y() + 134, 206, 22));
  EXPECT_GT(page.count(title[0].rect, pal::kText, 40), 5);
  EXPECT_EQ(page.find(QStringLiteral("点击连接 · 右键更多")).size(), 1u);  // the tile without a detail
  EXPECT_EQ(page.find(QStringLiteral("离线")).size(), 1u);

  // The offline tile has no file button: "传文件" on the other two only,
  // in the accent colour.
  const auto file = page.find(QStringLiteral("传文件"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0].rect, QRectF(l.rcMine[0].right() - 68, l.rcMine[0].y() + 158, 56, 20));
  EXPECT_GT(page.count(file[0].rect, pal::kAccent, 40), 5);
  const QRectF offlineFile(l.rcMine[1].right() - 68, l.rcMine[1].y() + 158, 56, 20);
  EXPECT_EQ(page.count(offlineFile, pal::kAccent, 40), 0);

  // Hover: an online tile turns blue-edged and shaded; an offline one does not.
  f.move(l.rcMine[0].center());
  const Page hovered = Render(f.view());
  EXPECT_TRUE(Near(hovered.at(l.rcMine[0].topLeft() + QPointF(116, 62)), QColor(169, 25, 169), 8));
  EXPECT_TRUE(Near(hovered.at(l.rcMine[0].topLeft() + QPointF(116, 187)), pal::kAccent, 30));
  f.move(l.rcMine[1].center());
  const Page offlineHover = Render(f.view());
  EXPECT_TRUE(Near(offlineHover.at(l.rcMine[1].topLeft() + QPointF(20, 20)), QColor(16, 185, 129)));
  EXPECT_TRUE(Near(offlineHover.at(l.rcMine[1].topLeft() + QPointF(116, 187)), pal::kBorder, 30));
}

TEST(HomeDrawingTest, RecentCardsShowCachedCoversPlaceholdersAndTheEmptyHint) {
  test::HomeViewFixture f;
  Page empty = Render(f.view());
  ASSERT_EQ(empty.find(QStringLiteral("还没有连接记录。输入对方的设备码后点「连接」,连过的设备会出现在这里。")).size(), 1u);
  EXPECT_TRUE(empty.find(QStringLiteral("我的设备")).empty());  // signed out

  CoverCache cache(f.coverFolder());
  ASSERT_TRUE(cache.saveJPEG(test::JpegOf(QColor(230, 40, 40)), "444444444", 2));
  f.view().setDeviceNames({{"555555555", "老家"}});
  f.view().setRecent({"444444444", "555555555"});
  f.view().setActiveSessionDevices({"555555555"});
  const HomeLayout& l = f.view().layout();
  const Page page = Render(f.view());
  const QPointF avatar0 = l.rcRecent[0].topLeft() + QPointF(36, 38);
  EXPECT_TRUE(Near(page.at(avatar0), QColor(230, 40, 40)));
  const QColor placeholder = pal::PlaceholderColor(QStringLiteral("555555555"));
  // Under the open session's shade (0.55 black).
  const QColor shaded(placeholder.red() * 0.45, placeholder.green() * 0.45, placeholder.blue() * 0.45);
  EXPECT_TRUE(Near(page.at(l.rcRecent[1].topLeft() + QPointF(20, 22)), shaded, 8));
  EXPECT_EQ(page.find(QStringLiteral("444 444 444")).size(), 1u);  // no name: the id's display form
  EXPECT_EQ(page.find(QStringLiteral("老家")).size(), 1u);
  EXPECT_EQ(page.find(QStringLiteral("显示")).size(), 1u);
  EXPECT_EQ(page.find(QStringLiteral("● 正在控制中 · 点击打开画面")).size(), 1u);
}

// The window the home view lives in opens 640 high: the view keeps the room
// its left panel needs, and the longest status texts of a fresh profile
// (the host could not start, no account service) stay clear of the sign-in
// button and inside their rectangle.
TEST(HomeDrawingTest, LongStatusTextsStayClearOfTheSignInButton) {
  test::HomeViewFixture f;
  f.view().resize(1024, 610);
  QCoreApplication::processEvents();
  EXPECT_GE(f.view().height(), kHomeMinHeight);
  const std::string texts[] = {
      "开启远程协助失败:这个登录会话没有用户级 systemd(systemctl --user 连不上)。"
      "请在终端运行 /usr/lib/kestovvexi/kestovvexi --host",
      "没有配置账号服务,账号功能不可用",
  };
  for (const std::string& status : texts) {
    f.view().setStatus(status);
    const Page page = Render(f.view());
    const auto shown = page.find(QString::fromStdString(status));
    const auto button = page.find(QStringLiteral("登录 / 注册"));
    ASSERT_EQ(shown.size(), 1u) << status;
    ASSERT_EQ(button.size(), 1u);
    EXPECT_FALSE(shown[0].rect.intersects(f.view().layout().rcAccount)) << status;
    EXPECT_LE(shown[0].rect.bottom(), f.view().height()) << status;
    const QFontMetricsF metrics(pal::Font(pal::FontRole::kSmall));
    const QRectF needed = metrics.boundingRect(QRectF(0, 0, shown[0].rect.width(), 1000),
                                               Qt::TextWordWrap | Qt::AlignLeft, QString::fromStdString(status));
    EXPECT_LE(needed.height(), shown[0].rect.height()) << status;
    // No status colour where the button is drawn.
    EXPECT_EQ(page.count(f.view().layout().rcAccount.adjusted(2, 2, -2, -2), pal::kSecondary, 0), 0) << status;
  }
}

TEST(HomeDrawingTest, LeftPanelShowsCodePinPasswordAndHostState) {
  test::HomeViewFixture f;
  Page stopped = Render(f.view());
  EXPECT_EQ(stopped.find(QStringLiteral("获取中…")).size(), 1u);
  EXPECT_EQ(stopped.find(QStringLiteral("— — —")).size(), 1u);
  EXPECT_EQ(stopped.find(QStringLiteral("未开启。别人现在连不上这台电脑。")).size(), 1u);
  // Host stopped: the copy place is the accent "开启远程协助" button.
  EXPECT_TRUE(Near(stopped.at(f.view().layout().rcCopy.topLeft() + QPointF(6, 17)), pal::kAccent));
  EXPECT_EQ(stopped.find(QStringLiteral("登录 / 注册")).size(), 1u);

  f.view().setLocalId("123456789");
  f.view().setHostRunning(true, "123456", true, true);
  f.view().setAccessPassword("abcdefghij0123456789");
  f.view().setAccount("me@example.com");
  f.view().setStatus("已登录");
  const Page page = Render(f.view());
  const auto code = page.find(QStringLiteral("123 456 789"));
  ASSERT_EQ(code.size(), 1u);
  EXPECT_EQ(code[0].rect, QRectF(28, 144, 256, 34));
  EXPECT_GT(page.count(code[0].rect, pal::kText, 40), 40);
  EXPECT_EQ(page.find(QStringLiteral("123 456")).size(), 1u);
  EXPECT_EQ(page.find(QString(12, QChar(0x25CF))).size(), 1u);  // 20 characters hidden as 12 dots
  EXPECT_EQ(page.find(QStringLiteral("● 正在被远程控制")).size(), 1u);
  EXPECT_EQ(page.find(QStringLiteral("发送文件给对方")).size(), 1u);
  EXPECT_EQ(page.find(QStringLiteral("断开")).size(), 1u);
  EXPECT_EQ(page.find(QStringLiteral("退出登录")).size(), 1u);
  EXPECT_EQ(page.find(QStringLiteral("me@example.com")).size(), 1u);
  EXPECT_EQ(page.find(QStringLiteral("已登录")).size(), 1u);
  // The panel is white with its border line at x 299; the page beside it grey.
  EXPECT_EQ(page.at(QPointF(10, 700)), pal::kPanel);
  EXPECT_EQ(page.at(QPointF(299, 700)), pal::kBorder);
  EXPECT_EQ(page.at(QPointF(310, 700)), pal::kPage);

  // A status of any length stays in its four lines' room at the bottom.
  QString flood;
  for (int i = 0; i < 20000; ++i) flood += QStringLiteral("失败 line\n");
  f.view().setStatus(flood.toStdString());
  const Page flooded = Render(f.view());
  const auto status = flooded.find(flood.left(512));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].rect, QRectF(28, 800 - 80, 244, 64));
  EXPECT_GT(flooded.count(status[0].rect, pal::kSecondary, 40), 20);
  EXPECT_EQ(flooded.count(QRectF(0, 600, 299, 800 - 80 - 600 - 1), pal::kPanel, 0), 299 * 119);

  // Shown in clear after "显示"; an install id is shortened.
  f.click(f.view().layout().rcPwdShow.center());
  f.view().setLocalId("a1b2c3d4e5f60718293a4b5c6d7e8f90");
  const Page shown = Render(f.view());
  EXPECT_EQ(shown.find(QStringLiteral("abcdefghij0123456789")).size(), 1u);
  EXPECT_EQ(shown.find(QStringLiteral("隐藏")).size(), 1u);
  EXPECT_EQ(shown.find(QStringLiteral("a1b2c3d4…8f90")).size(), 1u);
}

}  // namespace
}  // namespace kestov
