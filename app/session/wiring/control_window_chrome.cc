#include "session/wiring/control_window_chrome.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>

#include "session/view/video_render_view.h"
#include "session/wiring/remote_display_controls.h"
#include "session/wiring/session_chrome.h"

namespace kestov {
namespace {

// Menus open this far below the button that asked for them.
constexpr int kMenuGap = 6;

}  // namespace

ControlWindowChrome::ControlWindowChrome(QWidget* parent, VideoRenderView* view, RemoteDisplayControls* display,
                                         Hooks hooks)
    : QObject(parent), view_(view), display_(display), hooks_(std::move(hooks)) {
  area_ = new QWidget(parent);
  area_->setObjectName(QStringLiteral("pictureArea"));
  QPalette black = area_->palette();
  black.setColor(QPalette::Window, Qt::black);
  area_->setPalette(black);
  area_->setAutoFillBackground(true);
  scroll_ = new QScrollArea(area_);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setPalette(black);
  scroll_->viewport()->setPalette(black);
  scroll_->viewport()->setAutoFillBackground(true);
  scroll_->setAlignment(Qt::AlignCenter);
  scroll_->setWidget(view_);
  // The renderer's window lies in the top level's window under the view;
  // the chrome below has native windows there, stacked above it.
  SessionChrome::Actions actions;
  actions.screens = [this](QPushButton* anchor) { showScreensMenu(anchor); };
  actions.quality = [this](QPushButton* anchor) { showQualityMenu(anchor); };
  actions.more = [this](QPushButton* anchor) { showMoreMenu(anchor); };
  actions.privacy = [this] {
    if (hooks_.privacy) hooks_.privacy();
  };
  actions.disconnect = [this] {
    if (hooks_.disconnect) hooks_.disconnect();
  };
  chrome_ = new SessionChrome(area_, std::move(actions));
  more_.resize(static_cast<size_t>(MoreSlot::kCount));
  area_->installEventFilter(this);
  setPixelPerfect(false);
}

ControlWindowChrome::~ControlWindowChrome() = default;

void ControlWindowChrome::setMoreItems(MoreSlot slot, std::function<void(QMenu*)> addItems) {
  more_[static_cast<size_t>(slot)] = std::move(addItems);
}

bool ControlWindowChrome::eventFilter(QObject* watched, QEvent* event) {
  if (watched == area_ && event->type() == QEvent::Resize) {
    scroll_->setGeometry(area_->rect());
    adjustPicture();
  }
  return QObject::eventFilter(watched, event);
}

void ControlWindowChrome::setRemoteVideoSize(int width, int height) {
  if (width == remoteWidth_ && height == remoteHeight_) return;
  remoteWidth_ = width;
  remoteHeight_ = height;
  adjustPicture();
}

void ControlWindowChrome::setPixelPerfect(bool on) {
  pixelPerfect_ = on;
  adjustPicture();
  scroll_->horizontalScrollBar()->setValue(0);
  scroll_->verticalScrollBar()->setValue(0);
}

// Fitted: the view fills the area and the renderer letterboxes the picture
// in it. 1:1: the view is the picture's size in device pixels, centred when
// smaller than the area, scrolled when larger.
void ControlWindowChrome::adjustPicture() {
  const bool known = remoteWidth_ >= 1 && remoteHeight_ >= 1;
  const bool oneToOne = pixelPerfect_ && known;
  const Qt::ScrollBarPolicy bars = oneToOne ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
  scroll_->setHorizontalScrollBarPolicy(bars);
  scroll_->setVerticalScrollBarPolicy(bars);
  scroll_->setWidgetResizable(!oneToOne);
  if (oneToOne) {
    const qreal ratio = view_->devicePixelRatioF() > 0 ? view_->devicePixelRatioF() : 1.0;
    view_->resize(static_cast<int>(remoteWidth_ / ratio), static_cast<int>(remoteHeight_ / ratio));
  } else {
    view_->resize(scroll_->viewport()->size());
  }
}

void ControlWindowChrome::setStatisticsWanted(bool on) {
  statisticsWanted_ = on;
  chrome_->setStatistics(statisticsWanted_ ? statistics_ : std::string());
}

void ControlWindowChrome::setStatistics(const std::string& text) {
  statistics_ = text;
  chrome_->setStatistics(statisticsWanted_ ? statistics_ : std::string());
}

std::string ControlWindowChrome::statisticsText() const {
  return chrome_->statisticsBox()->isVisible() ? chrome_->statisticsBox()->text().toStdString() : std::string();
}

void ControlWindowChrome::popUp(QMenu* menu, QPushButton* anchor) {
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height() + kMenuGap)));
}

void ControlWindowChrome::showScreensMenu(QPushButton* anchor) {
  auto* menu = new QMenu(area_);
  AddPopupItemsToMenu(display_->screenPopup(), menu);
  popUp(menu, anchor);
}

void ControlWindowChrome::showQualityMenu(QPushButton* anchor) {
  auto* menu = new QMenu(area_);
  const std::pair<const char*, QComboBox*> parts[] = {{"分辨率", display_->resolutionPopup()},
                                                      {"帧率", display_->fpsPopup()},
                                                      {"码率", display_->bitratePopup()}};
  for (const auto& [title, popup] : parts) {
    QMenu* sub = menu->addMenu(QString::fromUtf8(title));
    AddPopupItemsToMenu(popup, sub);
    sub->setEnabled(popup->count() > 0);
  }
  popUp(menu, anchor);
}

void ControlWindowChrome::showMoreMenu(QPushButton* anchor) {
  auto* menu = new QMenu(area_);
  for (size_t i = 0; i < more_.size(); ++i) {
    const auto slot = static_cast<MoreSlot>(i);
    // Separators before the lock items and before the application's.
    if ((slot == MoreSlot::kLock || slot == MoreSlot::kApplication) && !menu->isEmpty()) menu->addSeparator();
    if (more_[i]) more_[i](menu);
  }
  popUp(menu, anchor);
}

}  // namespace kestov
