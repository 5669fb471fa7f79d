// Calls back whenever a widget may have moved on its native window: when it
// or an ancestor up to and including the nearest native one moved, resized,
// showed, hid or changed parent. Qt moves a native window when its own widget
// moves, not when an ancestor without a window of its own does, so windows
// kept over a widget inside such ancestors follow them with this.
// Threads: the Qt main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

namespace kestov {

class AncestorGeometryWatch : public QObject {
 public:
  // A child of `widget`; `changed` runs after the change took effect. A
  // widget with a native window of its own (not a window) is not reported
  // for its own moves and resizes: Qt has placed its window by then.
  AncestorGeometryWatch(QWidget* widget, std::function<void()> changed);
  ~AncestorGeometryWatch() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The widget and its ancestors up to and including the nearest native one
  // (or the window).
  void watchChain();

  QWidget* const widget_;
  const std::function<void()> changed_;
  std::vector<QPointer<QWidget>> watched_;
};

// Places `widget`'s native window where the widget is in its native parent,
// as Qt places it when the widget itself moves.
void PlaceNativeWindow(QWidget* widget);

// Gives `widget` a native window in its nearest native ancestor, leaving the
// ancestors in between without windows of their own (a click over the
// picture would wait for the top level's activation in one, see
// renderer_host_window.h), and keeps that window where the widget is as they
// move.
void MakeNativeWindowFollowingAncestors(QWidget* widget);

}  // namespace kestov
