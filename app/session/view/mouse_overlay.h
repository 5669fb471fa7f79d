// The host's cursor drawn over the controller's picture. The picture is an
// X window the SDK's renderer draws into, so the overlay is a small native
// window of the cursor's size above it (in the view's nearest native
// ancestor, following the view as it moves):
// its outline follows the picture's alpha (pixels from half opacity on),
// it takes no input, and it goes back on top whenever it moves.
// Threads: the Qt main thread.
#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>

#include "session/cursor/cursor_messages.h"

namespace kestov {

class MouseOverlay : public QWidget {
 public:
  explicit MouseOverlay(QWidget* parent);

  // Where the cursor's hotspot is, in the parent's coordinates.
  void updateCursorPosition(QPoint position);
  void setCursorVisible(bool visible);
  // A new shape; null (or a malformed image) gives the small arrow.
  void updateCursorImage(const CursorImage* image);

  QPoint cursorPosition() const { return position_; }
  bool cursorVisible() const { return visible_; }
  QPoint hotspot() const { return hotspot_; }
  // The picture drawn (ARGB32, straight alpha).
  const QImage& cursorImage() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void place();
  void moveWithoutWaiting();

  QImage image_;
  QPoint hotspot_;
  QPoint position_;
  bool visible_ = false;
};

}  // namespace kestov
