#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "installer_launcher.h"

namespace kestov {
namespace {

constexpr char kSystemctl[] = "systemctl";
constexpr char kSystemdRun[] = "systemd-run";

class SystemdInstallerLauncher : public IInstallerLauncher {
 public:
  explicit SystemdInstallerLauncher(HelperRunner run) : run_(std::move(run)) {}

  int launch(const InstallJob& job) override {
    const std::string unit = job.label + ".service";
    // A unit of the same name left by an earlier attempt would make systemd-run fail.
    run_(kSystemctl, {"--user", "stop", unit});
    run_(kSystemctl, {"--user", "reset-failed", unit});
    std::vector<std::string> args = {"--user",
                                     "--unit=" + unit,
                                     "--collect",
                                     "--quiet",
                                     "--property=Type=exec",
                                     // The application the installer opens again must outlive the unit.
                                     "--property=KillMode=process",
                                     "--property=StandardOutput=append:" + job.logPath,
                                     "--property=StandardError=append:" + job.logPath,
                                     "--"};
    args.insert(args.end(), job.argv.begin(), job.argv.end());
    return run_(kSystemdRun, args);
  }

 private:
  HelperRunner run_;
};

}  // namespace

std::unique_ptr<IInstallerLauncher> CreateSystemdInstallerLauncher(HelperRunner run) {
  return std::make_unique<SystemdInstallerLauncher>(std::move(run));
}

bool UserServiceManagerRuns() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = runtime != nullptr && runtime[0] == '/' ? runtime : "/run/user/" + std::to_string(::getuid());
  struct stat info {};
  return ::stat((folder + "/systemd/private").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace kestov
