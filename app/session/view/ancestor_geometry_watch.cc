#include "session/view/ancestor_geometry_watch.h"

#include <QEvent>
#include <QWindow>

#include <utility>

namespace kestov {

AncestorGeometryWatch::AncestorGeometryWatch(QWidget* widget, std::function<void()> changed)
    : QObject(widget), widget_(widget), changed_(std::move(changed)) {
  watchChain();
}

AncestorGeometryWatch::~AncestorGeometryWatch() {
  for (const QPointer<QWidget>& watched : watched_) {
    if (watched) watched->removeEventFilter(this);
  }
}

void AncestorGeometryWatch::watchChain() {
  for (const QPointer<QWidget>& watched : watched_) {
    if (watched) watched->removeEventFilter(this);
  }
  watched_.clear();
  for (QWidget* w = widget_; w != nullptr; w = w->parentWidget()) {
    w->installEventFilter(this);
    watched_.emplace_back(w);
    if (w->isWindow() || (w != widget_ && w->internalWinId() != 0)) break;
  }
}

bool AncestorGeometryWatch::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ParentChange:
      watchChain();
      changed_();
      break;
    case QEvent::Move:
    case QEvent::Resize:
      // The widget's own native window: Qt placed it before sending these,
      // or places it on the show that delivers them (the drawn cursor moves
      // on every pointer motion).
      if (watched == widget_ && !widget_->isWindow() && widget_->internalWinId() != 0) break;
      changed_();
      break;
    case QEvent::Show:
    case QEvent::Hide:
    // An ancestor given a native window of its own becomes the native parent.
    case QEvent::WinIdChange:
      if (event->type() == QEvent::WinIdChange && watched != widget_) watchChain();
      changed_();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void PlaceNativeWindow(QWidget* widget) {
  QWindow* window = widget->windowHandle();
  QWidget* nativeParent = widget->nativeParentWidget();
  if (window == nullptr || nativeParent == nullptr || widget->isWindow()) return;
  const QRect wanted(widget->mapTo(nativeParent, QPoint()), widget->size());
  if (window->geometry() != wanted) window->setGeometry(wanted);
}

void MakeNativeWindowFollowingAncestors(QWidget* widget) {
  widget->setAttribute(Qt::WA_DontCreateNativeAncestors);
  widget->setAttribute(Qt::WA_NativeWindow);
  new AncestorGeometryWatch(widget, [widget] { PlaceNativeWindow(widget); });
}

}  // namespace kestov
