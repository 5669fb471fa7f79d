// Pictures for the home tests: JPEG bytes of a plain colour.
#pragma once

#include <QBuffer>
#include <QImage>

#include <string>

namespace kestov::test {

inline std::string JpegOf(QColor color, int width = 256, int height = 144) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 90);
  return bytes.toStdString();
}

// Close enough for a colour that went through JPEG.
inline bool Near(QColor a, QColor b, int tolerance = 12) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace kestov::test
