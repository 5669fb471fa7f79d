// The sheet through which a person signs in, registers an account (e-mail
// code, then password) or resets a password (likewise). Account calls run on
// Qt's global thread pool; their results come back on the main thread and are
// dropped once the sheet has ended. Reports once, at the end, whether the
// person is signed in.
//
// Threads: main thread only.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <string>

#include "account/account_records.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QProgressBar;

namespace kestov {

class VexiAccount;

// The code may be sent again this long after the last send.
inline constexpr int kResendSeconds = 60;
// Bytes of UTF-8 a new password needs at least.
inline constexpr int kMinPasswordBytes = 8;

struct LoginSheetOptions {
  // One step of the resend countdown (tests shorten it).
  int resendTickMs = 1000;
};

class LoginSheet : public QDialog {
  Q_OBJECT
 public:
  enum Mode { kSignIn = 0, kRegister = 1, kReset = 2 };

  // `account` outlives the sheet. `completion` runs once when the sheet
  // ends, with whether the person signed in or registered.
  LoginSheet(VexiAccount& account, std::function<void(bool loggedIn)> completion, QWidget* parent = nullptr,
             LoginSheetOptions options = {});
  ~LoginSheet() override;

  // Opens a sheet (window-modal) on `window` unless one is already shown in
  // this process; returns it, or nullptr when nothing was opened.
  static LoginSheet* present(QWidget* window, VexiAccount& account, std::function<void(bool)> completion,
                             LoginSheetOptions options = {});
  static LoginSheet* current();

  Mode mode() const { return mode_; }
  int step() const { return step_; }
  int resendLeft() const { return resend_left_; }
  bool busy() const { return busy_; }
  QString message() const;
  bool messageIsError() const { return message_is_error_; }

 private:
  void buildControls();
  void applyMode(Mode mode, int step);
  void layoutControls();
  void showMessage(const QString& text, bool isError);
  void switchMode(Mode mode);
  void setBusy(bool busy);
  void runInBackground(std::function<VexiAccountResult()> work, std::function<void(const VexiAccountResult&)> done);
  void updateSendCodeButton();
  void startResendCountdown();
  void onResendTick();
  void onSendCode();
  void onSubmit();
  void onLeftLink();
  void onRightLink();
  void submitCode(const std::string& email);
  void closeSheet();
  void finish();
  std::string purpose() const;

  VexiAccount& account_;
  std::function<void(bool)> completion_;
  const LoginSheetOptions options_;

  QLabel* title_label_ = nullptr;
  QLabel* email_label_ = nullptr;
  QLabel* code_label_ = nullptr;
  QLabel* password_label_ = nullptr;
  QLabel* confirm_label_ = nullptr;
  QLabel* message_label_ = nullptr;
  QLineEdit* email_field_ = nullptr;
  QLineEdit* code_field_ = nullptr;
  QLineEdit* password_field_ = nullptr;
  QLineEdit* confirm_field_ = nullptr;
  QPushButton* send_code_button_ = nullptr;
  QPushButton* submit_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QPushButton* left_link_ = nullptr;
  QPushButton* right_link_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QTimer* resend_timer_ = nullptr;

  Mode mode_ = kSignIn;
  int step_ = 1;
  std::string ticket_;
  int resend_left_ = 0;
  bool busy_ = false;
  bool closed_ = false;
  bool logged_in_ = false;
  bool message_is_error_ = false;
};

}  // namespace kestov
