#include "session/wiring/remote_unlock_setting.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <thread>

#include <openssl/crypto.h>

#include "orvan/main_queue.h"
#include "session/lock/login_password_store.h"
#include "session/lock/pam_login_check.h"
#include "shell/app_delegate.h"
#include "shell/app_log.h"

namespace kestov {
namespace {

constexpr int kFieldWidth = 260;

}  // namespace

RemoteUnlockSetting::RemoteUnlockSetting(QWidget* parent, std::shared_ptr<ISecretStore> secrets,
                                         std::function<void(const std::string&)> status)
    : parent_(parent), secrets_(std::move(secrets)), status_(std::move(status)), alive_(std::make_shared<bool>(true)) {}

RemoteUnlockSetting::~RemoteUnlockSetting() {
  *alive_ = false;
  if (dialog_) dialog_->close();
}

bool RemoteUnlockSetting::enabled() const { return secrets_ && LoginPasswordStore(*secrets_).enabled(); }

void RemoteUnlockSetting::announce() {
  AppDelegate* app = AppDelegate::current();
  if (app && app->notifier()) app->notifier()->post(kNotifyHostLockSetting);
}

void RemoteUnlockSetting::save(const std::string& password, std::function<void(Result)> done) {
  if (status_) status_("正在核对登录密码…");
  std::weak_ptr<bool> alive = alive_;
  std::thread([this, alive, password = std::string(password), done = std::move(done)]() mutable {
    const bool correct = VerifyLoginPassword(CurrentUserName(), password);
    orvan::MainQueue::post([this, alive, correct, password = std::string(password), done = std::move(done)]() mutable {
      if (alive.expired() || !*alive.lock()) {
        OPENSSL_cleanse(password.data(), password.size());
        return;
      }
      Result result = Result::kWrongPassword;
      if (correct) result = LoginPasswordStore(*secrets_).set(password) ? Result::kSaved : Result::kStoreFailed;
      OPENSSL_cleanse(password.data(), password.size());
      AppLog(std::string("[锁屏解锁] 保存解锁密码: ") +
             (result == Result::kSaved ? "已保存" : result == Result::kStoreFailed ? "钥匙串写不进去" : "登录密码不对"));
      if (result == Result::kSaved) {
        announce();
        if (status_) status_("已开启远程锁屏解锁");
      } else if (status_) {
        status_(result == Result::kStoreFailed ? "保存失败:钥匙串写不进去" : "登录密码不对");
      }
      if (done) done(result);
    });
    OPENSSL_cleanse(password.data(), password.size());
  }).detach();
}

void RemoteUnlockSetting::clear() {
  LoginPasswordStore(*secrets_).set({});
  announce();
  if (status_) status_("已关闭远程锁屏解锁");
}

void RemoteUnlockSetting::showAgainAfter(const char* title, const char* text) {
  auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(title), QString::fromUtf8(text), QMessageBox::Ok,
                              parent_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  std::weak_ptr<bool> alive = alive_;
  QObject::connect(box, &QMessageBox::finished, box, [this, alive](int) {
    if (!alive.expired() && *alive.lock()) open();
  });
  box->open();
}

void RemoteUnlockSetting::open() {
  if (dialog_) {
    dialog_->raise();
    dialog_->activateWindow();
    return;
  }
  const bool on = enabled();
  auto* dialog = new QDialog(parent_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(on ? QStringLiteral("修改远程解锁密码") : QStringLiteral("开启远程锁屏解锁"));
  auto* layout = new QVBoxLayout(dialog);
  auto* text = new QLabel(QStringLiteral(
      "开启后,正在控制这台电脑的人可以远程锁定屏幕,并在锁屏时一键解锁。\n"
      "请填这台电脑的开机登录密码:解锁时由本机替对方输入,对方看不到密码,密码只保存在本机钥匙串里。"), dialog);
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* first = new QLineEdit(dialog);
  auto* second = new QLineEdit(dialog);
  first->setPlaceholderText(QStringLiteral("本机登录密码"));
  second->setPlaceholderText(QStringLiteral("再输一遍"));
  for (QLineEdit* field : {first, second}) {
    field->setEchoMode(QLineEdit::Password);
    field->setFixedWidth(kFieldWidth);
    layout->addWidget(field);
  }
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* saveButton = buttons->addButton(QStringLiteral("保存"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
  if (on) {
    QPushButton* off = buttons->addButton(QStringLiteral("关闭此功能"), QDialogButtonBox::DestructiveRole);
    QObject::connect(off, &QPushButton::clicked, dialog, [this, dialog] {
      dialog->close();
      clear();
    });
  }
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  std::weak_ptr<bool> alive = alive_;
  QObject::connect(saveButton, &QPushButton::clicked, dialog, [this, alive, dialog, first, second] {
    std::string a = first->text().toStdString();
    std::string b = second->text().toStdString();
    dialog->close();
    if (a.empty() || a != b) {
      showAgainAfter(a.empty() ? "请输入本机登录密码" : "两次输入的密码不一样", "");
    } else {
      save(a, [this, alive](Result result) {
        if (result == Result::kWrongPassword && !alive.expired() && *alive.lock()) {
          showAgainAfter("这不是本机的登录密码", "请填解锁这台电脑屏幕时输入的那个密码。");
        }
      });
    }
    OPENSSL_cleanse(a.data(), a.size());
    OPENSSL_cleanse(b.data(), b.size());
  });
  dialog_ = dialog;
  dialog->open();
  first->setFocus();
}

}  // namespace kestov
