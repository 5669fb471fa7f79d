// Pictures and records for the home tests.
#pragma once

#include <QBuffer>
#include <QImage>

#include <cstdint>
#include <string>

#include "account/account_records.h"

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

// A device record as the account client parses it.
inline VexiAccountDevice Device(std::string id, std::string name, bool mine, bool online, bool controlled = false,
                                int64_t previewAt = 0) {
  VexiAccountDevice device;
  device.deviceId = std::move(id);
  device.name = std::move(name);
  device.mine = mine;
  device.online = online;
  device.controlled = controlled;
  device.previewAt = previewAt;
  return device;
}

}  // namespace kestov::test
