#include "session/wiring/local_settings_editors.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <thread>
#include <utility>

#include "orvan/main_queue.h"
#include "platform/secret_store.h"
#include "session/controller/secret_password_stores.h"
#include "session/pairing/access_password.h"
#include "session/wiring/access_password_editor.h"
#include "session/wiring/remote_unlock_setting.h"
#include "session/wiring/signaling_credentials_editor.h"
#include "shell/channel_settings.h"

namespace kestov {

LocalSettingsEditors::LocalSettingsEditors(QWidget* window, std::shared_ptr<ISecretStore> secrets,
                                           std::function<void(const std::string&)> status)
    : window_(window), secrets_(std::move(secrets)), status_(std::move(status)) {}

LocalSettingsEditors::~LocalSettingsEditors() = default;

bool LocalSettingsEditors::accessPasswordSet() {
  if (!passwordSet_) passwordSet_ = SecretAccessPasswordStore(*secrets_).load().has_value();
  return *passwordSet_;
}

SignalingCredentialsEditor& LocalSettingsEditors::signalingCredentials() {
  if (!signalingCredentials_) {
    signalingCredentials_ = std::make_unique<SignalingCredentialsEditor>(window_, ChannelSettings::shared(), status_);
  }
  return *signalingCredentials_;
}

RemoteUnlockSetting& LocalSettingsEditors::unlockSetting() {
  if (!unlockSetting_) unlockSetting_ = std::make_unique<RemoteUnlockSetting>(window_, secrets_, status_);
  return *unlockSetting_;
}

AccessPasswordEditor& LocalSettingsEditors::passwordEditor() {
  if (!passwordEditor_) {
    AccessPasswordEditor::Hooks hooks;
    hooks.hasPassword = [this] { return accessPasswordSet(); };
    // The derivation takes a while: off the main thread; the store on it.
    hooks.store = [this](const std::string& password, std::function<void(bool)> stored) {
      // Only this window changes it: what it stored is what is set.
      auto done = [this, set = !password.empty(), stored](bool ok) {
        if (ok) passwordSet_ = set;
        stored(ok);
      };
      if (password.empty()) {
        done(SecretAccessPasswordStore::clear(*secrets_));
        return;
      }
      std::thread([password, done, secrets = secrets_, alive = QPointer<QWidget>(window_)] {
        std::optional<PasswordKey> key = DeriveNewPasswordKey(password);
        orvan::MainQueue::post([key, done, secrets, alive] {
          if (!alive) return;
          done(key && secrets->setSecret(kAccessPasswordSecret, EncodeRememberedKey(*key)));
        });
      }).detach();
    };
    hooks.status = status_;
    passwordEditor_ = std::make_unique<AccessPasswordEditor>(window_, std::move(hooks));
  }
  return *passwordEditor_;
}

}  // namespace kestov
