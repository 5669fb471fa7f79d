#include "home/home_image_cache.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kestov {
namespace {

// A clear image of `size` points at `scale` pixels per point.
QImage Canvas(QSizeF size, double scale) {
  QImage out(QSize(static_cast<int>(std::ceil(size.width() * scale)), static_cast<int>(std::ceil(size.height() * scale))),
             QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(scale);
  out.fill(Qt::transparent);
  return out;
}

// Enough for 100 tiles and 10 cards at two scales; beyond it start afresh.
constexpr size_t kMaxImages = 512;

int64_t Fixed(double value) { return std::llround(value * 64); }

}  // namespace

QRectF FillSource(QSizeF size, const QRectF& target) {
  const double scale = std::max(target.width() / size.width(), target.height() / size.height());
  const double w = target.width() / scale, h = target.height() / scale;
  return QRectF((size.width() - w) / 2, (size.height() - h) / 2, w, h);
}

const QImage& HomeImageCache::solid(QRgb color) {
  QImage& image = solids_[color];
  if (image.isNull()) {
    image = QImage(4, 4, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor::fromRgba(color));
  }
  return image;
}

const QImage& HomeImageCache::box(QSizeF size, double radius, QRgb fill, QRgb stroke, double scale) {
  const auto key = std::make_tuple(Fixed(size.width()), Fixed(size.height()), Fixed(radius), fill, stroke, Fixed(scale));
  auto found = boxes_.find(key);
  if (found != boxes_.end()) return found->second;
  if (boxes_.size() >= kMaxImages) boxes_.clear();
  QImage out = Canvas(size, scale);
  {
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(qAlpha(stroke) ? QPen(QColor::fromRgba(stroke), 1) : QPen(Qt::NoPen));
    painter.setBrush(QColor::fromRgba(fill));
    painter.drawRoundedRect(QRectF(QPointF(0, 0), size).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  }
  return boxes_.emplace(key, std::move(out)).first->second;
}

const QImage& HomeImageCache::filled(const QImage& image, QSizeF size, const QRectF& clip, double radius,
                                     double scale) {
  const Key key{image.cacheKey(), Fixed(size.width()), Fixed(size.height()), Fixed(clip.x()),     Fixed(clip.y()),
                Fixed(clip.width()), Fixed(clip.height()), Fixed(radius),    Fixed(scale)};
  auto found = images_.find(key);
  if (found != images_.end()) return found->second;
  if (images_.size() >= kMaxImages) images_.clear();

  QImage out = Canvas(size, scale);
  {
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    QPainterPath rounded;
    rounded.addRoundedRect(clip, radius, radius);
    painter.setClipPath(rounded);
    const QRectF local(QPointF(0, 0), size);
    painter.drawImage(local, image, FillSource(image.size(), local));
  }
  return images_.emplace(key, std::move(out)).first->second;
}

}  // namespace kestov
