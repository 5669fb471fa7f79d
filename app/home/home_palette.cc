#include "home/home_palette.h"

#include <QFontDatabase>

#include <cstdint>

namespace kestov::home_palette {
namespace {

const QColor kPlaceholders[6] = {QColor(59, 130, 246), QColor(16, 185, 129), QColor(245, 158, 11),
                                 QColor(139, 92, 246), QColor(236, 72, 153), QColor(20, 184, 166)};

QFont Make(bool mono, int pixels, QFont::Weight weight) {
  QFont font = mono ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

}  // namespace

int PlaceholderIndex(const QString& deviceId) {
  uint32_t h = 0;
  for (QChar c : deviceId) h = h * 31u + c.unicode();
  return static_cast<int>(h % 6u);
}

QColor PlaceholderColor(const QString& deviceId) { return kPlaceholders[PlaceholderIndex(deviceId)]; }

QFont Font(FontRole role) {
  switch (role) {
    case FontRole::kAppTitle: return Make(false, 20, QFont::Bold);
    case FontRole::kSectionTitle: return Make(false, 15, QFont::Bold);
    case FontRole::kBody: return Make(false, 14, QFont::Normal);
    case FontRole::kSmall: return Make(false, 12, QFont::Normal);
    case FontRole::kOverlaySmall: return Make(false, 11, QFont::DemiBold);
    case FontRole::kOverlay: return Make(false, 14, QFont::DemiBold);
    case FontRole::kCodeLarge: return Make(true, 26, QFont::Bold);
    case FontRole::kCodeSmall: return Make(true, 17, QFont::Bold);
    case FontRole::kPassword: return Make(true, 17, QFont::DemiBold);
  }
  return QFont();
}

}  // namespace kestov::home_palette
