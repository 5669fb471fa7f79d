// The editors of this machine's own settings a session window opens: the
// access password, the remote-unlock password and the signaling
// credentials. Each is made on first use and kept for the window's life.
// Threads: the Qt main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace kestov {

class AccessPasswordEditor;
class ISecretStore;
class RemoteUnlockSetting;
class SignalingCredentialsEditor;

class LocalSettingsEditors {
 public:
  LocalSettingsEditors(QWidget* window, std::shared_ptr<ISecretStore> secrets,
                       std::function<void(const std::string&)> status);
  ~LocalSettingsEditors();

  AccessPasswordEditor& passwordEditor();
  RemoteUnlockSetting& unlockSetting();
  SignalingCredentialsEditor& signalingCredentials();

  // Whether an access password is set; read from the secret store once
  // (the home view asks every second), then known from what was stored here.
  bool accessPasswordSet();

 private:
  QWidget* const window_;
  const std::shared_ptr<ISecretStore> secrets_;
  const std::function<void(const std::string&)> status_;
  std::unique_ptr<RemoteUnlockSetting> unlockSetting_;
  std::unique_ptr<SignalingCredentialsEditor> signalingCredentials_;
  std::unique_ptr<AccessPasswordEditor> passwordEditor_;
  std::optional<bool> passwordSet_;
};

}  // namespace kestov
