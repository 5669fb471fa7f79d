#include "home/home_painter.h"

#include <QFontMetricsF>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <map>

#include "home/home_palette.h"
#include "home/home_text.h"

namespace kestov {
namespace {

using namespace home_palette;

constexpr double kCoverHeight = 125;
constexpr double kTileRadius = 10;
constexpr double kAvatarSide = 40;
constexpr int kHiddenPasswordMax = 12;
constexpr qsizetype kMaxTextDrawn = 512;
const QColor kHoverShade(0, 0, 0, 40);
const QColor kSessionShade(0, 0, 0, 128);  // half black over an open session

QString Q(const std::string& text) { return QString::fromStdString(text); }

class HomePainter {
 public:
  HomePainter(QPainter& p, QSizeF size, const HomeModel& model, const HomeLayout& layout, const HomePaintState& state)
      : p_(p), size_(size), model_(model), layout_(layout), state_(state) {
    fonts_[0] = Font(FontRole::kAppTitle);
    fonts_[1] = Font(FontRole::kSectionTitle);
    fonts_[2] = Font(FontRole::kBody);
    fonts_[3] = Font(FontRole::kSmall);
    fonts_[4] = Font(FontRole::kOverlaySmall);
    fonts_[5] = Font(FontRole::kOverlay);
    fonts_[6] = Font(FontRole::kCodeLarge);
    fonts_[7] = Font(FontRole::kCodeSmall);
    fonts_[8] = Font(FontRole::kPassword);
    exposed_ = state.exposed.isEmpty() ? QRectF(QPointF(0, 0), size) : state.exposed;
  }

  void paint() {
    p_.save();
    p_.setRenderHint(QPainter::Antialiasing, true);
    p_.setRenderHint(QPainter::TextAntialiasing, true);
    p_.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p_.fillRect(QRectF(QPointF(0, 0), size_), kPage);
    paintConnectCard();
    paintTiles();
    paintRecent();
    paintLeftPanel();
    p_.restore();
  }

 private:
  const QFont& font(FontRole role) const { return fonts_[static_cast<int>(role)]; }

  bool hotIs(int kind, int index = -1) const { return state_.hot.kind == kind && state_.hot.index == index; }

  // One line (truncated at the tail, centred vertically), or word-wrapped
  // lines with the last visible one truncated.
  void text(const QString& s, const QFont& f, const QColor& color, int flags, const QRectF& r) {
    if (s.isEmpty() || !r.intersects(exposed_)) return;
    // A name from the server can be of any length; no rectangle shows more.
    if (s.size() > kMaxTextDrawn) return text(s.left(kMaxTextDrawn), f, color, flags, r);
    if (state_.drawnTexts) state_.drawnTexts->push_back({s, r, color});
    p_.setFont(f);
    p_.setPen(color);
    const QFontMetricsF m(f);
    if (flags < kHomeTextMultiLine) {
      const double lineHeight = std::ceil(m.ascent() + m.descent() + m.leading());
      const QRectF line(r.x(), r.y() + std::floor((r.height() - lineHeight) / 2), r.width(), lineHeight);
      QString single = s;
      single.replace(u'\n', u' ').replace(u'\r', u' ');
      const QString shown = m.elidedText(single, Qt::ElideRight, r.width());
      const int align = (flags == kHomeTextCenter ? Qt::AlignHCenter : flags == kHomeTextRight ? Qt::AlignRight : Qt::AlignLeft);
      p_.drawText(line, align | Qt::AlignTop | Qt::TextSingleLine, shown);
      return;
    }
    multiLine(s, f, m, r);
  }

  void multiLine(const QString& s, const QFont& f, const QFontMetricsF& m, const QRectF& r) {
    QTextLayout layout(s, f);
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    struct Line {
      int start, length;
      double y;
    };
    std::vector<Line> lines;
    bool more = false;
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(r.width());
      if (y + line.height() > r.height() + 0.5 && !lines.empty()) {
        more = true;
        break;
      }
      line.setPosition(QPointF(0, y));
      lines.push_back({line.textStart(), line.textLength(), y});
      y += line.height();
    }
    layout.endLayout();
    for (size_t i = 0; i < lines.size(); ++i) {
      QString part = s.mid(lines[i].start, lines[i].length);
      const bool last = i + 1 == lines.size();
      if (last && more) part = m.elidedText(s.mid(lines[i].start), Qt::ElideRight, r.width());
      part.replace(u'\n', u' ');
      p_.drawText(QRectF(r.x(), r.y() + lines[i].y, r.width(), m.height() + 2), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                  part.trimmed());
    }
  }

  void roundFill(const QRectF& r, double radius, const QColor& fill, const QColor& stroke) {
    if (state_.images) {
      p_.drawImage(r.topLeft(), state_.images->box(r.size(), radius, fill.rgba(), stroke.isValid() ? stroke.rgba() : 0u,
                                                   scale()));
      return;
    }
    const QRectF inset = r.adjusted(0.5, 0.5, -0.5, -0.5);
    p_.setPen(stroke.isValid() ? QPen(stroke, 1) : Qt::NoPen);
    p_.setBrush(fill);
    p_.drawRoundedRect(inset, radius, radius);
  }

  void smallButton(const QRectF& r, const QString& label, bool hot, bool largeLabel = false) {
    if (r.isEmpty()) return;
    roundFill(r, 6, hot ? kHover : kPanel, hot ? kAccent : kBorder);
    text(label, font(largeLabel ? FontRole::kBody : FontRole::kSmall), hot ? kAccent : kText, kHomeTextCenter, r);
  }

  void primaryButton(const QRectF& r, const QString& label, bool hot) {
    if (r.isEmpty()) return;
    roundFill(r, 8, hot ? kAccentHover : kAccent, QColor());
    text(label, font(FontRole::kSectionTitle), Qt::white, kHomeTextCenter, r);
  }

  void monitorGlyph(double x, double y, double s) {
    p_.setPen(QPen(Qt::white, 0.05 * s));
    p_.setBrush(Qt::NoBrush);
    p_.drawRect(QRectF(x + 0.24 * s, y + 0.28 * s, 0.52 * s, 0.34 * s));
    p_.drawLine(QPointF(x + 0.5 * s, y + 0.62 * s), QPointF(x + 0.5 * s, y + 0.74 * s));
    p_.drawLine(QPointF(x + 0.37 * s, y + 0.74 * s), QPointF(x + 0.63 * s, y + 0.74 * s));
  }

  double scale() const { return p_.device() ? p_.device()->devicePixelRatioF() : 1.0; }

  // A small picture of one colour (placeholders go through the same path as
  // covers).
  const QImage& solid(const QColor& color) {
    if (state_.images) return state_.images->solid(color.rgba());
    QImage& image = solids_[color.rgb()];
    if (image.isNull()) {
      image = QImage(4, 4, QImage::Format_RGB32);
      image.fill(color);
    }
    return image;
  }

  void paintConnectCard() {
    const QRectF card = layout_.rcCard;
    if (!card.intersects(exposed_)) return;
    roundFill(card, 10, kPanel, kBorder);
    const QRectF header(card.x() + 24, card.y() + 20, card.width() - 48, 28);
    text(QStringLiteral("远程协助"), font(FontRole::kSectionTitle), kText, 0, header);
    text(QStringLiteral("输入对方的设备码,连接后再输入验证码"), font(FontRole::kSmall), kSecondary, kHomeTextRight, header);
    roundFill(layout_.rcInput, 8, kPanel, state_.inputFocused ? kAccent : kBorder);
    primaryButton(layout_.rcConnect, QStringLiteral("连接"), hotIs(kHitConnect));
  }

  void paintTiles() {
    if (!model_.loggedIn() || !layout_.tilesShown) return;
    const QRectF card = layout_.rcCard;
    text(QStringLiteral("我的设备"), font(FontRole::kSectionTitle), kText, 0,
         QRectF(card.x(), layout_.mineTitleY, card.width(), 24));
    const auto& mine = model_.mine();
    for (size_t i = 0; i < mine.size() && i < layout_.rcMine.size(); ++i) {
      if (layout_.rcMine[i].intersects(exposed_)) tile(layout_.rcMine[i], mine[i], static_cast<int>(i));
    }
  }

  void tile(const QRectF& r, const VexiHomeDevice& device, int index) {
    const bool offline = device.offline;
    const bool hovered = !offline && (hotIs(kHitTile, index) || hotIs(kHitTileFile, index) ||
                                      hotIs(kHitTileDisconnect, index));
    const bool active = model_.hasActiveSession(device.deviceId);
    const QString id = Q(device.deviceId);
    roundFill(r, kTileRadius, hovered ? kHover : kPanel, hovered ? kAccent : kBorder);

    const QRectF area(r.x() + 1, r.y() + 1, r.width() - 2, kCoverHeight);
    const QImage& art = device.cover.isNull() ? solid(PlaceholderColor(id)) : device.cover;
    // The tile's rounded shape, in the cover area's coordinates.
    const QRectF shapeInArea(-0.5, -0.5, r.width() - 1, r.height() - 1);
    if (state_.images) {
      // Cover, hover shade and session shade, each prepared in the tile's shape.
      auto draw = [&](const QImage& image) {
        p_.drawImage(area.topLeft(), state_.images->filled(image, area.size(), shapeInArea, kTileRadius, scale()));
      };
      draw(art);
      if (hovered) draw(state_.images->solid(kHoverShade.rgba()));
      if (active) draw(state_.images->solid(kSessionShade.rgba()));
    } else {
      QPainterPath shape;
      shape.addRoundedRect(shapeInArea.translated(area.topLeft()), kTileRadius, kTileRadius);
      p_.save();
      p_.setClipPath(shape, Qt::IntersectClip);
      p_.drawImage(area, art, FillSource(art.size(), area));
      if (hovered) p_.fillRect(area, kHoverShade);
      if (active) p_.fillRect(area, kSessionShade);
      p_.restore();
    }
    if (device.cover.isNull()) monitorGlyph(r.x() + 1 + (r.width() - 2) / 2 - 28, r.y() + 1 + 62.5 - 28, 56);
    if (active) {
      const double middle = area.center().y();
      text(QStringLiteral("● 正在控制中"), font(FontRole::kOverlay), Qt::white, kHomeTextCenter,
           QRectF(area.x(), middle - 24, area.width(), 22));
      QColor faded(Qt::white);
      faded.setAlphaF(0.85f);
      text(QStringLiteral("点击打开画面"), font(FontRole::kSmall), faded, kHomeTextCenter,
           QRectF(area.x(), middle + 2, area.width(), 20));
    }

    const QString title = device.name.empty() ? ShortId(id) : Q(device.name);
    text(title, font(FontRole::kBody), kText, 0, QRectF(r.x() + 14, r.y() + 134, r.width() - 26, 22));
    const QRectF second(r.x() + 14, r.y() + 158, r.width() - 90, 20);
    if (active) {
      text(QStringLiteral("断开连接"), font(FontRole::kSmall), hotIs(kHitTileDisconnect, index) ? kAccentHover : kAccent, 0,
           second);
    } else {
      const QString line2 = device.detail.empty() ? QStringLiteral("点击连接 · 右键更多") : Q(device.detail);
      text(line2, font(FontRole::kSmall), kSecondary, 0, second);
    }
    if (!offline) {
      text(QStringLiteral("传文件"), font(FontRole::kSmall), hotIs(kHitTileFile, index) ? kAccentHover : kAccent,
           kHomeTextRight, QRectF(r.right() - 68, r.y() + 158, 56, 20));
    }
  }

  void paintRecent() {
    const QRectF card = layout_.rcCard;
    text(QStringLiteral("最近连接"), font(FontRole::kSectionTitle), kText, 0,
         QRectF(card.x(), layout_.recentTitleY, card.width(), 24));
    const auto& recent = model_.recent();
    if (recent.empty()) {
      text(QStringLiteral("还没有连接记录。输入对方的设备码后点「连接」,连过的设备会出现在这里。"), font(FontRole::kBody),
           kSecondary, kHomeTextMultiLine, QRectF(card.x(), layout_.recentTitleY + 34, card.width(), 44));
      return;
    }
    for (size_t i = 0; i < recent.size() && i < layout_.rcRecent.size(); ++i) {
      if (layout_.rcRecent[i].intersects(exposed_)) recentCard(layout_.rcRecent[i], recent[i], static_cast<int>(i));
    }
  }

  void recentCard(const QRectF& r, const std::string& deviceId, int index) {
    const bool hovered = hotIs(kHitRecent, index);
    const QString id = Q(deviceId);
    roundFill(r, kTileRadius, hovered ? kHover : kPanel, hovered ? kAccent : kBorder);
    const QRectF box(r.x() + 16, r.y() + std::floor((r.height() - kAvatarSide) / 2), kAvatarSide, kAvatarSide);
    QPainterPath rounded;
    rounded.addRoundedRect(box, 8, 8);
    const auto covers = model_.recentCovers().find(deviceId);
    const bool hasCover = covers != model_.recentCovers().end() && !covers->second.isNull();
    if (hasCover && state_.images) {
      p_.drawImage(box.topLeft(), state_.images->filled(covers->second, box.size(), QRectF(QPointF(0, 0), box.size()), 8,
                                                        scale()));
    } else if (hasCover) {
      p_.save();
      p_.setClipPath(rounded, Qt::IntersectClip);
      p_.drawImage(box, covers->second, FillSource(covers->second.size(), box));
      p_.restore();
    } else {
      p_.fillPath(rounded, PlaceholderColor(id));
      monitorGlyph(box.x(), box.y(), kAvatarSide);
    }
    QString line2 = QStringLiteral("点击连接 · 右键更多");
    if (model_.hasActiveSession(deviceId)) {
      p_.fillPath(rounded, QColor(0, 0, 0, 140));
      text(QStringLiteral("显示"), font(FontRole::kOverlaySmall), Qt::white, kHomeTextCenter, box);
      line2 = QStringLiteral("● 正在控制中 · 点击打开画面");
    }
    const auto name = model_.names().find(deviceId);
    const QString title = name != model_.names().end() && !name->second.empty() ? Q(name->second) : ShortId(id);
    text(title, font(FontRole::kBody), kText, 0, QRectF(r.x() + 68, r.y() + 16, r.width() - 80, 22));
    text(line2, font(FontRole::kSmall), kSecondary, 0, QRectF(r.x() + 68, r.y() + 40, r.width() - 80, 20));
  }

  void paintLeftPanel() {
    const double h = size_.height();
    if (!QRectF(0, 0, kHomePanelWidth, h).intersects(exposed_)) return;
    p_.fillRect(QRectF(0, 0, kHomePanelWidth, h), kPanel);
    p_.fillRect(QRectF(kHomePanelWidth - 1, 0, 1, h), kBorder);

    roundFill(QRectF(28, 28, 36, 36), 8, kAccent, QColor());
    monitorGlyph(28, 28, 36);
    text(QStringLiteral("远程桌面"), font(FontRole::kAppTitle), kText, 0, QRectF(76, 28, 208, 36));
    text(QStringLiteral("允许控制本设备"), font(FontRole::kSectionTitle), kText, 0, QRectF(28, 92, 256, 24));
    const QFont& caption = font(FontRole::kSmall);
    text(QStringLiteral("设备码"), caption, kSecondary, 0, QRectF(28, 126, 256, 16));
    text(QStringLiteral("验证码"), caption, kSecondary, 0, QRectF(28, 186, 256, 16));
    text(QStringLiteral("访问密码"), caption, kSecondary, 0, QRectF(28, 246, 256, 16));
    text(QStringLiteral("锁屏解锁"), caption, kSecondary, 0, QRectF(28, 300, 256, 16));

    const QString localId = Q(model_.localId());
    if (localId.isEmpty()) {
      text(QStringLiteral("获取中…"), font(FontRole::kCodeSmall), kSecondary, 0, QRectF(28, 144, 256, 34));
    } else {
      text(ShortId(localId), font(IsDeviceCode(localId) ? FontRole::kCodeLarge : FontRole::kCodeSmall), kText, 0,
           QRectF(28, 144, 256, 34));
    }
    const QRectF pinRect(28, 202, layout_.rcRefresh.x() - 36, 34);
    if (model_.hostRunning() && !model_.pin().empty()) {
      text(GroupedPin(Q(model_.pin())), font(FontRole::kCodeLarge), kText, 0, pinRect);
    } else {
      text(QStringLiteral("— — —"), font(FontRole::kCodeLarge), kBorder, 0, pinRect);
    }

    paintPassword();
    const QRectF unlockRect(28, 316, layout_.rcUnlockEdit.x() - 36, 28);
    if (model_.unlockEnabled()) {
      text(QStringLiteral("已开启,对方可远程锁屏 / 解锁"), caption, kText, 0, unlockRect);
    } else {
      text(QStringLiteral("未开启"), caption, kSecondary, 0, unlockRect);
    }
    smallButton(layout_.rcUnlockEdit, model_.unlockEnabled() ? QStringLiteral("修改") : QStringLiteral("设置"),
                hotIs(kHitUnlockEdit));

    if (model_.hostRunning()) {
      smallButton(layout_.rcRefresh, QStringLiteral("刷新"), hotIs(kHitRefreshPin));
      const bool hot = hotIs(kHitCopy);
      const QRectF r = layout_.rcCopy;
      roundFill(r, 6, hot ? kHover : kPanel, hot ? kAccent : kBorder);
      if (model_.copied()) {
        text(QStringLiteral("已复制"), font(FontRole::kBody), kSuccess, kHomeTextCenter, r);
      } else {
        text(QStringLiteral("复制设备码和验证码"), font(FontRole::kBody), hot ? kAccent : kText, kHomeTextCenter, r);
      }
    } else {
      primaryButton(layout_.rcCopy, QStringLiteral("开启远程协助"), hotIs(kHitStartHost));
    }

    paintHostState();
    paintAccount();
    if (!model_.status().empty()) {
      text(Q(model_.status()), caption, kSecondary, kHomeTextMultiLine, layout_.rcStatus);
    }
  }

  void paintPassword() {
    const QString password = Q(model_.accessPassword());
    const QRectF button = layout_.rcPwdShow.isEmpty() ? layout_.rcPwdEdit : layout_.rcPwdShow;
    const QRectF row(28, 262, button.x() - 8 - 28, 28);
    if (!password.isEmpty()) {
      const QString shown =
          model_.pwdVisible() ? password : QString(std::min<qsizetype>(password.size(), kHiddenPasswordMax), QChar(0x25CF));
      text(shown, font(FontRole::kPassword), kText, 0, row);
      smallButton(layout_.rcPwdShow, model_.pwdVisible() ? QStringLiteral("隐藏") : QStringLiteral("显示"),
                  hotIs(kHitPasswordShow));
    } else {
      text(QStringLiteral("未设置"), font(FontRole::kBody), kSecondary, 0, row);
    }
    smallButton(layout_.rcPwdEdit, password.isEmpty() ? QStringLiteral("设置") : QStringLiteral("修改"),
                hotIs(kHitPasswordEdit));
  }

  void paintHostState() {
    const double width = layout_.rcHostDisconnect.isEmpty() ? 244 : layout_.rcHostDisconnect.x() - 36;
    const QRectF r(28, 404, width, 40);
    const QFont& small = font(FontRole::kSmall);
    if (model_.hostControlled()) {
      text(QStringLiteral("● 正在被远程控制"), small, kWarning, kHomeTextMultiLine, r);
    } else if (model_.hostOnline()) {
      text(model_.accessPassword().empty()
               ? QStringLiteral("● 已开启。把设备码和验证码告诉对方,对方就能连接这台电脑。")
               : QStringLiteral("● 已开启。把设备码和验证码(或访问密码)告诉对方,对方就能连接这台电脑。"),
           small, kSuccess, kHomeTextMultiLine, r);
    } else if (model_.hostRunning()) {
      text(QStringLiteral("正在连接服务器…"), small, kSecondary, kHomeTextMultiLine, r);
    } else {
      text(QStringLiteral("未开启。别人现在连不上这台电脑。"), small, kSecondary, kHomeTextMultiLine, r);
    }
    if (!layout_.rcHostSend.isEmpty()) {
      text(QStringLiteral("发送文件给对方"), small, hotIs(kHitHostSendFile) ? kAccentHover : kAccent, kHomeTextRight,
           layout_.rcHostSend);
    }
    if (!layout_.rcHostDisconnect.isEmpty()) {
      QColor danger = kDanger;
      if (!hotIs(kHitHostDisconnect)) danger.setAlphaF(static_cast<float>(kDangerIdleOpacity));
      text(QStringLiteral("断开"), small, danger, kHomeTextRight, layout_.rcHostDisconnect);
    }
  }

  void paintAccount() {
    const double top = layout_.accountTop;
    p_.fillRect(QRectF(28, top - 16, 244, 1), kBorder);
    text(QStringLiteral("账号"), font(FontRole::kSectionTitle), kText, 0, QRectF(28, top, 256, 22));
    if (model_.loggedIn()) {
      text(Q(model_.email()), font(FontRole::kBody), kText, 0, QRectF(28, top + 28, 244, 22));
      smallButton(layout_.rcAccount, QStringLiteral("退出登录"), hotIs(kHitAccount), true);
    } else {
      text(QStringLiteral("登录后,在任何一台电脑上都能看到你的设备并直接连接。"), font(FontRole::kSmall), kSecondary,
           kHomeTextMultiLine, QRectF(28, top + 28, 244, 36));
      primaryButton(layout_.rcAccount, QStringLiteral("登录 / 注册"), hotIs(kHitAccount));
    }
  }

  QPainter& p_;
  const QSizeF size_;
  const HomeModel& model_;
  const HomeLayout& layout_;
  const HomePaintState& state_;
  QRectF exposed_;
  QFont fonts_[9];
  std::map<QRgb, QImage> solids_;
};

}  // namespace

void PaintHome(QPainter& painter, QSizeF size, const HomeModel& model, const HomeLayout& layout,
               const HomePaintState& state) {
  HomePainter(painter, size, model, layout, state).paint();
}

}  // namespace kestov
