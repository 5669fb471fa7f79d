#include "session/view/mouse_overlay.h"

#include <QBitmap>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

#include "session/view/ancestor_geometry_watch.h"

namespace kestov {
namespace {

// The arrow shown before the host sent a shape: a closed polygon from the
// hotspot, black with a white edge.
QImage FallbackArrow() {
  QImage image(16, 22, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, false);
  QPainterPath path;
  path.moveTo(0.5, 0.5);
  path.lineTo(0.5, 20.5);
  path.lineTo(7.5, 15.5);
  path.lineTo(14.5, 14.5);
  path.closeSubpath();
  painter.setPen(QPen(Qt::white, 1));
  painter.setBrush(Qt::black);
  painter.drawPath(path);
  return image;
}

}  // namespace

MouseOverlay::MouseOverlay(QWidget* parent) : QWidget(parent) {
  // A window over the picture; the view and its ancestors stay without
  // windows of their own.
  MakeNativeWindowFollowingAncestors(this);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
  updateCursorImage(nullptr);
  hide();
}

void MouseOverlay::updateCursorImage(const CursorImage* image) {
  if (image != nullptr && IsWellFormedCursor(*image)) {
    QImage picture(image->width, image->height, QImage::Format_ARGB32);
    for (int y = 0; y < image->height; ++y) {
      auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
      const uint8_t* in = &image->bgra[static_cast<size_t>(y) * image->width * 4];
      for (int x = 0; x < image->width; ++x, in += 4) row[x] = qRgba(in[2], in[1], in[0], in[3]);
    }
    image_ = picture;
    hotspot_ = QPoint(image->hotspotX, image->hotspotY);
  } else {
    image_ = FallbackArrow();
    hotspot_ = QPoint(0, 0);
  }
  // An outline from the alpha: what is at least half opaque is drawn.
  setMask(QBitmap::fromImage(image_.createAlphaMask(Qt::ThresholdAlphaDither)));
  place();
  update();
}

void MouseOverlay::updateCursorPosition(QPoint position) {
  position_ = position;
  place();
}

void MouseOverlay::setCursorVisible(bool visible) {
  visible_ = visible;
  place();
}

void MouseOverlay::place() {
  moveWithoutWaiting();
  setGeometry(QRect(position_ - hotspot_, image_.size()));
  if (!visible_) {
    hide();
    return;
  }
  show();
  QWindow* window = windowHandle();
  if (window == nullptr) return;
  // Pointer events pass through to the view below (an empty input shape).
  if (!(window->flags() & Qt::WindowTransparentForInput)) window->setFlag(Qt::WindowTransparentForInput, true);
  // The renderer's window may have come up over this one since. (QWidget's
  // raise knows only Qt's siblings: with none it does nothing.)
  window->raise();
}

void MouseOverlay::moveWithoutWaiting() {
  // Qt's X11 backend waits for the server after moving a child window unless
  // the window names a transient parent: with one per pointer motion, that
  // round trip held up the input behind it (a click right after a move).
  // The overlay is repainted whole and takes no input, so nothing needs
  // the wait. Named again whenever the native window or its top level changed.
  QWindow* window = windowHandle();
  QWindow* top = this->window()->windowHandle();
  if (window != nullptr && top != nullptr && top != window && window->transientParent() != top) {
    window->setTransientParent(top);
  }
}

void MouseOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  painter.drawImage(0, 0, image_);
}

}  // namespace kestov
