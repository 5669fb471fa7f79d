#include "home/home_view.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QThread>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

#include "home/home_palette.h"
#include "home/home_text.h"

namespace kestov {
namespace {

constexpr int kCopiedShownMs = 1500;
constexpr int kInputFontPixels = 16;
// A wheel notch (120 eighths of a degree) scrolls as far as a line does.
constexpr double kWheelNotch = 120;
constexpr double kWheelLinePoints = 30;

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

VexiHomeView::VexiHomeView(QWidget* parent, CoverCache covers) : QWidget(parent), covers_(std::move(covers)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  // The left panel does not scroll: a shorter view would cut off its status line.
  setMinimumHeight(static_cast<int>(kHomeMinHeight));

  // The device-code input: no frame or background of its own (the view draws
  // the box and its focus border), one line, Return connects.
  edit_ = new QLineEdit(this);
  edit_->setFrame(false);
  QFont font;
  font.setPixelSize(kInputFontPixels);
  edit_->setFont(font);
  QPalette palette = edit_->palette();
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Text, home_palette::kText);
  edit_->setPalette(palette);
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  edit_->installEventFilter(this);
  connect(edit_, &QLineEdit::returnPressed, this, [this] { connectText(edit_->text()); });
  connect(edit_, &QLineEdit::editingFinished, this, [this] { update(); });

  copiedTimer_.setSingleShot(true);
  copiedTimer_.setInterval(kCopiedShownMs);
  connect(&copiedTimer_, &QTimer::timeout, this, [this] {
    model_.setCopied(false);
    update();
  });
  layoutHome();
}

VexiHomeView::~VexiHomeView() {
  copiedTimer_.stop();  // a pending end of "已复制" goes with the view
  edit_->removeEventFilter(this);
}

void VexiHomeView::apply(HomeChange change) {
  // Every setter comes through here: the owner calls on the view's thread.
  Q_ASSERT(QThread::currentThread() == thread());
  if (change == HomeChange::kRelayout) {
    relayout();
  } else if (change == HomeChange::kRedraw) {
    update();
  }
}

void VexiHomeView::setLocalId(const std::string& id) { apply(model_.setLocalId(id)); }
void VexiHomeView::setHostRunning(bool running, const std::string& pin, bool online, bool controlled) {
  apply(model_.setHostRunning(running, pin, online, controlled));
}
void VexiHomeView::setRecent(const std::vector<std::string>& ids) {
  model_.setRecent(ids);
  reloadCovers();
  apply(HomeChange::kRelayout);
}
void VexiHomeView::setMyDevices(const std::vector<VexiHomeDevice>& devices) { apply(model_.setMyDevices(devices)); }
void VexiHomeView::setAccount(const std::string& email) { apply(model_.setAccount(email)); }
void VexiHomeView::setDeviceNames(const std::map<std::string, std::string>& names) {
  apply(model_.setDeviceNames(names));
}
void VexiHomeView::setActiveSessionDevices(const std::set<std::string>& ids) {
  apply(model_.setActiveSessionDevices(ids));
}
void VexiHomeView::setAccessPassword(const std::string& password) { apply(model_.setAccessPassword(password)); }
void VexiHomeView::setRemoteUnlockEnabled(bool enabled) { apply(model_.setRemoteUnlockEnabled(enabled)); }
void VexiHomeView::setStatus(const std::string& status) { apply(model_.setStatus(status)); }

void VexiHomeView::reloadCovers() {
  std::map<std::string, QImage> covers;
  for (const std::string& id : model_.recentAll()) {
    QImage image = covers_.latestImageForDevice(id);
    if (!image.isNull()) covers[id] = std::move(image);
  }
  model_.setRecentCovers(std::move(covers));
  update();
}

void VexiHomeView::focusInput() {
  edit_->setFocus(Qt::OtherFocusReason);
  update();
}

void VexiHomeView::relayout() {
  hot_ = HomeHit();
  layoutHome();
  update();
}

void VexiHomeView::layoutHome() {
  HomeLayoutInput input;
  input.width = width();
  input.height = height();
  input.scrollY = scrollY_;
  input.hostRunning = model_.hostRunning();
  input.hostControlled = model_.hostControlled();
  input.passwordSet = !model_.accessPassword().empty();
  input.signedIn = model_.loggedIn();
  for (const VexiHomeDevice& device : model_.mine()) input.tileOffline.push_back(device.offline);
  input.recentCount = model_.recent().size();
  layout_ = LayoutHome(input);
  scrollY_ = layout_.scrollY;
  edit_->setGeometry(layout_.inputField.toAlignedRect());
}

HomeHitState VexiHomeView::hitState() const {
  HomeHitState state;
  state.hostRunning = model_.hostRunning();
  state.hasLocalId = !model_.localId().empty();
  for (const VexiHomeDevice& device : model_.mine()) {
    state.tileActive.push_back(model_.hasActiveSession(device.deviceId));
    state.tileOffline.push_back(device.offline);
  }
  return state;
}

HomeHit VexiHomeView::hitTestPoint(QPointF point) const { return HitTestHome(layout_, hitState(), point); }

void VexiHomeView::paintTo(QPainter& painter, std::vector<HomeDrawnText>* texts) const {
  HomePaintState state;
  state.hot = hot_;
  state.inputFocused = edit_->hasFocus();
  state.drawnTexts = texts;
  state.images = &images_;
  PaintHome(painter, size(), model_, layout_, state);
}

void VexiHomeView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  HomePaintState state;
  state.hot = hot_;
  state.inputFocused = edit_->hasFocus();
  state.exposed = event->rect();
  state.images = &images_;
  PaintHome(painter, size(), model_, layout_, state);
}

void VexiHomeView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutHome();
}

QRectF VexiHomeView::hitRect(HomeHit hit) const {
  const auto index = static_cast<size_t>(hit.index);
  switch (hit.kind) {
    case kHitCopy:
    case kHitStartHost: return layout_.rcCopy;
    case kHitRefreshPin: return layout_.rcRefresh;
    case kHitConnect: return layout_.rcConnect;
    case kHitAccount: return layout_.rcAccount;
    case kHitTile:
    case kHitTileFile:
    case kHitTileDisconnect: return hit.index >= 0 && index < layout_.rcMine.size() ? layout_.rcMine[index] : QRectF();
    case kHitRecent: return hit.index >= 0 && index < layout_.rcRecent.size() ? layout_.rcRecent[index] : QRectF();
    case kHitPasswordShow: return layout_.rcPwdShow;
    case kHitPasswordEdit: return layout_.rcPwdEdit;
    case kHitUnlockEdit: return layout_.rcUnlockEdit;
    case kHitHostSendFile: return layout_.rcHostSend;
    case kHitHostDisconnect: return layout_.rcHostDisconnect;
    default: return QRectF();
  }
}

void VexiHomeView::setHot(HomeHit hit) {
  if (hit == hot_) return;
  // Only the controls that change are painted again (a tile's hover covers
  // the whole tile).
  const QRectF changed = hitRect(hot_).united(hitRect(hit));
  hot_ = hit;
  update(changed.toAlignedRect().adjusted(-2, -2, 2, 2));
}

void VexiHomeView::mouseMoveEvent(QMouseEvent* event) {
  const QPointF point = event->position();
  setHot(hitTestPoint(point));
  if (HandCursorAt(layout_, hitState(), point)) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
}

void VexiHomeView::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  setHot(HomeHit());
}

void VexiHomeView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = hitTestPoint(event->position());
  if (pressed_.none() && HomeRectContains(layout_.rcInput, event->position())) focusInput();
}

// The second press of a double click starts nothing: the first click has
// already opened the device.
void VexiHomeView::mouseDoubleClickEvent(QMouseEvent* event) { pressed_ = HomeHit(); event->accept(); }

void VexiHomeView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  const HomeHit pressed = pressed_;
  pressed_ = HomeHit();
  if (!pressed.none() && hitTestPoint(event->position()) == pressed) activate(pressed);
}

void VexiHomeView::wheelEvent(QWheelEvent* event) {
  const double delta = !event->pixelDelta().isNull() ? event->pixelDelta().y()
                                                      : event->angleDelta().y() / kWheelNotch * kWheelLinePoints;
  // Whole points keep the page's pictures on the pixel grid.
  const double next = std::min(std::max(std::round(scrollY_ - delta), 0.0), layout_.maxScroll);
  event->accept();
  if (next == scrollY_) return;
  scrollY_ = next;
  hot_ = HomeHit();
  layoutHome();
  update();
}

void VexiHomeView::activate(HomeHit hit) {
  const auto index = static_cast<size_t>(hit.index);
  const auto& mine = model_.mine();
  const auto& recent = model_.recent();
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  auto callId = [](const std::function<void(const std::string&)>& f, const std::string& id) {
    if (f) f(id);
  };
  switch (hit.kind) {
    case kHitCopy: copyHostDetails(); break;
    case kHitRefreshPin: call(callbacks_.onRefreshPin); break;
    case kHitStartHost: call(callbacks_.onStartHost); break;
    case kHitConnect: connectText(edit_->text()); break;
    case kHitAccount: call(model_.loggedIn() ? callbacks_.onLogout : callbacks_.onLogin); break;
    case kHitTile:
      if (hit.index < 0 || index >= mine.size()) return;
      if (mine[index].offline) {
        setStatus("这台设备现在离线,连接不上。等它上线后再试。");
      } else {
        connectTo(mine[index].deviceId);
      }
      break;
    case kHitRecent:
      if (hit.index >= 0 && index < recent.size()) connectTo(recent[index]);
      break;
    case kHitTileFile:
      if (hit.index >= 0 && index < mine.size()) callId(callbacks_.onSendFile, mine[index].deviceId);
      break;
    case kHitTileDisconnect:
      if (hit.index >= 0 && index < mine.size()) callId(callbacks_.onDisconnect, mine[index].deviceId);
      break;
    case kHitPasswordShow:
      model_.togglePasswordVisible();
      update();
      break;
    case kHitPasswordEdit: call(callbacks_.onEditPassword); break;
    case kHitUnlockEdit: call(callbacks_.onEditRemoteUnlock); break;
    case kHitHostSendFile: call(callbacks_.onHostSendFile); break;
    case kHitHostDisconnect: call(callbacks_.onHostDisconnect); break;
    default: break;
  }
}

void VexiHomeView::connectText(const QString& text) {
  const QString id = CleanDeviceCode(text);
  if (id.isEmpty()) {
    focusInput();
    return;
  }
  if (callbacks_.onConnect) callbacks_.onConnect(id.toStdString());
}

void VexiHomeView::connectTo(const std::string& deviceId) {
  edit_->setText(Q(deviceId));
  connectText(Q(deviceId));
}

void VexiHomeView::copyHostDetails() {
  QGuiApplication::clipboard()->setText(HostCopyText(Q(model_.localId()), Q(model_.pin())));
  model_.setCopied(true);
  copiedTimer_.start();  // a newer copy restarts the delay
  update();
}

std::unique_ptr<QMenu> VexiHomeView::menuAt(QPointF point) {
  const HomeMenu menu = HomeMenuFor(model_, hitTestPoint(point));
  if (menu.items.empty()) return nullptr;
  auto qmenu = std::make_unique<QMenu>(this);
  const std::string id = menu.deviceId;
  for (const HomeMenuItem& item : menu.items) {
    if (item.separatorBefore) qmenu->addSeparator();
    QAction* action = qmenu->addAction(item.title);
    action->setData(Q(id));
    const HomeMenuAction kind = item.action;
    bool wired = true;
    switch (kind) {
      case HomeMenuAction::kConnect: wired = bool(callbacks_.onConnect); break;
      case HomeMenuAction::kSendFile: wired = bool(callbacks_.onSendFile); break;
      case HomeMenuAction::kCopyId: break;
      case HomeMenuAction::kRename: wired = bool(callbacks_.onRename); break;
      case HomeMenuAction::kAddMyDevice: wired = bool(callbacks_.onAddMyDevice); break;
      case HomeMenuAction::kRemoveMyDevice: wired = bool(callbacks_.onRemoveMyDevice); break;
      case HomeMenuAction::kRemoveRecent: wired = bool(callbacks_.onRemoveRecent); break;
    }
    action->setEnabled(wired);
    connect(action, &QAction::triggered, this, [this, kind, id] { runMenuAction(kind, id); });
  }
  return qmenu;
}

void VexiHomeView::runMenuAction(HomeMenuAction action, const std::string& deviceId) {
  auto callId = [&deviceId](const std::function<void(const std::string&)>& f) {
    if (f) f(deviceId);
  };
  switch (action) {
    case HomeMenuAction::kConnect: connectTo(deviceId); break;
    case HomeMenuAction::kSendFile: callId(callbacks_.onSendFile); break;
    case HomeMenuAction::kCopyId: QGuiApplication::clipboard()->setText(Q(deviceId)); break;
    case HomeMenuAction::kRename: callId(callbacks_.onRename); break;
    case HomeMenuAction::kAddMyDevice: callId(callbacks_.onAddMyDevice); break;
    case HomeMenuAction::kRemoveMyDevice: callId(callbacks_.onRemoveMyDevice); break;
    case HomeMenuAction::kRemoveRecent: callId(callbacks_.onRemoveRecent); break;
  }
}

void VexiHomeView::contextMenuEvent(QContextMenuEvent* event) {
  std::unique_ptr<QMenu> menu = menuAt(event->pos());
  if (!menu) return;
  menu->exec(event->globalPos());
  event->accept();
}

bool VexiHomeView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
  return QWidget::eventFilter(watched, event);
}

}  // namespace kestov
