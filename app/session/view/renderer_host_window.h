// The X window the SDK's renderer draws into, for a view without a native
// window of its own. A press in a native child window costs a click a round
// trip to the X server: Qt's X11 backend asks for the top level's activation
// and waits for the answer before it delivers the press. So the view stays a
// plain widget, and two X windows of ours sit in its nearest native ancestor
// (the top level's window in the session window): a clip window at the part
// of the view its ancestors show (a scrolled 1:1 picture is larger than its
// scroll area) and in it the renderer's parent at the view's own place and
// size. The clip window takes no pointer input (an empty input shape), so
// presses, motion and crossings over the picture are the native ancestor's,
// as over any widget; it is stacked under its siblings, the native windows
// kept over the picture (toolbar, cursor, toasts). Both follow the view and
// its ancestors as they move, resize, show and hide.
// Threads: the Qt main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

namespace kestov {

class RendererHostWindow : public QObject {
 public:
  // A child of `view`.
  explicit RendererHostWindow(QWidget* view);
  ~RendererHostWindow() override;

  // The renderer's parent window, made on first use; 0 without an X11
  // display.
  unsigned long window();

 private:
  // The view's native ancestor, or the view itself when it is a window.
  QWidget* nativeHost() const;
  // Places, shows or hides both windows after the view or an ancestor
  // changed.
  void follow();

  QWidget* const view_;
  void* display_ = nullptr;  // Qt's Xlib display
  QPointer<QWidget> host_;
  unsigned long hostWindow_ = 0;
  unsigned long clip_ = 0;
  unsigned long inner_ = 0;
  QRect clipRect_;
  QRect innerRect_;
  bool mapped_ = false;
};

}  // namespace kestov
