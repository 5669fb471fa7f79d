// The home window's access-password editor: set, change or clear the password
// with which a controller connects to this machine's host without its PIN.
// Only the salt and the derived key are kept (in the secret store); the
// password itself is never stored or shown again.
// Threads: main thread; the slow derivation runs wherever `store` runs it.
#pragma once

#include <QPointer>

#include <functional>
#include <string>

class QDialog;
class QLineEdit;
class QMessageBox;
class QWidget;

namespace kestov {

class AccessPasswordEditor {
 public:
  struct Hooks {
    std::function<bool()> hasPassword;
    // Stores `password` (empty: clears it), then calls `done` on the main
    // thread with whether that worked.
    std::function<void(const std::string& password, std::function<void(bool)> done)> store;
    std::function<void(const std::string&)> status;
  };

  AccessPasswordEditor(QWidget* parent, Hooks hooks);
  ~AccessPasswordEditor();

  // Shows the editor (again, when it is open: the same one comes forward).
  void open();

  // Why a new password cannot be saved ("" when it can): 6 to 20 ASCII
  // letters or digits, typed the same twice.
  static std::string Check(const std::string& first, const std::string& second);

  // For tests: the open editor, the refusal shown, if any.
  QDialog* dialog() const { return dialog_; }
  QMessageBox* refusal() const { return refusal_; }

 private:
  void save(const std::string& first, const std::string& second);
  void clear();
  void refuse(const std::string& text);

  QWidget* const parent_;
  const Hooks hooks_;
  QPointer<QDialog> dialog_;
  QPointer<QMessageBox> refusal_;
};

}  // namespace kestov
