// The updater of the GUI and of the host: checks 30 seconds after start and
// then about every six hours (plus manual checks), keeps a verified package as
// the pending update, and installs it as soon as no remote session is active
// (or at once when the user asks) by starting the installer script as a job
// that outlives the application.
//
// Threads: every public method runs on the main thread (orvan::MainQueue); the
// checks run on the updater's own serial queue and report back to the main
// queue. Destroy on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check_result.h"
#include "installer_launcher.h"
#include "update_config.h"

namespace kestov {

// When checks and installation retries happen. The defaults are the product's;
// tests shrink them.
struct UpdaterSchedule {
  std::chrono::milliseconds firstCheck{std::chrono::seconds(30)};
  std::chrono::milliseconds interval{std::chrono::hours(6)};
  // A uniformly random whole number of seconds below this is added to each interval.
  std::chrono::seconds jitter{1800};
  std::chrono::milliseconds installRetry{std::chrono::seconds(60)};
};

// Where the application is installed and how it is replaced.
struct InstallSetup {
  // The installed application folder (holds the executable "kestovvexi" and
  // the installer script); what the installer replaces.
  std::string appDir;
  // Folders in which an application folder is installed by the user; an
  // application run from elsewhere (a build tree) downloads but never installs.
  std::vector<std::string> installRoots;
  // The installer script shipped in the application folder.
  std::string installerScript;
  // The installer's output.
  std::string installLogPath;
  // Whether a GUI process of the application runs (then the installer opens it again).
  std::function<bool()> guiRunning;
  std::string jobLabel = "com.orvan.kestovvexi.updater";
};

// The installation's usual setup: the folder of the running executable,
// installable under /opt and ~/.local/opt, the script "install_kestovvexi.sh"
// beside the executable, the log in `logFolder`.
InstallSetup DefaultInstallSetup(const std::string& logFolder);

class VexiUpdater {
 public:
  using Completion = std::function<void(CheckCode code, const std::string& detail)>;

  // `loadConfig` builds the configuration for each check (LoadConfig in the
  // application); `launcher` starts the installer.
  static std::unique_ptr<VexiUpdater> Create(std::function<VexiUpdateConfig()> loadConfig,
                                             std::unique_ptr<IInstallerLauncher> launcher, InstallSetup setup,
                                             UpdaterSchedule schedule = {});
  virtual ~VexiUpdater() = default;

  // Picks up an update downloaded before, then checks automatically.
  virtual void startWithDeviceId(const std::string& deviceId) = 0;
  // Cancels the scheduled checks and the installation retries (a running check ends normally).
  virtual void stop() = 0;
  // A manual check; a check already running answers kBusy at once.
  virtual void checkNow(Completion completion) = 0;
  // Starts the installer unless a remote session is active (installIfIdle) or
  // regardless of sessions (installNow). True when the installer has been
  // started, now or before.
  virtual bool installIfIdle() = 0;
  virtual bool installNow() = 0;

  // Answers whether a remote session is active (the shell's state).
  virtual void setIsBusy(std::function<bool()> isBusy) = 0;
  // Called when the pending update changes.
  virtual void setOnStateChanged(std::function<void()> onStateChanged) = 0;
  virtual std::optional<VexiUpdateInfo> pending() const = 0;
  virtual bool installing() const = 0;
};

// The application's updater: LoadConfig for every check, the installer started
// as a transient systemd user unit when the user's service manager runs
// (`runHelper` runs systemctl and systemd-run), otherwise as a detached child;
// DefaultInstallSetup with the logs in `logFolder`.
std::unique_ptr<VexiUpdater> CreateApplicationUpdater(const std::string& logFolder, HelperRunner runHelper);

// The running version as the updater sees it (LoadConfig's currentVersion).
std::string UpdaterCurrentVersion();

// The progress of a download running in any process, for the prompts; empty when none.
std::optional<std::string> UpdaterDownloadProgressText();

}  // namespace kestov
