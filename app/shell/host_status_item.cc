#include "shell/host_status_item.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

namespace kestov {
namespace {

constexpr const char* kToolTip = "LorrumVexi 远程协助";

}  // namespace

// Drawn at 19 x 16 (twice that for high-density trays).
QIcon ProductMarkIcon() {
  QPixmap pixmap(38, 32);  // twice the size, for high-density trays
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(Qt::white, 3);
  painter.setPen(pen);
  painter.drawRoundedRect(QRectF(3, 3, 32, 20), 3, 3);
  painter.drawLine(QPointF(13, 29), QPointF(25, 29));
  QPainterPath cursor;
  cursor.moveTo(16, 8);
  cursor.lineTo(24, 15);
  cursor.lineTo(20, 15);
  cursor.lineTo(22, 19);
  painter.drawPath(cursor);
  return QIcon(pixmap);
}

namespace {

QAction* AddItem(QMenu* menu, const char* title, const std::function<void()>& action) {
  QAction* item = menu->addAction(QString::fromUtf8(title));
  QObject::connect(item, &QAction::triggered, menu, [action] {
    if (action) action();
  });
  return item;
}

}  // namespace

HostStatusItem::HostStatusItem(HostMenuActions actions) : actions_(std::move(actions)) {
  menu_ = std::make_unique<QMenu>();
  QMenu* m = menu_.get();
  AddItem(m, "打开主界面", actions_.openMainInterface);
  send_file_ = AddItem(m, "发送文件给控制端…", actions_.sendFile);
  disconnect_ = AddItem(m, "断开远程控制", actions_.disconnect);
  receive_directory_ = AddItem(m, "", actions_.chooseReceiveDirectory);
  receive_switch_ = m->addAction(QString::fromUtf8("允许接收文件"));
  receive_switch_->setCheckable(true);
  QObject::connect(receive_switch_, &QAction::triggered, m, [this](bool on) {
    if (actions_.setAllowReceiveFiles) actions_.setAllowReceiveFiles(on);
    validate();  // shows what was stored, not what was clicked
  });
  m->addSeparator();
  device_id_ = AddItem(m, "设备ID: (初始化中)", actions_.copyDeviceId);
  pin_ = m->addAction(QString::fromUtf8("等待控制端连接..."));
  pin_->setEnabled(false);
  m->addSeparator();
  AddItem(m, "检查更新…", actions_.checkUpdate);
  m->addSeparator();
  AddItem(m, "重新启动", actions_.restart);
  QAction* quit = AddItem(m, "退出", actions_.quit);
  quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  QObject::connect(m, &QMenu::aboutToShow, m, [this] { validate(); });
  validate();
}

HostStatusItem::~HostStatusItem() = default;

void HostStatusItem::show() {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>(ProductMarkIcon());
    tray_->setToolTip(QString::fromUtf8(kToolTip));
    tray_->setContextMenu(menu_.get());
    tray_->show();
    return;
  }
  // No tray host: the same menu in the menu bar of a small window.
  fallback_ = std::make_unique<QMainWindow>();
  fallback_->setWindowTitle(QString::fromUtf8(kToolTip));
  fallback_->setWindowIcon(ProductMarkIcon());
  menu_->setTitle(QStringLiteral("LorrumVexi"));
  fallback_->menuBar()->addMenu(menu_.get());
  auto* label = new QLabel(fallback_.get());
  label->setObjectName(QStringLiteral("statusTitle"));
  label->setAlignment(Qt::AlignCenter);
  fallback_->setCentralWidget(label);
  fallback_->resize(320, 120);
  fallback_->show();
}

void HostStatusItem::validate() {
  send_file_->setEnabled(actions_.hasAuthorizedPeer && actions_.hasAuthorizedPeer());
  disconnect_->setEnabled(actions_.isControlled && actions_.isControlled());
  if (actions_.receiveDirectoryTitle)
    receive_directory_->setText(QString::fromStdString(actions_.receiveDirectoryTitle()));
  const std::optional<bool> receiving = actions_.allowReceiveFiles ? actions_.allowReceiveFiles() : std::nullopt;
  receive_switch_->setEnabled(receiving.has_value() && actions_.setAllowReceiveFiles);
  receive_switch_->setChecked(receiving.value_or(false));
  pin_->setEnabled(false);
}

void HostStatusItem::setDeviceCode(const std::string& code) {
  device_id_->setText(QString::fromStdString("设备码: " + code + "  (点击复制)"));
}

void HostStatusItem::setPin(const std::string& pin) {
  pin_->setText(QString::fromStdString(pin.empty() ? "等待控制端连接..." : "验证码: " + pin));
  title_ = pin.empty() ? std::string() : " " + pin;
  refreshTitle();
}

void HostStatusItem::setTransfer(const std::string& line) {
  transfer_ = line;
  refreshTitle();
}

void HostStatusItem::refreshTitle() {
  const std::string below = transfer_.empty() ? std::string() : "\n" + transfer_;
  if (tray_) tray_->setToolTip(QString::fromStdString(kToolTip + title_ + below));
  if (fallback_)
    if (auto* label = fallback_->findChild<QLabel*>(QStringLiteral("statusTitle")))
      label->setText(QString::fromStdString(title_ + below));
}

}  // namespace kestov
