// The home view's geometry: where every control is for a given view size,
// scroll offset and state, what a point hits and where the hand cursor shows.
// Pure functions of their arguments (no widgets), in view points with the
// origin at the top left.
#pragma once

#include <QPointF>
#include <QRectF>

#include <vector>

#include "home/home_device.h"

namespace kestov {

// Fixed geometry of the left panel and the right area.
inline constexpr double kHomePanelWidth = 300;
inline constexpr double kHomeRightX = 332;
inline constexpr double kHomeRightMargin = 364;  // left panel + gaps
inline constexpr double kHomeMinCardWidth = 260;
inline constexpr double kHomeMaxCardWidth = 680;
inline constexpr double kHomeColumnPitch = 248;
inline constexpr double kHomeTileWidth = 232;
inline constexpr double kHomeTileHeight = 188;
inline constexpr double kHomeTileRowPitch = 204;
inline constexpr double kHomeCardHeight = 76;
inline constexpr double kHomeCardRowPitch = 92;
// The status line at the bottom of the left panel: room for four lines of
// the small font, kept below the account box.
inline constexpr double kHomeStatusHeight = 64;
inline constexpr double kHomeStatusBottomMargin = 16;
inline constexpr double kHomeStatusGap = 12;
// The lowest account button (signed out) ends at 578: below that the status
// line needs its gap, its lines and its margin.
inline constexpr double kHomeMinHeight = 578 + kHomeStatusGap + kHomeStatusHeight + kHomeStatusBottomMargin;

// What the geometry depends on.
struct HomeLayoutInput {
  double width = 0;
  double height = 0;
  double scrollY = 0;
  bool hostRunning = false;
  bool hostControlled = false;
  bool passwordSet = false;
  bool signedIn = false;
  std::vector<bool> tileOffline;  // one per shown device tile
  size_t recentCount = 0;
};

struct HomeLayout {
  // Left panel (not scrolled).
  QRectF rcCopy, rcRefresh, rcPwdEdit, rcPwdShow, rcUnlockEdit, rcHostSend, rcHostDisconnect, rcAccount;
  double accountTop = 0;
  QRectF rcStatus;  // the status line: under the account box, never over it
  // Right area (scrolled).
  QRectF rcCard, rcInput, rcConnect, inputField;
  double cardWidth = 0;
  int columns = 1;
  double mineTitleY = 0;  // meaningful when tiles are shown
  double recentTitleY = 0;
  bool tilesShown = false;
  std::vector<QRectF> rcMine, rcRecent, rcMineFile;  // rcMineFile: empty for offline tiles
  double contentBottom = 0;
  double scrollY = 0;  // the offset laid out (pulled back to maxScroll)
  double maxScroll = 0;
};

HomeLayout LayoutHome(const HomeLayoutInput& input);

// The disconnect button of a tile whose device has an open session.
QRectF TileDisconnectRect(const QRectF& tile);

// What the hit test needs beyond the geometry.
struct HomeHitState {
  bool hostRunning = false;
  bool hasLocalId = false;
  std::vector<bool> tileActive;  // one per tile: its device has an open session
  std::vector<bool> tileOffline;
};

// First match wins: the left panel's controls, the connect and account
// buttons, file buttons, disconnect buttons, tiles, recent cards.
HomeHit HitTestHome(const HomeLayout& layout, const HomeHitState& state, QPointF point);

// The pointing hand: over the buttons, the tiles that are not offline and the
// recent cards.
bool HandCursorAt(const HomeLayout& layout, const HomeHitState& state, QPointF point);

// Inside a non-empty rectangle, right and bottom edges excluded.
bool HomeRectContains(const QRectF& rect, QPointF point);

}  // namespace kestov
