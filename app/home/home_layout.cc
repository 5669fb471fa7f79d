#include "home/home_layout.h"

#include <algorithm>
#include <cmath>

namespace kestov {
namespace {

constexpr double kCardTop = 32;
constexpr double kCardHeight = 136;
constexpr double kSectionGap = 28;
constexpr double kSectionTitleSpace = 34;
constexpr double kEmptyHintSpace = 44;
constexpr double kBottomMargin = 32;
constexpr double kAccountTop = 474;

void LayOnce(const HomeLayoutInput& input, double scrollY, HomeLayout& out) {
  out = HomeLayout();
  out.scrollY = scrollY;
  // Left panel.
  out.rcRefresh = QRectF(216, 204, 56, 28);
  out.rcPwdEdit = QRectF(216, 262, 56, 28);
  out.rcPwdShow = input.passwordSet ? QRectF(152, 262, 56, 28) : QRectF();
  out.rcUnlockEdit = QRectF(216, 316, 56, 28);
  out.rcCopy = QRectF(28, 360, 244, 34);
  if (input.hostRunning && input.hostControlled) {
    out.rcHostSend = QRectF(168, 402, 104, 22);
    out.rcHostDisconnect = QRectF(120, 402, 36, 22);
  }
  out.accountTop = kAccountTop;
  out.rcAccount = input.signedIn ? QRectF(28, 536, 96, 34) : QRectF(28, 544, 244, 34);
  // A short view pushes the status line down (and off the bottom when
  // shorter than kHomeMinHeight) rather than over the account button.
  const double statusTop = std::max(input.height - kHomeStatusBottomMargin - kHomeStatusHeight,
                                    out.rcAccount.bottom() + kHomeStatusGap);
  out.rcStatus = QRectF(28, statusTop, 244, kHomeStatusHeight);

  // Right area: the card, then the columns (the unclamped width decides
  // them, so a wide window gets more columns than the card is wide).
  const double free = std::max(input.width - kHomeRightMargin, kHomeMinCardWidth);
  const double c = std::min(free, kHomeMaxCardWidth);
  out.cardWidth = c;
  out.rcCard = QRectF(kHomeRightX, kCardTop - scrollY, c, kCardHeight);
  const double cardTop = out.rcCard.top();
  out.rcConnect = QRectF(kHomeRightX + c - 128, cardTop + 64, 104, 44);
  out.rcInput = QRectF(356, cardTop + 64, out.rcConnect.left() - 12 - 356, 44);
  out.inputField = QRectF(370, cardTop + 75, out.rcInput.width() - 28, 22);
  out.columns = std::max(1, static_cast<int>(std::floor((free + 16) / kHomeColumnPitch)));
  const int n = out.columns;

  double y = out.rcCard.bottom() + kSectionGap;
  if (input.signedIn && !input.tileOffline.empty()) {
    out.tilesShown = true;
    out.mineTitleY = y;
    const double top = y + kSectionTitleSpace;
    for (size_t i = 0; i < input.tileOffline.size(); ++i) {
      const QRectF tile(kHomeRightX + static_cast<double>(i % n) * kHomeColumnPitch,
                        top + static_cast<double>(i / n) * kHomeTileRowPitch, kHomeTileWidth, kHomeTileHeight);
      out.rcMine.push_back(tile);
      out.rcMineFile.push_back(input.tileOffline[i] ? QRectF() : QRectF(tile.x() + 164, tile.y() + 156, 56, 24));
    }
    y = out.rcMine.back().bottom() + kSectionGap;
  }
  out.recentTitleY = y;
  const double cardsTop = y + kSectionTitleSpace;
  for (size_t i = 0; i < input.recentCount; ++i) {
    out.rcRecent.emplace_back(kHomeRightX + static_cast<double>(i % n) * kHomeColumnPitch,
                              cardsTop + static_cast<double>(i / n) * kHomeCardRowPitch, kHomeTileWidth,
                              kHomeCardHeight);
  }
  out.contentBottom = out.rcRecent.empty() ? cardsTop + kEmptyHintSpace : out.rcRecent.back().bottom();
  out.maxScroll = std::max(scrollY + out.contentBottom + kBottomMargin - input.height, 0.0);
}

}  // namespace

HomeLayout LayoutHome(const HomeLayoutInput& input) {
  HomeLayout out;
  double scrollY = std::max(input.scrollY, 0.0);
  LayOnce(input, scrollY, out);
  // A smaller window (or shorter lists) pulls the content back.
  if (out.maxScroll < scrollY) LayOnce(input, out.maxScroll, out);
  return out;
}

QRectF TileDisconnectRect(const QRectF& tile) { return QRectF(tile.x() + 14, tile.y() + 156, 64, 24); }

bool HomeRectContains(const QRectF& rect, QPointF point) {
  return !rect.isEmpty() && point.x() >= rect.left() && point.x() < rect.right() && point.y() >= rect.top() &&
         point.y() < rect.bottom();
}

HomeHit HitTestHome(const HomeLayout& layout, const HomeHitState& state, QPointF p) {
  if (HomeRectContains(layout.rcCopy, p)) {
    if (!state.hostRunning) return {kHitStartHost, -1};
    return state.hasLocalId ? HomeHit{kHitCopy, -1} : HomeHit{};
  }
  if (state.hostRunning && HomeRectContains(layout.rcRefresh, p)) return {kHitRefreshPin, -1};
  if (HomeRectContains(layout.rcPwdEdit, p)) return {kHitPasswordEdit, -1};
  if (HomeRectContains(layout.rcUnlockEdit, p)) return {kHitUnlockEdit, -1};
  if (HomeRectContains(layout.rcHostSend, p)) return {kHitHostSendFile, -1};
  if (HomeRectContains(layout.rcHostDisconnect, p)) return {kHitHostDisconnect, -1};
  if (HomeRectContains(layout.rcPwdShow, p)) return {kHitPasswordShow, -1};
  if (HomeRectContains(layout.rcConnect, p)) return {kHitConnect, -1};
  if (HomeRectContains(layout.rcAccount, p)) return {kHitAccount, -1};
  for (size_t i = 0; i < layout.rcMineFile.size(); ++i) {
    if (HomeRectContains(layout.rcMineFile[i], p)) return {kHitTileFile, static_cast<int32_t>(i)};
  }
  for (size_t i = 0; i < layout.rcMine.size(); ++i) {
    if (i < state.tileActive.size() && state.tileActive[i] && HomeRectContains(TileDisconnectRect(layout.rcMine[i]), p)) {
      return {kHitTileDisconnect, static_cast<int32_t>(i)};
    }
  }
  for (size_t i = 0; i < layout.rcMine.size(); ++i) {
    if (HomeRectContains(layout.rcMine[i], p)) return {kHitTile, static_cast<int32_t>(i)};
  }
  for (size_t i = 0; i < layout.rcRecent.size(); ++i) {
    if (HomeRectContains(layout.rcRecent[i], p)) return {kHitRecent, static_cast<int32_t>(i)};
  }
  return {};
}

bool HandCursorAt(const HomeLayout& layout, const HomeHitState& state, QPointF p) {
  const QRectF fixed[] = {layout.rcCopy,     layout.rcPwdEdit,        layout.rcUnlockEdit, layout.rcHostSend,
                          layout.rcHostDisconnect, layout.rcPwdShow, layout.rcConnect,    layout.rcAccount};
  for (const QRectF& rect : fixed) {
    if (HomeRectContains(rect, p)) return true;
  }
  if (state.hostRunning && HomeRectContains(layout.rcRefresh, p)) return true;
  for (size_t i = 0; i < layout.rcMine.size(); ++i) {
    const bool offline = i < state.tileOffline.size() && state.tileOffline[i];
    if (!offline && HomeRectContains(layout.rcMine[i], p)) return true;
  }
  for (const QRectF& card : layout.rcRecent) {
    if (HomeRectContains(card, p)) return true;
  }
  return false;
}

}  // namespace kestov
