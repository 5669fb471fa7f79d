// Sample covers for the home view's demo and benchmark: a gradient of its own
// colours per seed, at the size hosts upload (256 x 144).
#pragma once

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

namespace kestov {

inline QImage SampleCover(int seed) {
  QImage image(256, 144, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, 256, 144);
  gradient.setColorAt(0, QColor::fromHsv((seed * 47) % 360, 140, 230));
  gradient.setColorAt(1, QColor::fromHsv((seed * 47 + 80) % 360, 200, 120));
  painter.fillRect(image.rect(), gradient);
  return image;
}

}  // namespace kestov
