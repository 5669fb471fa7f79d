// How the updater starts the installer: as a job that outlives the
// application (the installer quits the running application). Injectable: a
// direct child where no user service manager runs (and in tests), a transient
// systemd user unit where one does.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestov {

struct InstallJob {
  // Names the job ("com.orvan.kestovvexi.updater").
  std::string label;
  // Program and arguments; argv[0] is an absolute path.
  std::vector<std::string> argv;
  // Standard output and error of the job are appended here.
  std::string logPath;
};

class IInstallerLauncher {
 public:
  virtual ~IInstallerLauncher() = default;
  // Starts the job without waiting for it. 0 when it started; otherwise the
  // failing step's status (-1 when a program could not be run at all).
  // Thread contract: any thread; blocks for the starting only.
  virtual int launch(const InstallJob& job) = 0;
};

// The job as a grandchild in a session of its own, reparented away from the
// application so that it survives the application's exit.
std::unique_ptr<IInstallerLauncher> CreateChildInstallerLauncher();

// Runs a helper program and waits: its exit status, -1 when it could not run.
using HelperRunner = std::function<int(const std::string& program, const std::vector<std::string>& args)>;

// The job as a transient systemd user unit (systemd-run --user), after
// stopping a left-over unit of the same label. `run` runs systemctl and systemd-run.
std::unique_ptr<IInstallerLauncher> CreateSystemdInstallerLauncher(HelperRunner run);

// Whether this user has a running systemd user instance to hand jobs to.
bool UserServiceManagerRuns();

}  // namespace kestov
