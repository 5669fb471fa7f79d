#include "session/view/renderer_host_window.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <cmath>

#include "session/view/ancestor_geometry_watch.h"

namespace kestov {
namespace {

Display* DisplayOf(void* display) { return static_cast<Display*>(display); }

// A logical rectangle in the native window's pixels.
QRect DevicePixels(const QRect& rect, qreal ratio) {
  return QRect(static_cast<int>(std::lround(rect.x() * ratio)), static_cast<int>(std::lround(rect.y() * ratio)),
               static_cast<int>(std::lround(rect.width() * ratio)),
               static_cast<int>(std::lround(rect.height() * ratio)));
}

void MoveResize(Display* display, unsigned long window, const QRect& rect) {
  XMoveResizeWindow(display, window, rect.x(), rect.y(), static_cast<unsigned>(rect.width()),
                    static_cast<unsigned>(rect.height()));
}

}  // namespace

RendererHostWindow::RendererHostWindow(QWidget* view) : QObject(view), view_(view) {
  // The view owns it: made right after this one, it is deleted right after
  // this one, so it never calls back into a deleted host.
  new AncestorGeometryWatch(view, [this] { follow(); });
}

RendererHostWindow::~RendererHostWindow() {
  // With the native ancestor's window gone, ours went with it.
  if (clip_ == 0 || !host_ || host_->internalWinId() != hostWindow_) return;
  XDestroyWindow(DisplayOf(display_), clip_);
  XFlush(DisplayOf(display_));
}

QWidget* RendererHostWindow::nativeHost() const {
  return view_->isWindow() ? view_ : view_->nativeParentWidget();
}

unsigned long RendererHostWindow::window() {
  if (inner_ != 0) return inner_;
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->display() == nullptr) return 0;
  Display* display = x11->display();
  display_ = display;
  host_ = nativeHost();
  if (!host_) return 0;
  hostWindow_ = static_cast<unsigned long>(host_->winId());
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  attributes.border_pixel = 0;
  const unsigned long mask = CWBackPixel | CWBorderPixel;
  // The host's depth and visual: the renderer draws in them.
  clip_ = XCreateWindow(display, hostWindow_, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent, mask,
                        &attributes);
  inner_ = XCreateWindow(display, clip_, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent, mask,
                         &attributes);
  // Pointer events pass through to the host's window (input shapes came
  // with version 1.1 of the extension). Without them a press still reaches
  // it, since neither window selects input, only with crossings on the way.
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (XShapeQueryExtension(display, &eventBase, &errorBase) && XShapeQueryVersion(display, &major, &minor) &&
      (major > 1 || minor >= 1)) {
    XShapeCombineRectangles(display, clip_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  }
  XMapWindow(display, inner_);
  clipRect_ = QRect();
  innerRect_ = QRect();
  mapped_ = false;
  follow();
  // The renderer asks for the window on a connection of its own.
  XSync(display, False);
  return inner_;
}

void RendererHostWindow::follow() {
  if (clip_ == 0 || !host_) return;
  Display* display = DisplayOf(display_);
  QWidget* host = nativeHost();
  if (host == nullptr) return;
  if (host != host_.data()) {
    // Moved under another native ancestor (a reparented view).
    host_ = host;
    hostWindow_ = static_cast<unsigned long>(host->winId());
    XReparentWindow(display, clip_, hostWindow_, 0, 0);
    mapped_ = false;
    clipRect_ = QRect();
  }
  const QPoint origin = view_ == host ? QPoint() : view_->mapTo(host, QPoint());
  QRect shown(origin, view_->size());
  for (QWidget* w = view_; w != host && w->parentWidget() != nullptr && w->parentWidget() != host;) {
    w = w->parentWidget();
    shown &= QRect(w->mapTo(host, QPoint()), w->size());
  }
  const qreal ratio = view_->devicePixelRatioF() > 0 ? view_->devicePixelRatioF() : 1.0;
  const QRect clip = DevicePixels(shown, ratio);
  const QRect inner = DevicePixels(QRect(origin - shown.topLeft(), view_->size()), ratio);
  const bool visible = view_->isVisible() && !clip.isEmpty() && !inner.isEmpty();
  if (visible && clip != clipRect_) MoveResize(display, clip_, clip);
  if (visible && inner != innerRect_) MoveResize(display, inner_, inner);
  if (visible) {
    clipRect_ = clip;
    innerRect_ = inner;
  }
  if (visible != mapped_) {
    if (visible) {
      // Under the native windows kept over the picture.
      XLowerWindow(display, clip_);
      XMapWindow(display, clip_);
    } else {
      XUnmapWindow(display, clip_);
    }
    mapped_ = visible;
  }
  XFlush(display);
}

}  // namespace kestov
