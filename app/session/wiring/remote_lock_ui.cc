#include "session/wiring/remote_lock_ui.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include "session/lock/lock_messages.h"
#include "shell/app_log.h"
#include "shell/channel_settings.h"

namespace kestov {

RemoteLockUi::RemoteLockUi(QWidget* window, Hooks hooks) : window_(window), hooks_(std::move(hooks)) {
  RemoteLockControls::Hooks lockHooks;
  lockHooks.paired = hooks_.paired;
  lockHooks.send = hooks_.send;
  lockHooks.status = hooks_.status;
  lockHooks.alert = [this](const std::string& message, const std::string& informative) {
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(message), QString::fromStdString(message),
                                QMessageBox::Ok, window_);
    box->setInformativeText(QString::fromStdString(informative));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
  };
  lockHooks.showUnlockPrompt = [this] { showPrompt(); };
  lockHooks.dismissUnlockPrompt = [this] { dismissPrompt(); };
  controls_ = std::make_unique<RemoteLockControls>(std::move(lockHooks));
}

RemoteLockUi::~RemoteLockUi() {
  if (prompt_) prompt_->disconnect();
  if (prompt_) prompt_->close();
}

void RemoteLockUi::addMenuItems(QMenu* menu) {
  QAction* lock = menu->addAction(QString::fromStdString(controls_->lockTitle()));
  QAction* unlock = menu->addAction(QString::fromStdString(controls_->unlockTitle()));
  for (QAction* action : {lock, unlock}) action->setEnabled(controls_->actionsEnabled());
  QObject::connect(lock, &QAction::triggered, menu, [this] { controls_->lockScreen(); });
  QObject::connect(unlock, &QAction::triggered, menu, [this] { controls_->unlockScreen(); });
}

void RemoteLockUi::showPrompt() {
  AppLog("[锁屏解锁] 对方电脑已锁屏,问要不要解锁");
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("对方电脑已锁屏"),
                              QStringLiteral("对方电脑已锁屏,要解锁吗?"), QMessageBox::NoButton, window_);
  QPushButton* yes = box->addButton(QStringLiteral("解锁"), QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("暂不"), QMessageBox::RejectRole);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  QObject::connect(box, &QMessageBox::finished, box, [this, box, yes](int) {
    const bool unlock = box->clickedButton() == yes;
    prompt_ = nullptr;
    controls_->answerUnlockPrompt(unlock);
  });
  prompt_ = box;
  box->open();
}

void RemoteLockUi::dismissPrompt() {
  if (!prompt_) return;
  QMessageBox* box = prompt_;
  prompt_ = nullptr;
  box->disconnect();
  box->close();
}

void RemoteLockUi::onHostName(const std::string& base64) {
  const std::optional<std::string> name = DecodeHostName(base64);
  const std::string channel = hooks_.channelId ? hooks_.channelId() : std::string();
  if (name && !channel.empty()) {
    ChannelSettings& settings = ChannelSettings::shared();
    const auto names = settings.deviceNames();
    const auto known = names.find(channel);
    if (known == names.end() || known->second.empty()) {
      settings.rememberDeviceNames({{channel, *name}});
      AppLog("[状态] 对方电脑名: " + *name);
    }
  }
}

}  // namespace kestov
