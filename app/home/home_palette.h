// The home view's colours and fonts. Sizes are in pixels, one per point of
// the layout, so that the geometry holds on every screen.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace kestov::home_palette {

inline const QColor kPage(240, 242, 245);
inline const QColor kPanel(255, 255, 255);
inline const QColor kHover(239, 246, 255);
inline const QColor kBorder(220, 224, 230);  // also the placeholder PIN
inline const QColor kText(17, 24, 39);
inline const QColor kSecondary(107, 114, 128);
inline const QColor kAccent(59, 130, 246);
inline const QColor kAccentHover(37, 99, 235);
inline const QColor kSuccess(16, 185, 129);
inline const QColor kWarning(217, 119, 6);
inline const QColor kDanger(255, 59, 48);  // the usual system red
inline constexpr double kDangerIdleOpacity = 0.8;

// The placeholder colour of a device without a cover: h = h * 31 + c over
// the id's UTF-16 code units, in unsigned 32 bits, then h mod 6.
int PlaceholderIndex(const QString& deviceId);
QColor PlaceholderColor(const QString& deviceId);

enum class FontRole {
  kAppTitle,       // bold 20
  kSectionTitle,   // bold 15 (also primary buttons)
  kBody,           // 14
  kSmall,          // 12
  kOverlaySmall,   // semibold 11
  kOverlay,        // semibold 14
  kCodeLarge,      // monospaced bold 26
  kCodeSmall,      // monospaced bold 17
  kPassword,       // monospaced semibold 17
};

QFont Font(FontRole role);

}  // namespace kestov::home_palette
