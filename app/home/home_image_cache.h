// Pictures as the home view draws them, prepared once: covers scaled to
// fill their place, cropped and with rounded corners cut, and the rounded
// boxes of tiles, cards and buttons, so that a redraw mostly copies pixels. Keyed by the picture, the place's size, the rounded clip and the
// pixel scale; bounded.
//
// Threads: one thread at a time (the view's main thread).
#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QSizeF>

#include <cstdint>
#include <map>
#include <tuple>

namespace kestov {

class HomeImageCache {
 public:
  // `image` scaled to fill a place of `size` (centred, the overflow
  // cropped), clipped to the rectangle `clip` (in the place's coordinates)
  // rounded with `radius`, prepared at `scale` pixels per point.
  const QImage& filled(const QImage& image, QSizeF size, const QRectF& clip, double radius, double scale);

  // A small picture of one colour, alpha included (placeholders and shades
  // go the way covers go).
  const QImage& solid(QRgb color);

  // A rounded box: the rectangle of `size` inset by half a point, rounded
  // with `radius`, filled with `fill` and, unless `stroke` is transparent,
  // outlined one point wide with it.
  const QImage& box(QSizeF size, double radius, QRgb fill, QRgb stroke, double scale);

  size_t count() const { return images_.size(); }

 private:
  using Key = std::tuple<qint64, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>;
  std::map<Key, QImage> images_;
  std::map<QRgb, QImage> solids_;
  std::map<std::tuple<int64_t, int64_t, int64_t, QRgb, QRgb, int64_t>, QImage> boxes_;
};

// The part of a picture of `size` that fills `target` when scaled to cover
// it, centred.
QRectF FillSource(QSizeF size, const QRectF& target);

}  // namespace kestov
