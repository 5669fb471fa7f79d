#include "home/home_text.h"

namespace kestov {
namespace {

constexpr int kDeviceCodeLength = 9;
constexpr int kShortIdMax = 16;
constexpr int kShortIdHead = 8;
constexpr int kShortIdTail = 4;

}  // namespace

bool IsDeviceCode(const QString& id) {
  if (id.size() != kDeviceCodeLength) return false;
  for (QChar c : id) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

QString ShortId(const QString& id) {
  if (IsDeviceCode(id)) return id.left(3) + u' ' + id.mid(3, 3) + u' ' + id.mid(6, 3);
  if (id.size() <= kShortIdMax) return id;
  return id.left(kShortIdHead) + QChar(0x2026) + id.right(kShortIdTail);
}

QString CleanDeviceCode(const QString& text) {
  QString clean;
  for (QChar c : text) {
    if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r' && c != u'-') clean.append(c);
  }
  return clean;
}

QString HostCopyText(const QString& localId, const QString& pin) {
  QString text = QStringLiteral("设备码: ") + ShortId(localId);
  if (!pin.isEmpty()) text += QStringLiteral("\n验证码: ") + pin;
  return text;
}

QString GroupedPin(const QString& pin) {
  QString grouped;
  for (qsizetype i = 0; i < pin.size(); ++i) {
    if (i > 0 && i % 3 == 0) grouped.append(u' ');
    grouped.append(pin[i]);
  }
  return grouped;
}

}  // namespace kestov
