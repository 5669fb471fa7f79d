#include "session/view/video_render_view.h"

#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>

#include <cstdio>

#include "session/input/input_stamps.h"
#include "session/input/virtual_key_table.h"
#include "session/view/keyboard_layout.h"
#include "session/view/mouse_overlay.h"
#include "session/view/renderer_host_window.h"

namespace kestov {

namespace {

constexpr double kWheelStep = 120;  // Qt's angle delta of one wheel detent
// The drawn cursor follows the local pointer at most this often (about
// twice a 60 Hz frame): a click right after a motion goes out first.
constexpr int kOverlayFollowMs = 8;
// XK_ISO_Next_Group (0xfe08) to XK_ISO_Last_Group_Lock (0xfe0f).
constexpr uint32_t kFirstGroupKeysym = 0xfe08;
constexpr uint32_t kLastGroupKeysym = 0xfe0f;

int WireButtonOf(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return 1;
    case Qt::RightButton:
      return 3;
    case Qt::BackButton:
      return 4;
    case Qt::ForwardButton:
      return 5;
    default:
      return 2;
  }
}

uint8_t WireModifiersOf(Qt::KeyboardModifiers modifiers) {
  uint8_t bits = 0;
  if (modifiers & Qt::ShiftModifier) bits |= kWireShift;
  if (modifiers & Qt::ControlModifier) bits |= kWireCtrl;
  if (modifiers & Qt::AltModifier) bits |= kWireAlt;
  if (modifiers & Qt::MetaModifier) bits |= kWireSuper;
  return bits;
}

// The XKB group actions' keysyms (ISO_Next_Group ... ISO_Last_Group_Lock).
bool IsGroupSwitchKeysym(uint32_t keysym) { return keysym >= kFirstGroupKeysym && keysym <= kLastGroupKeysym; }

// A single printable character outside ASCII: what no wire key code types.
bool IsNonAsciiCharacter(const QString& text) {
  if (text.isEmpty()) return false;
  const QList<uint> codePoints = text.toUcs4();
  return codePoints.size() == 1 && codePoints.front() >= 0xa0;
}

}  // namespace

VideoRenderView::VideoRenderView(QWidget* parent) : QWidget(parent) {
  // No native window of its own: the renderer's comes from rendererHost_.
  rendererHost_ = new RendererHostWindow(this);
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  mouseOverlay_ = new MouseOverlay(this);
  overlayFollow_.setSingleShot(true);
  overlayFollow_.setInterval(kOverlayFollowMs);
  connect(&overlayFollow_, &QTimer::timeout, this, [this] { followLocalPointer(); });
}

VideoRenderView::~VideoRenderView() { cleanup(); }

uint64_t VideoRenderView::setupRenderer() {
  isRemoteVideo_ = true;
  showHostCursorPosition();
  return static_cast<uint64_t>(rendererHost_->window());
}

void VideoRenderView::cleanup() {
  releaseMouseButtons("session end");
  raiseAllKeys("session end");
  isRemoteVideo_ = false;
  lastMove_.reset();
  hostCursorPosition_.reset();
  overlayPlace_.reset();
  mouseOverlay_->setCursorVisible(false);
  unsetCursor();
}

void VideoRenderView::setRemoteVideoSize(int width, int height) {
  remoteVideoWidth_ = width;
  remoteVideoHeight_ = height;
  lastMove_.reset();
  showHostCursorPosition();
}

RectF VideoRenderView::videoRect() const {
  return FitPictureRect(width(), height(), remoteVideoWidth_, remoteVideoHeight_);
}

bool VideoRenderView::canForwardInput() const {
  return isRemoteVideo_ && inputHandler_ != nullptr && !remoteUserId_.empty();
}

void VideoRenderView::raiseAllKeys(const std::string& reason) {
  if (!keysDown_.empty() && inputHandler_ != nullptr && !remoteUserId_.empty()) {
    std::fprintf(stderr, "[发送] 补发抬起 %zu 个键 (%s)\n", keysDown_.size(), reason.c_str());
    for (uint16_t vk : keysDown_) inputHandler_->sendKeyboardToUser(remoteUserId_, vk, false, 0);
  }
  keysDown_.clear();
}

void VideoRenderView::releaseMouseButtons(const std::string& reason) {
  if (mouseButtonsSent_ != 0 && inputHandler_ != nullptr && !remoteUserId_.empty()) {
    std::fprintf(stderr, "[发送] 补发鼠标抬起 buttons=0x%x (%s)\n", mouseButtonsSent_, reason.c_str());
    for (int button = 1; button <= 5; ++button) {
      if ((mouseButtonsSent_ & (1u << button)) != 0) inputHandler_->sendMouseButtonToUser(remoteUserId_, button, false);
    }
  }
  mouseButtonsSent_ = 0;
}

bool VideoRenderView::event(QEvent* event) {
  // Tab and Backtab belong to the remote machine, not to focus moves here.
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
      if (event->type() == QEvent::KeyPress) {
        keyPressEvent(key);
      } else {
        keyReleaseEvent(key);
      }
      return true;
    }
  }
  return QWidget::event(event);
}

void VideoRenderView::sendMove(const QPointF& position) {
  if (!canForwardInput()) return;
  const PointF normalized = NormalizedPicturePoint({position.x(), position.y()}, videoRect());
  if (lastMove_ && lastMove_->normalized.x == normalized.x && lastMove_->normalized.y == normalized.y &&
      lastMove_->refWidth == remoteVideoWidth_ && lastMove_->refHeight == remoteVideoHeight_) {
    return;
  }
  if (inputHandler_->sendMouseMoveToUser(remoteUserId_, normalized, remoteVideoWidth_, remoteVideoHeight_)) {
    lastMove_ = SentMove{normalized, remoteVideoWidth_, remoteVideoHeight_};
  } else {
    lastMove_.reset();
  }
}

void VideoRenderView::mouseMoveEvent(QMouseEvent* event) {
  // The input leaves before the overlay is moved.
  sendMove(event->position());
  positionRemoteCursor(event->position());
}

void VideoRenderView::setRemoteCursorHostVisible(bool visible) {
  if (visible == remoteCursorHostVisible_) return;
  remoteCursorHostVisible_ = visible;
  if (visible) {
    showHostCursorPosition();
  } else {
    overlayPlace_.reset();
    mouseOverlay_->setCursorVisible(false);
  }
  updateLocalPointerShape(mapFromGlobal(QCursor::pos()));
}

void VideoRenderView::setRemoteCursorImage(const CursorImage& image) { mouseOverlay_->updateCursorImage(&image); }

void VideoRenderView::setRemoteCursorPosition(const CursorPosition& position) {
  if (localPointerMoved_.isValid() && localPointerMoved_.elapsed() < kLocalPointerLeadSeconds * 1000) return;
  hostCursorPosition_ = position;
  showHostCursorPosition();
}

void VideoRenderView::showHostCursorPosition() {
  if (!hostCursorPosition_ || !remoteCursorHostVisible_ || !isRemoteVideo_) return;
  // The host's report is newer than a local placement still waiting.
  overlayPlace_.reset();
  // The centre of the host's pixel in the picture as shown.
  const CursorPosition& position = *hostCursorPosition_;
  const RectF picture = videoRect();
  const double x = picture.x + (position.x + 0.5) * picture.width / position.width;
  const double y = picture.y + (position.y + 0.5) * picture.height / position.height;
  mouseOverlay_->updateCursorPosition(QPoint(static_cast<int>(x), static_cast<int>(y)));
  mouseOverlay_->setCursorVisible(true);
}

void VideoRenderView::positionRemoteCursor(const QPointF& position) {
  updateLocalPointerShape(position);
  if (!remoteCursorHostVisible_ || !isRemoteVideo_) return;
  const RectF picture = videoRect();
  const bool inside = position.x() >= picture.x && position.x() < picture.x + picture.width &&
                      position.y() >= picture.y && position.y() < picture.y + picture.height;
  overlayPlace_ = OverlayPlace{position.toPoint(), inside};
  if (!overlayFollow_.isActive()) overlayFollow_.start();
  if (inside) {
    localPointerMoved_.start();
    hostCursorPosition_.reset();
  }
}

void VideoRenderView::followLocalPointer() {
  if (!overlayPlace_) return;
  const OverlayPlace place = *overlayPlace_;
  overlayPlace_.reset();
  // The host hid its cursor, or the session ended, meanwhile.
  if (!remoteCursorHostVisible_ || !isRemoteVideo_) return;
  mouseOverlay_->updateCursorPosition(place.position);
  mouseOverlay_->setCursorVisible(place.inside);
}

void VideoRenderView::updateLocalPointerShape(const QPointF& position) {
  const RectF picture = videoRect();
  const bool inside = position.x() >= picture.x && position.x() < picture.x + picture.width &&
                      position.y() >= picture.y && position.y() < picture.y + picture.height;
  // Over the picture the host's cursor stands for the local one.
  if (isRemoteVideo_ && remoteCursorHostVisible_ && inside) {
    if (cursor().shape() != Qt::BlankCursor) setCursor(Qt::BlankCursor);
  } else if (testAttribute(Qt::WA_SetCursor)) {
    unsetCursor();
  }
}

void VideoRenderView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  showHostCursorPosition();
}

void VideoRenderView::sendButton(int wireButton, bool pressed, const QPointF& position) {
  if (!canForwardInput()) return;
  const uint32_t bit = 1u << wireButton;
  if (pressed) {
    const RectF picture = videoRect();
    const bool inside = position.x() >= picture.x && position.x() < picture.x + picture.width &&
                        position.y() >= picture.y && position.y() < picture.y + picture.height;
    if (!inside) return;
    mouseButtonsSent_ |= bit;
  } else {
    if ((mouseButtonsSent_ & bit) == 0) return;
    mouseButtonsSent_ &= ~bit;
  }
  inputHandler_->sendMouseButtonToUser(remoteUserId_, wireButton, pressed);
}

void VideoRenderView::mousePressEvent(QMouseEvent* event) {
  const int64_t received = InputStampsOn() ? MonotonicMicros() : 0;
  sendMove(event->position());
  sendButton(WireButtonOf(event->button()), true, event->position());
  if (received != 0) {
    std::fprintf(stderr, "[输入计时] 控制端按下 qt_us=%lld sent_us=%lld\n", static_cast<long long>(received),
                 static_cast<long long>(MonotonicMicros()));
  }
  setFocus(Qt::MouseFocusReason);
}

void VideoRenderView::mouseReleaseEvent(QMouseEvent* event) {
  sendMove(event->position());
  sendButton(WireButtonOf(event->button()), false, event->position());
}

void VideoRenderView::wheelEvent(QWheelEvent* event) {
  if (!canForwardInput()) return;
  const bool precise = !event->pixelDelta().isNull();
  double dx = precise ? event->pixelDelta().x() : event->angleDelta().x() / kWheelStep;
  double dy = precise ? event->pixelDelta().y() : event->angleDelta().y() / kWheelStep;
  if (precise) {
    // A touchpad gesture keeps to the axis it started on.
    if (event->phase() == Qt::ScrollBegin) scrollAxis_ = 0;
    if (scrollAxis_ == 0 && (dx != 0 || dy != 0)) scrollAxis_ = std::abs(dy) >= std::abs(dx) ? 1 : 2;
    if (scrollAxis_ == 1) dx = 0;
    if (scrollAxis_ == 2) dy = 0;
  }
  inputHandler_->sendMouseScrollToUser(remoteUserId_, dx, dy, precise);
  event->accept();
}

void VideoRenderView::sendKey(QKeyEvent* event, bool pressed) {
  if (!canForwardInput()) return;
  uint32_t keysym = BaseKeysymOfKeycode(event->nativeScanCode());
  if (keysym == 0) keysym = event->nativeVirtualKey();
  // This machine's layout switch (an XKB group key such as the second key of
  // Alt+Shift): the X server switches the local layout, which the session
  // turns into "ime:next" for the host. The key itself is not sent, or a host
  // with the same switch key would switch twice.
  if (pressed && IsGroupSwitchKeysym(static_cast<uint32_t>(event->nativeVirtualKey()))) return;
  const std::optional<uint16_t> vk = VirtualKeyForKeysym(keysym);
  const uint8_t modifiers = WireModifiersOf(event->modifiers());
  const bool shortcut = (modifiers & (kWireCtrl | kWireAlt | kWireSuper)) != 0;
  // A character no key code names (another script, a dead-key result) goes
  // as text; shortcuts stay keys, and a key sent down is released as a key.
  const bool asText = !shortcut && IsNonAsciiCharacter(event->text()) &&
                      !VirtualKeyForKeysym(event->nativeVirtualKey());
  if (asText && !(vk && !pressed && keysDown_.count(*vk) != 0)) {
    if (pressed) inputHandler_->sendTextToUser(remoteUserId_, event->text().toStdString());
    return;
  }
  if (!vk) return;
  if (pressed) {
    keysDown_.insert(*vk);
  } else if (keysDown_.erase(*vk) == 0) {
    return;  // its press was not sent
  }
  inputHandler_->sendKeyboardToUser(remoteUserId_, *vk, pressed, modifiers);
}

void VideoRenderView::keyPressEvent(QKeyEvent* event) {
  // The host's server repeats a held key itself.
  if (!event->isAutoRepeat()) sendKey(event, true);
  event->accept();
}

void VideoRenderView::keyReleaseEvent(QKeyEvent* event) {
  if (!event->isAutoRepeat()) sendKey(event, false);
  event->accept();
}

void VideoRenderView::focusOutEvent(QFocusEvent* event) {
  raiseAllKeys("resign first responder");
  releaseMouseButtons("window resign key");
  QWidget::focusOutEvent(event);
}

}  // namespace kestov
