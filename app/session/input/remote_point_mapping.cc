#include "session/input/remote_point_mapping.h"

#include <algorithm>
#include <cmath>

namespace kestov {

namespace {
constexpr int kDefaultReferenceWidth = 1920;
constexpr int kDefaultReferenceHeight = 1080;
}  // namespace

std::optional<PointF> HostPointForRemote(int x, int y, int refWidth, int refHeight, const CaptureGeometry& g) {
  const double rw = refWidth >= 2 ? refWidth : g.screenWidth;
  const double rh = refHeight >= 2 ? refHeight : g.screenHeight;
  if (rw <= 1 || rh <= 1) return std::nullopt;
  const bool encodedKnown = std::min(g.encodedWidth, g.encodedHeight) > 0;
  const double cw = encodedKnown ? g.encodedWidth : rw;
  const double ch = encodedKnown ? g.encodedHeight : rh;
  const double scale = std::min(rw / cw, rh / ch);
  const double px = (x - (rw - cw * scale) * 0.5) / scale;
  const double py = (y - (rh - ch * scale) * 0.5) / scale;
  const double nx = std::clamp(px / (cw > 1 ? cw - 1 : 1), 0.0, 1.0);
  const double ny = std::clamp(py / (ch > 1 ? ch - 1 : 1), 0.0, 1.0);
  return PointF{g.left + nx * (g.screenWidth - 1), g.top + ny * (g.screenHeight - 1)};
}

RectF FitPictureRect(double viewWidth, double viewHeight, int remoteWidth, int remoteHeight) {
  if (remoteWidth <= 0 || remoteHeight <= 0) return {0, 0, viewWidth, viewHeight};
  const double m = std::min(viewWidth / remoteWidth, viewHeight / remoteHeight);
  const double w = m * remoteWidth;
  const double h = m * remoteHeight;
  return {(viewWidth - w) / 2, (viewHeight - h) / 2, w, h};
}

PointF NormalizedPicturePoint(PointF p, const RectF& picture) {
  if (picture.width <= 0 || picture.height <= 0) return {0, 0};
  return {std::clamp((p.x - picture.x) / picture.width, 0.0, 1.0),
          std::clamp((p.y - picture.y) / picture.height, 0.0, 1.0)};
}

WirePosition WirePositionOf(PointF normalized, int refWidth, int refHeight) {
  const int rw = refWidth > 1 ? refWidth : kDefaultReferenceWidth;
  const int rh = refHeight > 1 ? refHeight : kDefaultReferenceHeight;
  return {static_cast<int16_t>(std::trunc(normalized.x * (rw - 1))),
          static_cast<int16_t>(std::trunc(normalized.y * (rh - 1))), static_cast<int16_t>(rw),
          static_cast<int16_t>(rh)};
}

}  // namespace kestov
