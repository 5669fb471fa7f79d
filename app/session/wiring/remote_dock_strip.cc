#include "session/wiring/remote_dock_strip.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QCursor>
#include <QDateTime>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "session/protocol/control_message.h"
#include "wire/base64.h"

namespace kestov {
namespace {

constexpr int kIconPoints = 32;
constexpr int kBottomMargin = 10;
// Within this distance of the bottom edge the pointer reveals the strip.
constexpr int kRevealEdge = 10;
// Around the strip, the pointer keeps it (points).
constexpr int kKeepSide = 24;
constexpr int kKeepAbove = 20;
constexpr double kConcealAfterSeconds = 0.5;
constexpr int kTrackMs = 150;

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

RemoteDockStrip::RemoteDockStrip(QWidget* container, Hooks hooks)
    : QWidget(container), container_(container), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("remoteDock"));
  // Over the picture, itself an X window (see control_window_chrome.h).
  setAttribute(Qt::WA_NativeWindow);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral(
      "#remoteDock { background-color: rgba(31, 31, 31, 199); border: 1px solid rgba(255, 255, 255, 46); "
      "border-radius: 12px; } QToolButton { border: none; background: transparent; color: white; }"));
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(8, 6, 8, 4);
  row_->setSpacing(6);
  hide();
  container_->installEventFilter(this);
  tracker_ = new QTimer(this);
  tracker_->setInterval(kTrackMs);
  connect(tracker_, &QTimer::timeout, this, [this] { trackPointer(); });
}

bool RemoteDockStrip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == container_ && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

void RemoteDockStrip::place() {
  adjustSize();
  move(std::max(0, (container_->width() - width()) / 2), std::max(0, container_->height() - height() - kBottomMargin));
  raise();
}

void RemoteDockStrip::onPaired() {
  entries_.clear();
  rebuild();
  request(true);
}

void RemoteDockStrip::onUnpaired() {
  entries_.clear();
  reassembly_ = DockReassembly();
  rebuild();
}

void RemoteDockStrip::request(bool full) {
  if (!hooks_.paired || !hooks_.paired() || !hooks_.send) return;
  ++seq_;
  hooks_.send(std::string(kDockGetPrefix) + std::to_string(seq_) + (full ? ",full" : ""));
}

void RemoteDockStrip::handleReply(const std::string& text) {
  if (StartsWith(text, kDockPartPrefix)) {
    auto done = reassembly_.add(AfterPrefix(text, kDockPartPrefix));
    if (!done) return;
    // An answer to an older request.
    if (done->first != 0 && done->first != seq_) return;
    std::optional<std::vector<DockEntry>> entries = ParseDockJson(done->second);
    if (!entries) {
      if (hooks_.log) hooks_.log("[远程程序坞] 对方的程序坞列表读不懂");
      return;
    }
    for (const DockEntry& entry : *entries) {
      if (entry.iconBase64.empty() || entry.path.empty()) continue;
      std::vector<uint8_t> png;
      QPixmap pixmap;
      if (orvan::wire::Base64Decode(entry.iconBase64, &png) &&
          pixmap.loadFromData(png.data(), static_cast<unsigned>(png.size()), "PNG")) {
        icons_[entry.path] = pixmap;
      }
    }
    entries_ = std::move(*entries);
    rebuild();
    return;
  }
  if (StartsWith(text, kDockErrPrefix)) {
    const std::string rest(AfterPrefix(text, kDockErrPrefix));
    const size_t comma = rest.find(',');
    if (comma == std::string::npos || rest.find(',', comma + 1) != std::string::npos) return;
    const std::string seq = rest.substr(0, comma);
    const std::string reason = rest.substr(comma + 1);
    if (seq != "0") {
      if (hooks_.log) hooks_.log("[远程程序坞] 对方没给程序坞:" + LoggableControlMessage(reason));
      return;
    }
    if (!hooks_.status) return;
    if (reason == "noax") {
      hooks_.status("对方没有给 LorrumVexi 开「辅助功能」权限,打不开对方的应用");
    } else if (reason == "gone") {
      hooks_.status("对方的程序坞刚变过,已重新读取,请再点一次");
      request(false);
    } else {
      hooks_.status("没能打开对方的这个应用");
    }
  }
}

void RemoteDockStrip::openItem(size_t index) {
  if (!hooks_.paired || !hooks_.paired() || index >= entries_.size()) return;
  const DockEntry& entry = entries_[index];
  if (entry.separator || entry.path.empty() || !hooks_.send) return;
  hooks_.send(DockOpenMessage(entry.x, entry.path));
  if (hooks_.status) hooks_.status("正在打开对方的「" + (entry.title.empty() ? LastComponent(entry.path) : entry.title) + "」");
}

void RemoteDockStrip::rebuild() {
  while (QLayoutItem* item = row_->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  const bool shown = !hooks_.shown || hooks_.shown();
  if (entries_.empty() || !hooks_.paired || !hooks_.paired() || !shown) {
    tracker_->stop();
    revealed_ = false;
    hide();
    return;
  }
  std::string line;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const DockEntry& entry = entries_[i];
    if (entry.separator) {
      auto* separator = new QWidget(this);
      separator->setAttribute(Qt::WA_StyledBackground);
      separator->setFixedSize(1, kIconPoints);
      separator->setStyleSheet(QStringLiteral("background-color: rgba(255, 255, 255, 77);"));
      row_->addWidget(separator);
      line += " |";
      continue;
    }
    auto* button = new QToolButton(this);
    button->setObjectName(QStringLiteral("dockItem"));
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIconSize(QSize(kIconPoints, kIconPoints));
    button->setFixedSize(kIconPoints + 4, kIconPoints + 8);
    const auto icon = icons_.find(entry.path);
    if (icon != icons_.end()) {
      button->setIcon(QIcon(icon->second));
    } else {
      button->setText(QString::fromStdString(entry.title).left(2));
    }
    button->setToolTip(QString::fromStdString(entry.title.empty() ? LastComponent(entry.path) : entry.title));
    // The running dot under the icon.
    if (entry.running) {
      button->setStyleSheet(QStringLiteral(
          "QToolButton { border: none; border-bottom: 3px solid rgba(235, 235, 235, 235); border-radius: 0; }"));
    }
    connect(button, &QToolButton::clicked, this, [this, i] { openItem(i); });
    row_->addWidget(button);
    line += " " + entry.title + (entry.running ? "(运行)" : "") + (icon != icons_.end() ? "[图标]" : "");
  }
  if (hooks_.log) hooks_.log("[远程程序坞] 列表:" + LoggableControlMessage(line));
  tracker_->start();
  if (revealed_) place();
}

}  // namespace kestov

namespace kestov {

void RemoteDockStrip::addMenuItem(QMenu* menu) {
  const bool have = !entries_.empty();
  QAction* toggle = menu->addAction(have ? QStringLiteral("显示对方程序坞(鼠标移到画面底部)")
                                         : QStringLiteral("显示对方程序坞(对方不支持)"));
  toggle->setCheckable(true);
  toggle->setChecked(!hooks_.shown || hooks_.shown());
  connect(toggle, &QAction::toggled, this, [this](bool on) {
    if (hooks_.setShown) hooks_.setShown(on);
    rebuild();
  });
}

}  // namespace kestov

namespace kestov {

void RemoteDockStrip::setRevealed(bool revealed) {
  if (revealed == revealed_) return;
  revealed_ = revealed;
  awaySince_ = -1;
  if (revealed) {
    show();
    place();
  } else {
    hide();
  }
}

void RemoteDockStrip::trackPointer() {
  QWidget* window = container_->window();
  if (!window || !window->isActiveWindow()) {
    setRevealed(false);
    return;
  }
  const QPoint at = container_->mapFromGlobal(QCursor::pos());
  const bool inside = container_->rect().contains(at);
  if (!revealed_) {
    if (inside && at.y() >= container_->height() - kRevealEdge) setRevealed(true);
    return;
  }
  const QRect keep = geometry().adjusted(-kKeepSide, -kKeepAbove, kKeepSide, container_->height());
  const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  if (inside && keep.contains(at)) {
    awaySince_ = -1;
  } else if (awaySince_ < 0) {
    awaySince_ = now;
  } else if (now - awaySince_ >= kConcealAfterSeconds) {
    setRevealed(false);
  }
}

}  // namespace kestov
