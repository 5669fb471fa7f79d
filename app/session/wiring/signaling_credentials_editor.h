// The "信令凭据" dialog: the vhost and signing key with which this machine
// signs its own join tokens when no account service hands one out. Both are
// read from and stored into ChannelSettings (the key only in the secret
// store); the key is never logged.
// Threads: main thread.
#pragma once

#include <QPointer>

#include <functional>
#include <string>

class QDialog;
class QWidget;

namespace kestov {

class ChannelSettings;

class SignalingCredentialsEditor {
 public:
  // `settings` and `status` (the session's status line) outlive the editor.
  SignalingCredentialsEditor(QWidget* parent, ChannelSettings& settings, std::function<void(const std::string&)> status);
  ~SignalingCredentialsEditor();

  // Shows the dialog filled with the settings as they are now (when it is
  // open already, that one comes forward).
  void open();

  // For tests: the open dialog.
  QDialog* dialog() const { return dialog_; }

 private:
  void save(const std::string& vhost, const std::string& key);

  QWidget* const parent_;
  ChannelSettings& settings_;
  const std::function<void(const std::string&)> status_;
  QPointer<QDialog> dialog_;
};

}  // namespace kestov
