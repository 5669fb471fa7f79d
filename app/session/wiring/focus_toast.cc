#include "session/wiring/focus_toast.h"

#include <QFontMetrics>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <cstring>

namespace kestov {
namespace {

constexpr int kPaddingWidth = 28;
constexpr int kHeight = 34;
constexpr int kTopGap = 8;
constexpr const char* kScreenFocus = "scr:focus=";
constexpr const char* kScreenCurrent = "scr:cur=";

}  // namespace

FocusToast::FocusToast(QWidget* window, QWidget* picture, std::function<void(int)> switchTo)
    : window_(window), picture_(picture), switchTo_(std::move(switchTo)) {}

bool FocusToast::visible() const { return label_ != nullptr && label_->isVisible(); }

std::string FocusToast::text() const { return label_ ? label_->text().toStdString() : std::string(); }

void FocusToast::show(int screenId, const std::string& screenName, const std::string& title) {
  if (screenName.empty() || window_ == nullptr || picture_ == nullptr) return;
  if (label_ == nullptr) {
    // Created on first use.
    label_ = new QPushButton(window_);
    label_->setAttribute(Qt::WA_NativeWindow);
    label_->setFlat(true);
    label_->setCursor(Qt::PointingHandCursor);
    label_->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background-color: rgba(51, 115, 242, 242);"
                       " border-radius: 8px; font-size: 14pt; font-weight: 500; }"));
    QObject::connect(label_, &QPushButton::clicked, label_, [this] {
      const int id = screenId_;
      hide();
      if (id >= 0 && switchTo_) switchTo_(id);
    });
    hideTimer_ = new QTimer(label_);
    hideTimer_->setSingleShot(true);
    QObject::connect(hideTimer_, &QTimer::timeout, label_, [this] { hide(); });
  }
  screenId_ = screenId;
  const std::string text = title.empty() ? "对方正在操作的窗口在「" + screenName + "」 · 点击切过去"
                                         : "「" + title + "」在「" + screenName + "」上 · 点击切过去";
  label_->setText(QString::fromStdString(text));
  label_->ensurePolished();
  const int width = QFontMetrics(label_->font()).horizontalAdvance(label_->text()) + kPaddingWidth;
  const QRect picture = picture_->geometry();
  label_->setGeometry(picture.x() + (picture.width() - width) / 2, picture.y() + (topInPicture_ ? topInPicture_() : 0) + kTopGap, width, kHeight);
  label_->show();
  label_->raise();
  hideTimer_->start(kHideAfterMs);
}

void FocusToast::followScreenMessage(const std::string& text, int currentScreenId,
                                     const std::function<std::string(int)>& screenTitle) {
  if (text.rfind(kScreenCurrent, 0) == 0) {
    hide();
    return;
  }
  if (text.rfind(kScreenFocus, 0) != 0) return;
  const std::string rest = text.substr(std::strlen(kScreenFocus));
  const size_t comma = rest.find(',');
  const int id = std::atoi(rest.c_str());
  const std::string title = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  if (id == currentScreenId) {
    hide();
  } else {
    show(id, screenTitle ? screenTitle(id) : std::string(), title);
  }
}

void FocusToast::hide() {
  if (hideTimer_) hideTimer_->stop();
  if (label_) label_->hide();
  screenId_ = -1;
}

}  // namespace kestov
