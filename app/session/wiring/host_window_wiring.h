// The host process's window: its X11 backends and system dialogs plugged
// into the session, its state published for the GUI and the status item,
// the requests of this user's GUI over the notifier (a new PIN, a file for
// the controller, a disconnect, the lock setting), its login session, and
// its presence on the account service (the device code, the pairing key,
// the takeover, the cover).
// Threads: the Qt main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/wiring/host_code_trim.h"

namespace kestov {

class HostAssist;
class HostCoverUpload;
class HostDialogs;
class HostLoginSession;
class HostSessionBackends;
class ICrossProcessNotifier;
class IPreferencesStore;
class ISecretStore;
class ISessionScheduler;
class ISessionWindowContext;

class HostWindowWiring {
 public:
  struct Hooks {
    // Text of the engine's clipboard event from the paired controller.
    std::function<void(const std::string& from, const std::string& text)> clipboardText;
    // The window's own line: the device code and the PIN.
    std::function<void(const std::string&)> showCode;
    // A file the GUI asked to send to the controller.
    std::function<void(const std::string& path)> sendFile;
  };

  HostWindowWiring(ISessionWindowContext& window, std::shared_ptr<IPreferencesStore> prefs,
                   std::shared_ptr<ISecretStore> secrets, ISessionScheduler& scheduler, Hooks hooks);
  ~HostWindowWiring();

  HostSessionBackends& backends() { return *backends_; }
  HostDialogs& dialogs() { return *dialogs_; }

  // The channel to join: a cached device code, else one claimed from the
  // account service (once, before the channel exists), else the device id.
  std::string resolveChannelId();
  // Publishes the host's state, answers the GUI's requests, and goes on the
  // account service when one is configured.
  void start();
  // With the automatic rejoin: the host follows its login session.
  void followLoginSession();
  // The account's pairing key changed: logs who the host is signed in as.
  void onAccountChanged();
  // Stops the notifier's and the account service's calls into this.
  void detach();

 private:
  const std::string& accountInstallId();
  void startLive();
  void moveToDeviceCode(const std::string& code);

  ISessionWindowContext& window_;
  const std::shared_ptr<IPreferencesStore> prefs_;
  const std::shared_ptr<ISecretStore> secrets_;
  const Hooks hooks_;
  std::unique_ptr<HostSessionBackends> backends_;
  // After the backends: their hooks reach the session.
  std::unique_ptr<HostDialogs> dialogs_;
  std::unique_ptr<HostLoginSession> loginSession_;
  std::unique_ptr<HostAssist> hostAssist_;
  HostCodeTrim codeTrim_;
  std::vector<int> busObservers_;
  ICrossProcessNotifier* observedBus_ = nullptr;
  std::unique_ptr<HostCoverUpload> coverUpload_;
  int liveObserver_ = 0;
  std::string accountInstallId_;
  std::string deviceKeyPem_;
  std::optional<std::string> account_;  // the e-mail last logged
};

}  // namespace kestov
