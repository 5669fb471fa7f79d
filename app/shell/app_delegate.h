// The application object of both processes. In the GUI: the home window,
// control-session windows (one per controlled device), the published
// "controlling" state, the updater and the stress runner. In the host: one
// host per user (lock file), SIGTERM as an orderly quit, the status item,
// the host session window, and restart with exit status 75. Main thread only.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/cross_process_notifier.h"
#include "platform/preferences_store.h"
#include "platform/process_runner.h"
#include "platform/secret_store.h"
#include "platform/single_instance_lock.h"
#include "shell/update_prompts.h"

class QMenu;
class QSystemTrayIcon;

namespace kestov {

class HostAssist;
class VexiUpdater;
class HostStatusItem;
class ISessionWindow;
class VexiStressRunner;

inline constexpr int kRestartExitStatus = 75;
inline constexpr int kControlWindowOffset = 32;

struct AppServices {
  std::shared_ptr<IPreferencesStore> prefs;
  std::shared_ptr<ISecretStore> secrets;
  std::shared_ptr<ICrossProcessNotifier> notifier;
  std::shared_ptr<IProcessRunner> runner;
  // Folder of the log files; empty: no file logging (tests in one process).
  std::string logFolder;
  // Folder of the host lock.
  std::string lockFolder;
  // Makes the updater (checks, pending update, installation); none when empty.
  std::function<std::unique_ptr<VexiUpdater>()> makeUpdater;
};

class AppDelegate : public QObject {
 public:
  AppDelegate(bool headlessHost, AppServices services);
  ~AppDelegate() override;

  // The start-up of the mode. Returns false when this process must end at
  // once with exitStatus() (a second host).
  bool applicationDidFinishLaunching();
  // Tears the sessions down. Returns the exit status: 75 after a restart
  // request, else 0.
  int applicationWillTerminate();
  int exitStatus() const { return exit_status_; }

  bool headlessHost() const { return headless_host_; }
  ISessionWindow* mainWindowController() const { return main_window_.get(); }
  const std::vector<std::unique_ptr<ISessionWindow>>& controlSessions() const { return sessions_; }
  HostStatusItem* statusItem() const { return status_item_.get(); }
  QMenu* dockMenu();

  // GUI sessions.
  void openControlSessionForDevice(const std::string& deviceId);
  ISessionWindow* activeControlSessionForDevice(const std::string& deviceId);
  std::set<std::string> activeControlledDeviceIds();
  bool localControlSessionActive();
  void publishMainSessionState();
  bool anyRemoteSessionActive();
  void showHomeWindow();

  // Menu actions.
  void onRestartHostMenu();
  void onCheckUpdateMenu();
  void onPinUpdated(const std::string& pin);
  // The host's file transfer line for its status item (empty: none).
  void onHostTransfer(const std::string& line);
  // The answer to an update check, as the update prompts show it.
  void showUpdateCheckResult(const UpdatePromptInput& result);
  // The updater's pending update changed: a forced one waiting for a session
  // to end is announced once per version.
  void updaterStateChanged();
  VexiUpdater* updater() const { return updater_.get(); }

  // The running delegate of this process (the session windows reach the
  // shell through it); null before one exists.
  static AppDelegate* current();
  // The notifier between this user's processes (may be unconnected).
  ICrossProcessNotifier* notifier() const { return services_.notifier.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void startGui();
  bool startHost();
  void setupStatusItem();
  void startUpdater();
  void controlWindowClosed(QWidget* window);
  void requestLocalNetworkPermission();
  void openMainInterface();
  void terminate();

  const bool headless_host_;
  AppServices services_;
  std::unique_ptr<HostAssist> host_assist_;
  std::unique_ptr<ISessionWindow> main_window_;
  std::vector<std::unique_ptr<ISessionWindow>> sessions_;
  std::unique_ptr<HostStatusItem> status_item_;
  std::unique_ptr<QSystemTrayIcon> gui_tray_;
  std::unique_ptr<QMenu> dock_menu_;
  std::unique_ptr<VexiStressRunner> stress_;
  std::unique_ptr<VexiUpdater> updater_;
  std::string last_forced_warning_;
  SingleInstanceLock host_lock_;
  bool restart_requested_ = false;
  bool terminated_ = false;
  int exit_status_ = 0;
};

// The running application's version text.
std::string CurrentAppVersion();

}  // namespace kestov
