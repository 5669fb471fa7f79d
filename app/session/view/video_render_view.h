// The controller's picture of the host: a widget over which the SDK's
// renderer draws (in an X window of RendererHostWindow's), which turns the mouse, wheel and keys over the picture
// into remote input for the session's RemoteInputHandler. The picture keeps
// its aspect ratio (letterboxed, centred); positions are sent relative to
// it, points outside clamp to its edge, and a press outside it is not sent.
// While the host reports its cursor shown, the host's cursor shape is drawn
// over the picture (MouseOverlay) and the local pointer is hidden there: at
// the local pointer while it moves over the picture, at the host's position
// when the host's cursor moved by itself.
// Threads: the Qt main thread.
#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "session/cursor/remote_cursor_reader.h"
#include "session/input/remote_input_handler.h"
#include "session/input/remote_point_mapping.h"

namespace kestov {

class MouseOverlay;
class RendererHostWindow;

class VideoRenderView : public QWidget, public IRemoteCursorView {
 public:
  explicit VideoRenderView(QWidget* parent = nullptr);
  ~VideoRenderView() override;

  // The window id to hand to the SDK's renderer; from now on input over the
  // picture is forwarded (with a handler and a remote user).
  uint64_t setupRenderer();
  // Releases what was sent down ("session end") and stops forwarding.
  void cleanup();
  bool isRemoteVideo() const { return isRemoteVideo_; }

  void setInputHandler(RemoteInputHandler* handler) {
    inputHandler_ = handler;
    lastMove_.reset();
  }
  void setRemoteUserId(const std::string& userId) {
    remoteUserId_ = userId;
    lastMove_.reset();
  }
  // The remote video's size as the SDK reports it; 0 x 0 until known.
  void setRemoteVideoSize(int width, int height);

  RectF videoRect() const;
  bool canForwardInput() const;
  // Key ups for every key sent down, button releases for every button.
  void raiseAllKeys(const std::string& reason);
  void releaseMouseButtons(const std::string& reason);

  // IRemoteCursorView
  void setRemoteCursorHostVisible(bool visible) override;
  void setRemoteCursorImage(const CursorImage& image) override;
  void setRemoteCursorPosition(const CursorPosition& position) override;
  bool remoteCursorHostVisible() const { return remoteCursorHostVisible_; }
  const MouseOverlay& mouseOverlay() const { return *mouseOverlay_; }
  // The seconds the local pointer leads after it moved over the picture: a
  // host position from before its input arrived there would pull the cursor
  // back.
  static constexpr double kLocalPointerLeadSeconds = 0.5;

 protected:
  bool event(QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void sendMove(const QPointF& position);
  void sendButton(int wireButton, bool pressed, const QPointF& position);
  void sendKey(QKeyEvent* event, bool pressed);
  // The overlay's cursor at a local position (only while the host shows its
  // cursor); visible only inside the picture, where the local pointer hides.
  void positionRemoteCursor(const QPointF& position);
  // Places the overlay where positionRemoteCursor last asked.
  void followLocalPointer();
  void updateLocalPointerShape(const QPointF& position);
  // The overlay's cursor at the host's last reported position, when known.
  void showHostCursorPosition();

  bool isRemoteVideo_ = false;
  RemoteInputHandler* inputHandler_ = nullptr;
  std::string remoteUserId_;
  int remoteVideoWidth_ = 0;
  int remoteVideoHeight_ = 0;
  uint32_t mouseButtonsSent_ = 0;    // bit n: wire button n sent down
  std::set<uint16_t> keysDown_;      // wire key codes sent down
  int scrollAxis_ = 0;               // 0 free, 1 vertical, 2 horizontal (touchpad gesture)
  // The last position sent: a press where the pointer already went sends no
  // second move, which would only delay the press on its way to the host.
  struct SentMove {
    PointF normalized;
    int refWidth = 0;
    int refHeight = 0;
  };
  std::optional<SentMove> lastMove_;

  RendererHostWindow* rendererHost_ = nullptr;  // a child: Qt deletes it
  MouseOverlay* mouseOverlay_ = nullptr;        // a child: Qt deletes it
  bool remoteCursorHostVisible_ = false;
  // The host's last reported position, placed again when the picture moves.
  std::optional<CursorPosition> hostCursorPosition_;
  QElapsedTimer localPointerMoved_;
  // Where the overlay follows the local pointer next (single shot): moving a
  // native window costs Qt several round trips to the X server (it asks the
  // moved window's frame again), and done per motion it held up the input
  // behind it.
  struct OverlayPlace {
    QPoint position;
    bool inside = false;
  };
  std::optional<OverlayPlace> overlayPlace_;
  QTimer overlayFollow_;
};

}  // namespace kestov
