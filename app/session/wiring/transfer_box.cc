#include "session/wiring/transfer_box.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "session/files/receive_folder.h"
#include "session/files/transfer_text.h"

namespace kestov {
namespace {

constexpr int kBarSteps = 1000;
constexpr int kHideWithPathMs = 10000;
constexpr int kHideOkMs = 3000;
constexpr int kHideFailedMs = 6000;

}  // namespace

TransferBox::TransferBox(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  auto* top = new QHBoxLayout();
  title_ = new QLabel(this);
  reveal_ = new QPushButton(QStringLiteral("打开所在文件夹"), this);
  close_ = new QPushButton(QStringLiteral("✕"), this);
  close_->setFlat(true);
  top->addWidget(title_, 1);
  top->addWidget(reveal_);
  top->addWidget(close_);
  layout->addLayout(top);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, kBarSteps);
  bar_->setTextVisible(false);
  layout->addWidget(bar_);
  detail_ = new QLabel(this);
  layout->addWidget(detail_);
  reveal_->hide();
  close_->hide();
  hide();
  connect(reveal_, &QPushButton::clicked, this, [this] {
    if (revealPath_.empty()) return;
    // The folder that holds the file, in the desktop's file manager.
    const QString folder = QFileInfo(QString::fromStdString(revealPath_)).absolutePath();
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  });
  connect(close_, &QPushButton::clicked, this, [this] {
    ++generation_;
    hide();
  });
}

void TransferBox::showProgress(const std::string& title, uint64_t done, uint64_t total, double mbps) {
  ++generation_;
  reveal_->hide();
  close_->hide();
  title_->setText(QString::fromStdString(title));
  const double fraction = total == 0 ? 0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  bar_->setValue(static_cast<int>(fraction * kBarSteps));
  detail_->setText(QString::fromStdString(FormatTransferDetail(done, total, mbps)));
  detail_->setToolTip({});
  show();
}

void TransferBox::finish(const std::string& text, bool ok, const std::string& path) {
  if (isHidden()) return;
  ++generation_;
  revealPath_ = path;
  title_->setText(QString::fromStdString(text));
  if (ok) bar_->setValue(kBarSteps);
  detail_->setText(path.empty() ? QString() : QString::fromStdString("保存在 " + TildePath(path)));
  detail_->setToolTip(QString::fromStdString(path));
  reveal_->setVisible(!path.empty());
  close_->show();
  hideLater(!path.empty() ? kHideWithPathMs : ok ? kHideOkMs : kHideFailedMs);
}

void TransferBox::hideLater(int milliseconds) {
  const uint64_t generation = generation_;
  QTimer::singleShot(milliseconds, this, [this, generation] {
    if (generation == generation_) hide();
  });
}

}  // namespace kestov
