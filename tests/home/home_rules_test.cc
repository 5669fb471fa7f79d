// The home view's rules without a widget: the model's setters and lists, the
// context menu, the texts, the placeholder colour and the tiles made from
// device records.
#include <gtest/gtest.h>

#include "home/home_menu.h"
#include "home/home_model.h"
#include "home/home_palette.h"
#include "home/home_test_images.h"
#include "home/home_text.h"
#include "home/home_tiles.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

VexiHomeDevice Tile(const std::string& id, bool offline = false) {
  VexiHomeDevice device = VexiHomeDevice::deviceWithId(id, "", QImage());
  device.offline = offline;
  return device;
}

std::vector<std::string> Ids(const std::vector<VexiHomeDevice>& tiles) {
  std::vector<std::string> ids;
  for (const auto& tile : tiles) ids.push_back(tile.deviceId);
  return ids;
}

TEST(HomeModelTest, ThisMachinesOwnIdIsNeverATileOrARecentCard) {
  HomeModel model;
  model.setAccount("me@example.com");
  model.setMyDevices({Tile("111111111"), Tile("222222222"), Tile("333333333")});
  model.setRecent({"222222222", "444444444"});
  model.setLocalId("222222222");
  EXPECT_EQ(Ids(model.mine()), (std::vector<std::string>{"111111111", "333333333"}));
  EXPECT_EQ(model.recent(), (std::vector<std::string>{"444444444"}));
  EXPECT_EQ(model.recentAll().size(), 2u);  // covers are still looked up for all
  model.setLocalId("111111111");
  EXPECT_EQ(Ids(model.mine()), (std::vector<std::string>{"222222222", "333333333"}));
  // Signing out drops the tiles; signing in again does not bring them back.
  model.setAccount("");
  EXPECT_TRUE(model.mine().empty());
  model.setAccount("me@example.com");
  EXPECT_TRUE(model.mine().empty());
}

TEST(HomeModelTest, SettersReportWhatTheViewHasToDo) {
  HomeModel model;
  EXPECT_EQ(model.setHostRunning(false, "", false, false), HomeChange::kNone);
  EXPECT_EQ(model.setHostRunning(true, "123456", true, false), HomeChange::kRelayout);
  EXPECT_EQ(model.setHostRunning(true, "123456", true, false), HomeChange::kNone);
  EXPECT_EQ(model.setHostRunning(true, "654321", true, false), HomeChange::kRelayout);
  // Before the owner ever gave a set, an empty one changes nothing.
  EXPECT_EQ(model.setActiveSessionDevices({}), HomeChange::kNone);
  EXPECT_EQ(model.setActiveSessionDevices({"a"}), HomeChange::kRedraw);
  EXPECT_TRUE(model.hasActiveSession("a"));
  EXPECT_EQ(model.setActiveSessionDevices({"a"}), HomeChange::kNone);
  EXPECT_EQ(model.setActiveSessionDevices({}), HomeChange::kRedraw);
  EXPECT_EQ(model.setDeviceNames({{"a", "A"}}), HomeChange::kRedraw);
  EXPECT_EQ(model.setDeviceNames({{"a", "A"}}), HomeChange::kNone);
  EXPECT_EQ(model.setStatus("x"), HomeChange::kRedraw);
  EXPECT_EQ(model.setStatus("x"), HomeChange::kNone);
  EXPECT_EQ(model.setRemoteUnlockEnabled(false), HomeChange::kNone);
  EXPECT_EQ(model.setRemoteUnlockEnabled(true), HomeChange::kRedraw);
  // Clearing the password also hides its clear display; the toggle needs one.
  model.togglePasswordVisible();
  EXPECT_FALSE(model.pwdVisible());
  EXPECT_EQ(model.setAccessPassword("secret12"), HomeChange::kRelayout);
  model.togglePasswordVisible();
  EXPECT_TRUE(model.pwdVisible());
  model.setAccessPassword("");
  EXPECT_FALSE(model.pwdVisible());
}

TEST(HomeMenuTest, ItemsDependOnWhatWasClickedAndItsState) {
  HomeModel model;
  model.setAccount("me@example.com");
  model.setMyDevices({Tile("111111111"), Tile("222222222", true)});
  model.setRecent({"111111111", "555555555"});
  using A = HomeMenuAction;
  struct Case {
    const char* what;
    HomeHit hit;
    std::string id;
    std::vector<A> actions;
  } cases[] = {
      {"online tile", {kHitTile, 0}, "111111111", {A::kConnect, A::kSendFile, A::kCopyId, A::kRename, A::kRemoveMyDevice}},
      {"its file button", {kHitTileFile, 0}, "111111111",
       {A::kConnect, A::kSendFile, A::kCopyId, A::kRename, A::kRemoveMyDevice}},
      {"offline tile", {kHitTile, 1}, "222222222", {A::kCopyId, A::kRename, A::kRemoveMyDevice}},
      {"card of one of my devices", {kHitRecent, 0}, "111111111",
       {A::kConnect, A::kSendFile, A::kCopyId, A::kRename, A::kRemoveRecent}},
      {"card of another device", {kHitRecent, 1}, "555555555",
       {A::kConnect, A::kSendFile, A::kCopyId, A::kRename, A::kAddMyDevice, A::kRemoveRecent}},
      {"tile beyond the list", {kHitTile, 2}, "", {}},
      {"card beyond the list", {kHitRecent, 5}, "", {}},
      {"connect button", {kHitConnect, -1}, "", {}},
      {"nothing", {}, "", {}},
  };
  for (const Case& c : cases) {
    const HomeMenu menu = HomeMenuFor(model, c.hit);
    std::vector<A> actions;
    for (const auto& item : menu.items) actions.push_back(item.action);
    EXPECT_EQ(actions, c.actions) << c.what;
    EXPECT_EQ(menu.deviceId, c.id) << c.what;
    if (!menu.items.empty()) {
      EXPECT_TRUE(menu.items.back().separatorBefore) << c.what;
    }
  }
  // Signed out, a card offers no "加入我的设备".
  model.setAccount("");
  const HomeMenu menu = HomeMenuFor(model, {kHitRecent, 1});
  ASSERT_FALSE(menu.items.empty());
  for (const auto& item : menu.items) EXPECT_NE(item.action, A::kAddMyDevice);
  EXPECT_EQ(menu.items[0].title, QStringLiteral("连接"));
}

TEST(HomeTextTest, DisplayFormsAndTypedCodes) {
  struct Case {
    const char* in;
    const char* shortId;
  } ids[] = {
      {"123456789", "123 456 789"},
      {"12345678", "12345678"},
      {"12345678a", "12345678a"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcdef0", "01234567…def0"},
      {"a1b2c3d4e5f60718293a4b5c6d7e8f90", "a1b2c3d4…8f90"},
      {"", ""},
  };
  for (const Case& c : ids) EXPECT_EQ(ShortId(QString::fromUtf8(c.in)), QString::fromUtf8(c.shortId)) << c.in;
  EXPECT_EQ(CleanDeviceCode(QStringLiteral(" 123-456 789\t\r\n")), QStringLiteral("123456789"));
  EXPECT_EQ(CleanDeviceCode(QStringLiteral(" - \t")), QString());
  EXPECT_EQ(GroupedPin(QStringLiteral("123456")), QStringLiteral("123 456"));
  EXPECT_EQ(GroupedPin(QStringLiteral("1234")), QStringLiteral("123 4"));
  EXPECT_EQ(HostCopyText(QStringLiteral("123456789"), QStringLiteral("4321")),
            QStringLiteral("设备码: 123 456 789\n验证码: 4321"));
  EXPECT_EQ(HostCopyText(QStringLiteral("123456789"), QString()), QStringLiteral("设备码: 123 456 789"));
}

TEST(HomePaletteTest, PlaceholderColourFollowsTheIdsHash) {
  struct Case {
    QString id;
    int index;
  } cases[] = {
      {QStringLiteral("a"), 1},   // 97 mod 6
      {QString(), 0},
      {QStringLiteral("ab"), (97 * 31 + 98) % 6},
      // Wraps in 32 bits: h for "zzzzzzzz" overflows.
      {QStringLiteral("zzzzzzzz"), [] {
         uint32_t h = 0;
         for (int i = 0; i < 8; ++i) h = h * 31u + 'z';
         return static_cast<int>(h % 6u);
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(home_palette::PlaceholderIndex(c.id), c.index) << c.id.toStdString();
  EXPECT_EQ(home_palette::PlaceholderColor(QStringLiteral("a")), QColor(16, 185, 129));
}

TEST(HomeTilesTest, RecordsBecomeTilesWithNamesStateAndCovers) {
  orvan::test::TempDir dir;
  CoverCache covers(dir.path());
  ASSERT_TRUE(covers.saveJPEG(test::JpegOf(Qt::red), "111111111", 3));
  ASSERT_TRUE(covers.saveJPEG(test::JpegOf(Qt::blue), "333333333", 2));
  const std::vector<VexiAccountDevice> devices = {
      test::Device("111111111", "书房", true, true, true, 3),
      test::Device("222222222", "", true, false),
      // A newer version not downloaded yet: the older cached one shows meanwhile.
      test::Device("333333333", "客厅", true, true, false, 9),
      test::Device("444444444", "别人的", false, false),
  };
  const HomeTiles tiles = MakeHomeTiles(
      devices, [](const std::string& id) { return id == "333333333" ? std::string("电视") : std::string(); }, covers);
  ASSERT_EQ(tiles.tiles.size(), 4u);
  EXPECT_EQ(tiles.tiles[0].name, "● 书房");
  EXPECT_EQ(tiles.tiles[0].detail, "被控中 · 点击接管");
  EXPECT_TRUE(test::Near(tiles.tiles[0].cover.pixelColor(5, 5), Qt::red));
  EXPECT_EQ(tiles.tiles[1].name, "");  // no name, no dot
  EXPECT_EQ(tiles.tiles[1].detail, "离线");
  EXPECT_TRUE(tiles.tiles[1].offline);
  EXPECT_TRUE(tiles.tiles[1].cover.isNull());
  EXPECT_EQ(tiles.tiles[2].name, "● 电视");
  EXPECT_EQ(tiles.tiles[2].detail, "在线");
  EXPECT_TRUE(test::Near(tiles.tiles[2].cover.pixelColor(5, 5), Qt::blue));
  // Not the account's: no dot, no detail, never greyed out.
  EXPECT_EQ(tiles.tiles[3].name, "别人的");
  EXPECT_EQ(tiles.tiles[3].detail, "");
  EXPECT_FALSE(tiles.tiles[3].offline);
  EXPECT_EQ(tiles.serverNames, (std::map<std::string, std::string>{
                                   {"111111111", "书房"}, {"333333333", "客厅"}, {"444444444", "别人的"}}));
}

}  // namespace
}  // namespace kestov
