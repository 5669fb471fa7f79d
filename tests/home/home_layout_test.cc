#include "home/home_layout.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

HomeLayoutInput Input(double width, double height, size_t tiles = 0, size_t recent = 0) {
  HomeLayoutInput input;
  input.width = width;
  input.height = height;
  input.signedIn = true;
  input.tileOffline.assign(tiles, false);
  input.recentCount = recent;
  return input;
}

TEST(HomeLayoutTest, CardWidthAndColumnsFollowTheWindowWidth) {
  struct Case {
    double width;
    double card;
    int columns;
  } cases[] = {
      {400, 260, 1},   // narrower than the card: the card keeps its minimum
      {700, 336, 1},
      {860, 496, 2},   // (496 + 16) / 248 = 2.06
      {1200, 680, 3},
      {1400, 680, 4},  // wider than the card: more columns than the card is wide
      {2000, 680, 6},
  };
  for (const Case& c : cases) {
    const HomeLayout layout = LayoutHome(Input(c.width, 800));
    EXPECT_EQ(layout.cardWidth, c.card) << c.width;
    EXPECT_EQ(layout.columns, c.columns) << c.width;
    EXPECT_EQ(layout.rcCard, QRectF(332, 32, c.card, 136)) << c.width;
    EXPECT_EQ(layout.rcConnect, QRectF(332 + c.card - 128, 96, 104, 44)) << c.width;
    EXPECT_EQ(layout.rcInput, QRectF(356, 96, c.card - 128 - 12 - 24, 44)) << c.width;
    EXPECT_EQ(layout.inputField, QRectF(370, 107, layout.rcInput.width() - 28, 22)) << c.width;
  }
}

TEST(HomeLayoutTest, TilesAndCardsFillTheColumnsRowByRow) {
  HomeLayoutInput input = Input(1200, 800, 4, 5);
  input.tileOffline[1] = true;
  const HomeLayout layout = LayoutHome(input);
  ASSERT_TRUE(layout.tilesShown);
  EXPECT_EQ(layout.mineTitleY, 196);
  const QRectF tiles[] = {{332, 230, 232, 188}, {580, 230, 232, 188}, {828, 230, 232, 188}, {332, 434, 232, 188}};
  ASSERT_EQ(layout.rcMine.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(layout.rcMine[i], tiles[i]) << i;
  EXPECT_EQ(layout.rcMineFile[0], QRectF(496, 386, 56, 24));
  EXPECT_TRUE(layout.rcMineFile[1].isEmpty());  // offline: no file button
  EXPECT_EQ(layout.recentTitleY, 650);
  ASSERT_EQ(layout.rcRecent.size(), 5u);
  EXPECT_EQ(layout.rcRecent[0], QRectF(332, 684, 232, 76));
  EXPECT_EQ(layout.rcRecent[3], QRectF(332, 776, 232, 76));
  EXPECT_EQ(layout.contentBottom, 852);
  EXPECT_EQ(layout.maxScroll, 852 + 32 - 800);

  // Signed out, the tiles give way to the recent cards.
  input.signedIn = false;
  const HomeLayout out = LayoutHome(input);
  EXPECT_FALSE(out.tilesShown);
  EXPECT_TRUE(out.rcMine.empty());
  EXPECT_EQ(out.recentTitleY, 196);
  EXPECT_EQ(out.rcAccount, QRectF(28, 544, 244, 34));
  EXPECT_EQ(layout.rcAccount, QRectF(28, 536, 96, 34));
}

// The status line sits at the panel's bottom and never over the account box,
// however short the view.
TEST(HomeLayoutTest, TheStatusLineStaysBelowTheAccountButton) {
  struct Case {
    double height;
    bool signedIn;
    double statusTop;
  } cases[] = {
      {1000, false, 1000 - 16 - 64},
      {800, true, 800 - 16 - 64},
      {kHomeMinHeight, false, 590},  // the signed-out button ends at 578
      {610, false, 590},             // a 640 window less its margins: pushed down
      {610, true, 582},              // the sign-out button ends at 570
      {300, false, 590},
  };
  for (const Case& c : cases) {
    HomeLayoutInput input = Input(1024, c.height);
    input.signedIn = c.signedIn;
    const HomeLayout layout = LayoutHome(input);
    EXPECT_EQ(layout.rcStatus, QRectF(28, c.statusTop, 244, 64)) << c.height;
    EXPECT_FALSE(layout.rcStatus.intersects(layout.rcAccount)) << c.height;
    EXPECT_GE(layout.rcStatus.top(), layout.rcAccount.bottom() + kHomeStatusGap) << c.height;
    if (c.height >= kHomeMinHeight) {
      EXPECT_LE(layout.rcStatus.bottom(), c.height - 16) << c.height;
    }
  }
}

TEST(HomeLayoutTest, ScrollingMovesTheRightAreaAndIsPulledBackWhenTheContentShrinks) {
  struct Case {
    const char* what;
    double height;
    double scroll;
    size_t recent;
    double laidScroll;
    double maxScroll;
  } cases[] = {
      // No recent cards: the hint's room still counts (196 + 34 + 44 + 32).
      {"empty list, short window", 200, 500, 0, 106, 106},
      {"empty list, tall window", 800, 50, 0, 0, 0},
      {"within range", 400, 100, 8, 100, 582},
      {"window grew", 900, 600, 8, 82, 82},
  };
  for (const Case& c : cases) {
    const HomeLayout layout = LayoutHome([&] {
      HomeLayoutInput input = Input(700, c.height, 0, c.recent);
      input.scrollY = c.scroll;
      return input;
    }());
    EXPECT_EQ(layout.scrollY, c.laidScroll) << c.what;
    EXPECT_EQ(layout.maxScroll, c.maxScroll) << c.what;
    EXPECT_EQ(layout.rcCard.top(), 32 - c.laidScroll) << c.what;
    // The left panel does not scroll.
    EXPECT_EQ(layout.rcCopy, QRectF(28, 360, 244, 34)) << c.what;
  }
}

TEST(HomeLayoutTest, HitTestFindsTheFirstControlUnderThePoint) {
  HomeLayoutInput input = Input(1200, 800, 3, 2);
  input.hostRunning = true;
  input.hostControlled = true;
  input.passwordSet = true;
  input.tileOffline[2] = true;
  const HomeLayout layout = LayoutHome(input);
  HomeHitState running{.hostRunning = true, .hasLocalId = true, .tileActive = {false, true, false},
                       .tileOffline = {false, false, true}};
  HomeHitState stopped = running;
  stopped.hostRunning = false;
  HomeHitState noCode = running;
  noCode.hasLocalId = false;
  struct Case {
    const char* what;
    const HomeHitState* state;
    QPointF point;
    HomeHit hit;
  } cases[] = {
      {"copy", &running, {30, 361}, {kHitCopy, -1}},
      {"copy without a code", &noCode, {30, 361}, {}},
      {"start host", &stopped, {271, 393}, {kHitStartHost, -1}},
      {"copy's right edge is outside", &running, {272, 361}, {}},
      {"refresh", &running, {220, 210}, {kHitRefreshPin, -1}},
      {"refresh while stopped", &stopped, {220, 210}, {}},
      {"password edit", &running, {216, 262}, {kHitPasswordEdit, -1}},
      {"password show", &running, {160, 270}, {kHitPasswordShow, -1}},
      {"unlock edit", &running, {250, 330}, {kHitUnlockEdit, -1}},
      {"host send file", &running, {200, 410}, {kHitHostSendFile, -1}},
      {"host disconnect", &running, {130, 410}, {kHitHostDisconnect, -1}},
      {"connect", &running, {900, 100}, {kHitConnect, -1}},
      {"input box is no control", &running, {400, 100}, {}},
      {"account", &running, {50, 550}, {kHitAccount, -1}},
      {"tile", &running, {400, 300}, {kHitTile, 0}},
      {"file button", &running, {500, 390}, {kHitTileFile, 0}},
      {"file button of the active tile", &running, {748, 390}, {kHitTileFile, 1}},
      {"disconnect of an active tile", &running, {600, 390}, {kHitTileDisconnect, 1}},
      {"no disconnect without a session", &running, {352, 390}, {kHitTile, 0}},
      {"offline tile has no file button", &running, {1000, 390}, {kHitTile, 2}},
      {"gap between tiles", &running, {570, 300}, {}},
      {"recent card", &running, {600, 500}, {kHitRecent, 1}},
      {"below everything", &running, {400, 790}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HitTestHome(layout, *c.state, c.point), c.hit) << c.what;
  }
}

TEST(HomeLayoutTest, HandCursorShowsOverControlsButNotOverOfflineTiles) {
  HomeLayoutInput input = Input(1200, 800, 2, 1);
  input.tileOffline[1] = true;
  const HomeLayout layout = LayoutHome(input);
  const HomeHitState state{.hostRunning = false, .hasLocalId = true, .tileActive = {false, false},
                           .tileOffline = {false, true}};
  struct Case {
    QPointF point;
    bool hand;
  } cases[] = {{{30, 361}, true},  {{220, 210}, false}, {{900, 100}, true}, {{400, 300}, true},
               {{650, 300}, false}, {{400, 500}, true}, {{400, 100}, false}, {{150, 150}, false}};
  for (const Case& c : cases) EXPECT_EQ(HandCursorAt(layout, state, c.point), c.hand) << c.point.x() << "," << c.point.y();
}

}  // namespace
}  // namespace kestov
