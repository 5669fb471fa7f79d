#include "account/login_sheet.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>

#include "account/vexi_account.h"

namespace kestov {
namespace {

constexpr int kWidth = 400;
constexpr int kLeft = 32;
constexpr int kFieldWidth = 336;

LoginSheet* g_current = nullptr;

QString Q(const char* text) { return QString::fromUtf8(text); }

std::string Trimmed(const QLineEdit* field) { return field->text().trimmed().toStdString(); }

QLabel* MakeLabel(QWidget* parent, int pointSize, bool bold, const char* name) {
  auto* label = new QLabel(parent);
  QFont font = label->font();
  font.setPointSize(pointSize);
  font.setBold(bold);
  label->setFont(font);
  label->setObjectName(name);
  return label;
}

QLineEdit* MakeField(QWidget* parent, bool secure, const char* name) {
  auto* field = new QLineEdit(parent);
  QFont font = field->font();
  font.setPointSize(13);
  field->setFont(font);
  if (secure) field->setEchoMode(QLineEdit::Password);
  field->setObjectName(name);
  return field;
}

QPushButton* MakeLink(QWidget* parent, const char* name) {
  auto* link = new QPushButton(parent);
  link->setFlat(true);
  link->setCursor(Qt::PointingHandCursor);
  link->setStyleSheet("QPushButton { color: palette(link); border: none; font-size: 12pt; }");
  link->setObjectName(name);
  return link;
}

}  // namespace

LoginSheet::LoginSheet(VexiAccount& account, std::function<void(bool)> completion, QWidget* parent,
                       LoginSheetOptions options)
    : QDialog(parent), account_(account), completion_(std::move(completion)), options_(options) {
  setWindowTitle(Q("账号"));
  buildControls();
  connect(this, &QDialog::finished, this, [this] { finish(); });
  applyMode(kSignIn, 1);
  if (email_field_->text().isEmpty()) {
    email_field_->setFocus();
  } else {
    password_field_->setFocus();
  }
}

LoginSheet::~LoginSheet() {
  if (g_current == this) g_current = nullptr;
  finish();
}

LoginSheet* LoginSheet::present(QWidget* window, VexiAccount& account, std::function<void(bool)> completion,
                                LoginSheetOptions options) {
  if (!window || g_current) return nullptr;
  auto* sheet = new LoginSheet(account, std::move(completion), window, options);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  g_current = sheet;
  sheet->open();
  return sheet;
}

LoginSheet* LoginSheet::current() { return g_current; }

QString LoginSheet::message() const { return message_label_->text(); }

void LoginSheet::buildControls() {
  title_label_ = MakeLabel(this, 20, true, "title");
  email_label_ = MakeLabel(this, 11, false, "emailCaption");
  code_label_ = MakeLabel(this, 11, false, "codeCaption");
  password_label_ = MakeLabel(this, 11, false, "passwordCaption");
  confirm_label_ = MakeLabel(this, 11, false, "confirmCaption");
  for (QLabel* caption : {email_label_, code_label_, password_label_, confirm_label_})
    caption->setStyleSheet("color: palette(mid);");
  email_label_->setText(Q("邮箱"));
  code_label_->setText(Q("邮箱验证码"));
  password_label_->setText(Q("密码"));
  confirm_label_->setText(Q("再输一遍密码"));

  email_field_ = MakeField(this, false, "email");
  code_field_ = MakeField(this, false, "code");
  password_field_ = MakeField(this, true, "password");
  confirm_field_ = MakeField(this, true, "confirm");

  send_code_button_ = new QPushButton(Q("发送验证码"), this);
  send_code_button_->setObjectName("sendCode");
  send_code_button_->setAutoDefault(false);
  submit_button_ = new QPushButton(this);
  submit_button_->setObjectName("submit");
  submit_button_->setDefault(true);
  cancel_button_ = new QPushButton(Q("取消"), this);
  cancel_button_->setObjectName("cancel");
  cancel_button_->setAutoDefault(false);

  message_label_ = MakeLabel(this, 11, false, "message");
  message_label_->setWordWrap(true);

  left_link_ = MakeLink(this, "leftLink");
  right_link_ = MakeLink(this, "rightLink");
  right_link_->setText(Q("忘记密码"));

  spinner_ = new QProgressBar(this);
  spinner_->setRange(0, 0);  // busy indicator
  spinner_->setTextVisible(false);
  spinner_->hide();

  resend_timer_ = new QTimer(this);
  resend_timer_->setInterval(options_.resendTickMs);
  connect(resend_timer_, &QTimer::timeout, this, [this] { onResendTick(); });

  connect(send_code_button_, &QPushButton::clicked, this, [this] { onSendCode(); });
  connect(submit_button_, &QPushButton::clicked, this, [this] { onSubmit(); });
  connect(cancel_button_, &QPushButton::clicked, this, [this] { closeSheet(); });
  connect(left_link_, &QPushButton::clicked, this, [this] { onLeftLink(); });
  connect(right_link_, &QPushButton::clicked, this, [this] { onRightLink(); });

  // The e-mail survives sign-out, so it is filled in again.
  email_field_->setText(QString::fromStdString(account_.email()));
}

void LoginSheet::applyMode(Mode mode, int step) {
  if (mode == kSignIn) step = 1;
  mode_ = mode;
  step_ = step;
  const bool codeRow = mode != kSignIn && step == 1;
  const bool passwordRow = mode == kSignIn || step == 2;
  const bool confirmRow = mode != kSignIn && step == 2;
  switch (mode) {
    case kSignIn:
      title_label_->setText(Q("登录"));
      password_label_->setText(Q("密码"));
      submit_button_->setText(Q("登录"));
      left_link_->setText(Q("注册新账号"));
      break;
    case kRegister:
      title_label_->setText(step == 1 ? Q("注册账号") : Q("设置密码"));
      password_label_->setText(Q("密码(至少 8 位)"));
      confirm_label_->setText(Q("再输一遍密码"));
      submit_button_->setText(step == 1 ? Q("下一步") : Q("注册并登录"));
      left_link_->setText(Q("返回登录"));
      break;
    case kReset:
      title_label_->setText(step == 1 ? Q("找回密码") : Q("设置新密码"));
      password_label_->setText(Q("新密码(至少 8 位)"));
      confirm_label_->setText(Q("再输一遍新密码"));
      submit_button_->setText(step == 1 ? Q("下一步") : Q("重置密码"));
      left_link_->setText(Q("返回登录"));
      break;
  }
  right_link_->setVisible(mode == kSignIn);
  code_label_->setVisible(codeRow);
  code_field_->setVisible(codeRow);
  send_code_button_->setVisible(codeRow);
  password_label_->setVisible(passwordRow);
  password_field_->setVisible(passwordRow);
  confirm_label_->setVisible(confirmRow);
  confirm_field_->setVisible(confirmRow);
  const bool emailLocked = mode != kSignIn && step == 2;
  email_field_->setReadOnly(emailLocked);
  email_field_->setStyleSheet(emailLocked ? "color: palette(mid);" : "");
  updateSendCodeButton();
  layoutControls();
}

void LoginSheet::layoutControls() {
  title_label_->setGeometry(kLeft, 24, kFieldWidth, 28);
  email_label_->setGeometry(kLeft, 68, kFieldWidth, 16);
  email_field_->setGeometry(kLeft, 88, kFieldWidth, 24);
  int y = 126;
  if (code_field_->isVisibleTo(this)) {
    code_label_->setGeometry(kLeft, 126, kFieldWidth, 16);
    code_field_->setGeometry(kLeft, 146, 216, 24);
    send_code_button_->setGeometry(256, 143, 112, 30);
    y = 184;
  }
  for (auto [caption, field] : {std::pair{password_label_, password_field_}, std::pair{confirm_label_, confirm_field_}}) {
    if (!field->isVisibleTo(this)) continue;
    caption->setGeometry(kLeft, y, kFieldWidth, 16);
    field->setGeometry(kLeft, y + 20, kFieldWidth, 24);
    y += 58;
  }
  message_label_->setGeometry(kLeft, y - 4, kFieldWidth, 32);
  const int o = y + 36;
  spinner_->setGeometry(kLeft, o + 8, 16, 16);
  cancel_button_->setGeometry(126, o, 84, 32);
  submit_button_->setGeometry(218, o, 150, 32);
  left_link_->setGeometry(kLeft, o + 44, 120, 20);
  right_link_->setGeometry(268, o + 44, 100, 20);
  setFixedSize(kWidth, o + 84);

  // Focus order over the shown fields: e-mail, code, password, confirm.
  QWidget* previous = email_field_;
  for (QWidget* field : {static_cast<QWidget*>(code_field_), static_cast<QWidget*>(password_field_),
                         static_cast<QWidget*>(confirm_field_)}) {
    if (!field->isVisibleTo(this)) continue;
    setTabOrder(previous, field);
    previous = field;
  }
}

void LoginSheet::showMessage(const QString& text, bool isError) {
  message_is_error_ = isError;
  message_label_->setStyleSheet(isError ? "color: #d70015;" : "color: #248a3d;");
  message_label_->setText(text);
}

void LoginSheet::switchMode(Mode mode) {
  code_field_->clear();
  password_field_->clear();
  confirm_field_->clear();
  ticket_.clear();
  showMessage(QString(), false);
  applyMode(mode, 1);
  if (email_field_->text().isEmpty()) {
    email_field_->setFocus();
  } else if (mode == kSignIn) {
    password_field_->setFocus();
  } else {
    code_field_->setFocus();
  }
}

void LoginSheet::setBusy(bool busy) {
  busy_ = busy;
  submit_button_->setEnabled(!busy);
  left_link_->setEnabled(!busy);
  right_link_->setEnabled(!busy);
  updateSendCodeButton();
  spinner_->setVisible(busy);
}

void LoginSheet::runInBackground(std::function<VexiAccountResult()> work,
                                 std::function<void(const VexiAccountResult&)> done) {
  if (busy_) return;
  setBusy(true);
  QPointer<LoginSheet> self(this);
  QThreadPool::globalInstance()->start([self, work = std::move(work), done = std::move(done)] {
    VexiAccountResult result = work();
    // Queued to the main thread; dropped when the sheet is gone by then.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, done, result] {
          if (!self || self->closed_) return;
          self->setBusy(false);
          done(result);
        },
        Qt::QueuedConnection);
  });
}

void LoginSheet::updateSendCodeButton() {
  if (resend_left_ > 0) {
    send_code_button_->setText(Q("%1 秒后重发").arg(resend_left_));
    send_code_button_->setEnabled(false);
  } else {
    send_code_button_->setText(Q("发送验证码"));
    send_code_button_->setEnabled(!busy_);
  }
}

void LoginSheet::startResendCountdown() {
  resend_left_ = kResendSeconds;
  resend_timer_->start();
  updateSendCodeButton();
}

void LoginSheet::onResendTick() {
  if (resend_left_ <= 1) {
    resend_left_ = 0;
    resend_timer_->stop();
  } else {
    --resend_left_;
  }
  updateSendCodeButton();
}

std::string LoginSheet::purpose() const { return mode_ == kRegister ? "register" : "reset"; }

void LoginSheet::onSendCode() {
  if (busy_ || resend_left_ > 0) return;
  const std::string email = Trimmed(email_field_);
  if (email.empty()) {
    showMessage(Q("请先填写邮箱"), true);
    email_field_->setFocus();
    return;
  }
  const std::string why = purpose();
  const bool registering = mode_ == kRegister;
  VexiAccount* account = &account_;
  runInBackground([account, email, why] { return account->sendCode(email, why); },
                  [this, registering](const VexiAccountResult& result) {
                    if (result.ok || result.code == "vexi_code_too_frequent") startResendCountdown();
                    if (result.ok) {
                      showMessage(registering ? Q("验证码已发送。如果没收到,这个邮箱可能已经注册过,请直接登录。")
                                              : Q("验证码已发送。如果没收到,请确认这个邮箱注册过。"),
                                  false);
                      code_field_->setFocus();
                    } else {
                      showMessage(QString::fromStdString(result.errorText()), true);
                    }
                  });
}

void LoginSheet::onSubmit() {
  if (busy_) return;
  const std::string email = Trimmed(email_field_);
  if (email.empty()) {
    showMessage(Q("请填写邮箱"), true);
    email_field_->setFocus();
    return;
  }
  if (mode_ != kSignIn && step_ == 1) {
    submitCode(email);
    return;
  }
  const std::string password = password_field_->text().toStdString();
  if (password.empty()) {
    showMessage(Q("请填写密码"), true);
    password_field_->setFocus();
    return;
  }
  if (mode_ != kSignIn) {
    if (password.size() < static_cast<size_t>(kMinPasswordBytes)) {
      showMessage(Q("密码至少 8 位"), true);
      password_field_->setFocus();
      return;
    }
    if (confirm_field_->text().toStdString() != password) {
      showMessage(Q("两次输入的密码不一样"), true);
      confirm_field_->setFocus();
      return;
    }
  }
  VexiAccount* account = &account_;
  const Mode mode = mode_;
  const std::string ticket = ticket_;
  runInBackground(
      [account, mode, email, password, ticket] {
        switch (mode) {
          case kRegister:
            return account->registerAccount(email, ticket, password);
          case kReset:
            return account->resetPassword(email, ticket, password);
          case kSignIn:
            break;
        }
        return account->login(email, password);
      },
      [this, mode](const VexiAccountResult& result) {
        if (!result.ok && result.code == "vexi_ticket_invalid") {
          switchMode(mode);
          showMessage(QString::fromStdString(result.errorText()), true);
        } else if (result.ok && mode == kReset) {
          switchMode(kSignIn);
          showMessage(Q("密码已重置,请用新密码登录"), false);
        } else if (result.ok) {
          logged_in_ = true;
          closeSheet();
        } else {
          showMessage(QString::fromStdString(result.errorText()), true);
        }
      });
}

void LoginSheet::submitCode(const std::string& email) {
  const std::string code = Trimmed(code_field_);
  if (code.empty()) {
    showMessage(Q("请填写邮件里的验证码"), true);
    code_field_->setFocus();
    return;
  }
  VexiAccount* account = &account_;
  const std::string why = purpose();
  runInBackground([account, code, email, why] { return account->verifyCode(code, email, why); },
                  [this](const VexiAccountResult& result) {
                    if (result.ok) {
                      ticket_ = result.value;
                      code_field_->clear();
                      applyMode(mode_, 2);
                      showMessage(Q("邮箱已验证。请在 15 分钟内设置密码。"), false);
                      password_field_->setFocus();
                    } else {
                      showMessage(QString::fromStdString(result.errorText()), true);
                      code_field_->setFocus();
                    }
                  });
}

void LoginSheet::onLeftLink() { switchMode(mode_ == kSignIn ? kRegister : kSignIn); }

void LoginSheet::onRightLink() { switchMode(kReset); }

void LoginSheet::closeSheet() {
  if (closed_) return;
  closed_ = true;
  resend_timer_->stop();
  done(logged_in_ ? QDialog::Accepted : QDialog::Rejected);
}

void LoginSheet::finish() {
  closed_ = true;
  resend_timer_->stop();
  if (g_current == this) g_current = nullptr;
  if (auto completion = std::move(completion_)) {
    completion_ = nullptr;
    completion(logged_in_);
  }
}

}  // namespace kestov
