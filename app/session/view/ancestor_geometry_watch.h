// Calls back whenever a widget may have moved on its native window: when it
// or an ancestor without a native window of its own moved, resized, showed,
// hid or changed parent. Qt moves a native window when its own widget moves,
// not when an ancestor without a window of its own does, so windows kept
// over a widget inside such ancestors follow them with this.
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
  // A child of `widget`; `changed` runs after the change took effect.
  AncestorGeometryWatch(QWidget* widget, std::function<void()> changed);
  ~AncestorGeometryWatch() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The widget and its ancestors below the nearest native one (a window
  // included, its moves are the native window's own).
  void watchChain();

  QWidget* const widget_;
  const std::function<void()> changed_;
  std::vector<QPointer<QWidget>> watched_;
};

// Places `widget`'s native window where the widget is in its native parent,
// as Qt places it when the widget itself moves.
void PlaceNativeWindow(QWidget* widget);

}  // namespace kestov
