#include "session/wiring/session_chrome.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QWidget>

#include <algorithm>

#include "session/view/ancestor_geometry_watch.h"

namespace kestov {
namespace {

constexpr int kBarHeight = 46;
constexpr int kBarTop = 10;
constexpr int kDotSize = 10;
constexpr int kDotLeft = 16;
constexpr int kNameMaxWidth = 220;
constexpr int kAfterName = 22;
constexpr int kAfterLine = 22;
constexpr int kBetweenButtons = 28;
constexpr int kBeforeLast = 14;
constexpr int kEndPadding = 16;
constexpr int kTabWidth = 64;
constexpr int kTabHeight = 26;
constexpr int kTabTop = 4;
constexpr int kStatsWidth = 160;
constexpr int kStatsHeight = 152;
constexpr int kStatsMargin = 12;

const char* kBarStyle = "background-color: rgba(31, 31, 31, 224); border-radius: 12px;";
const char* kOrangeDot = "background-color: rgb(255, 149, 0); border-radius: 5px;";
const char* kGreenDot = "background-color: rgb(52, 199, 89); border-radius: 5px;";

QPushButton* TextButton(QWidget* parent, const char* title, const QString& colour) {
  auto* button = new QPushButton(QString::fromUtf8(title), parent);
  button->setFlat(true);
  button->setFocusPolicy(Qt::NoFocus);
  button->setCursor(Qt::PointingHandCursor);
  QFont font = button->font();
  font.setPixelSize(15);
  font.setWeight(QFont::Medium);
  button->setFont(font);
  button->setStyleSheet("QPushButton { color: " + colour + "; background: transparent; border: none; }");
  button->adjustSize();
  return button;
}

const QString kWhite = QStringLiteral("rgba(242, 242, 242, 255)");

}  // namespace

SessionChrome::SessionChrome(QWidget* container, Actions actions)
    : QObject(container), container_(container), actions_(std::move(actions)) {
  // Native windows: the picture under them is one (see control_window_chrome.h).
  bar_ = new QWidget(container_);
  MakeNativeWindowFollowingAncestors(bar_);
  bar_->setObjectName(QStringLiteral("sessionToolbar"));
  bar_->setAttribute(Qt::WA_StyledBackground);
  bar_->setStyleSheet(QString::fromUtf8(kBarStyle));
  dot_ = new QWidget(bar_);
  dot_->setAttribute(Qt::WA_StyledBackground);
  dot_->setFixedSize(kDotSize, kDotSize);
  dot_->setStyleSheet(QString::fromUtf8(kOrangeDot));
  nameLabel_ = new QLabel(bar_);
  QFont nameFont = nameLabel_->font();
  nameFont.setPixelSize(16);
  nameFont.setWeight(QFont::DemiBold);
  nameLabel_->setFont(nameFont);
  nameLabel_->setStyleSheet(QStringLiteral("color: white; background: transparent;"));

  auto* line = new QWidget(bar_);
  line->setAttribute(Qt::WA_StyledBackground);
  line->setFixedSize(1, 22);
  line->setStyleSheet(QStringLiteral("background-color: rgba(255, 255, 255, 64);"));
  QPushButton* screens = TextButton(bar_, "切换屏幕", kWhite);
  QPushButton* quality = TextButton(bar_, "画质", kWhite);
  privacy_ = TextButton(bar_, "隐私屏", kWhite);
  QPushButton* more = TextButton(bar_, "更多", kWhite);
  QPushButton* disconnect = TextButton(bar_, "断开", QStringLiteral("white"));
  disconnect->setStyleSheet(
      QStringLiteral("QPushButton { color: white; background-color: rgb(204, 41, 41); border: none; border-radius: 7px; }"));
  disconnect->setFixedSize(64, 32);
  QPushButton* fold = TextButton(bar_, "▲", QStringLiteral("rgba(191, 191, 191, 255)"));
  fold->setToolTip(QStringLiteral("收起工具栏"));
  tail_ = {line, screens, quality, privacy_, more, disconnect, fold};

  tab_ = TextButton(container_, "▼", QStringLiteral("rgba(230, 230, 230, 255)"));
  tab_->setToolTip(QStringLiteral("展开工具栏"));
  tab_->setStyleSheet(QStringLiteral(
      "QPushButton { color: rgba(230, 230, 230, 255); background-color: rgba(31, 31, 31, 224); border: none; "
      "border-radius: 8px; }"));
  tab_->setFixedSize(kTabWidth, kTabHeight);
  MakeNativeWindowFollowingAncestors(tab_);
  tab_->hide();

  stats_ = new QLabel(container_);
  MakeNativeWindowFollowingAncestors(stats_);
  stats_->setObjectName(QStringLiteral("sessionStatistics"));
  stats_->setFixedSize(kStatsWidth, kStatsHeight);
  stats_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  stats_->setContentsMargins(12, 8, 12, 8);
  QFont statsFont = stats_->font();
  statsFont.setPixelSize(14);
  statsFont.setStyleHint(QFont::Monospace);
  statsFont.setFamily(QStringLiteral("monospace"));
  stats_->setFont(statsFont);
  stats_->setAttribute(Qt::WA_StyledBackground);
  stats_->setStyleSheet(QStringLiteral("color: white; background-color: rgba(38, 38, 38, 191); border-radius: 8px;"));
  stats_->hide();

  QObject::connect(screens, &QPushButton::clicked, this, [this, screens] {
    if (actions_.screens) actions_.screens(screens);
  });
  QObject::connect(quality, &QPushButton::clicked, this, [this, quality] {
    if (actions_.quality) actions_.quality(quality);
  });
  QObject::connect(more, &QPushButton::clicked, this, [this, more] {
    if (actions_.more) actions_.more(more);
  });
  QObject::connect(privacy_, &QPushButton::clicked, this, [this] {
    if (actions_.privacy) actions_.privacy();
  });
  QObject::connect(disconnect, &QPushButton::clicked, this, [this] {
    if (actions_.disconnect) actions_.disconnect();
  });
  QObject::connect(fold, &QPushButton::clicked, this, [this] { collapse(); });
  QObject::connect(tab_, &QPushButton::clicked, this, [this] { expand(); });

  container_->installEventFilter(this);
  setName({});
  bar_->show();
  bar_->raise();
}

SessionChrome::~SessionChrome() = default;

std::string SessionChrome::DisplayName(const std::string& channelId, const std::string& storedName) {
  if (!storedName.empty()) return storedName;
  if (channelId.size() == 9) return channelId.substr(0, 3) + " " + channelId.substr(3, 3) + " " + channelId.substr(6);
  return channelId;
}

void SessionChrome::setName(const std::string& name) {
  name_ = name;
  nameLabel_->setText(QString::fromStdString(name));
  layout();
}

void SessionChrome::setPaired(bool paired) {
  paired_ = paired;
  dot_->setStyleSheet(QString::fromUtf8(paired ? kGreenDot : kOrangeDot));
}

void SessionChrome::setStatusText(const std::string& text) {
  status_ = text;
  const QString tip = QString::fromStdString(text);
  dot_->setToolTip(tip);
  nameLabel_->setToolTip(tip);
}

void SessionChrome::setPrivacy(bool enabled, bool on, const std::string& toolTip) {
  const QString colour = !enabled ? QStringLiteral("rgba(128, 128, 128, 255)")
                         : on     ? QStringLiteral("rgb(52, 199, 89)")
                                  : kWhite;
  privacy_->setStyleSheet("QPushButton { color: " + colour + "; background: transparent; border: none; }");
  privacy_->setToolTip(QString::fromStdString(toolTip));
}

void SessionChrome::setStatistics(const std::string& text) {
  stats_->setText(QString::fromStdString(text));
  stats_->setVisible(!text.empty());
  if (!text.empty()) stats_->raise();
}

void SessionChrome::collapse() {
  collapsed_ = true;
  bar_->hide();
  tab_->show();
  tab_->raise();
}

void SessionChrome::expand() {
  collapsed_ = false;
  tab_->hide();
  bar_->show();
  bar_->raise();
}

int SessionChrome::belowToolbar() const {
  return collapsed_ ? tab_->geometry().bottom() + 1 : bar_->geometry().bottom() + 1;
}

QPushButton* SessionChrome::button(const std::string& text) const {
  const QString wanted = QString::fromStdString(text);
  if (tab_->text() == wanted) return tab_;
  for (QWidget* item : tail_) {
    auto* b = qobject_cast<QPushButton*>(item);
    if (b && b->text() == wanted) return b;
  }
  return nullptr;
}

bool SessionChrome::eventFilter(QObject* watched, QEvent* event) {
  if (watched == container_ && event->type() == QEvent::Resize) layout();
  return QObject::eventFilter(watched, event);
}

void SessionChrome::layout() {
  int x = kDotLeft;
  dot_->move(x, (kBarHeight - kDotSize) / 2);
  x += kDotSize + 8;
  nameLabel_->adjustSize();
  const int nameWidth = std::min(nameLabel_->sizeHint().width(), kNameMaxWidth);
  nameLabel_->setGeometry(x, 0, nameWidth, kBarHeight);
  x += nameWidth + kAfterName;
  for (size_t i = 0; i < tail_.size(); ++i) {
    QWidget* item = tail_[i];
    const QSize size = item->size();
    item->move(x, (kBarHeight - size.height()) / 2);
    x += size.width();
    if (i + 1 == tail_.size()) break;
    x += i == 0 ? kAfterLine : (i + 2 == tail_.size() ? kBeforeLast : kBetweenButtons);
  }
  const int width = x + kEndPadding;
  bar_->setGeometry((container_->width() - width) / 2, kBarTop, width, kBarHeight);
  tab_->move((container_->width() - kTabWidth) / 2, kTabTop);
  stats_->move(container_->width() - kStatsWidth - kStatsMargin, container_->height() - kStatsHeight - kStatsMargin);
}

void AddPopupItemsToMenu(QComboBox* popup, QMenu* menu) {
  const bool enabled = popup->isEnabled();
  for (int i = 0; i < popup->count(); ++i) {
    QAction* item = menu->addAction(popup->itemText(i));
    item->setCheckable(true);
    item->setChecked(i == popup->currentIndex());
    item->setEnabled(enabled);
    QObject::connect(item, &QAction::triggered, popup, [popup, i] {
      if (!popup->isEnabled() || i >= popup->count()) return;
      popup->setCurrentIndex(i);
      emit popup->activated(i);
    });
  }
}

}  // namespace kestov
