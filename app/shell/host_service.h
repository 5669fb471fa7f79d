// The host's per-user service: a systemd user unit that runs "kestovvexi
// --host" at login and starts it again after any exit that is not status 0
// (a crash, or 75 after a restart request), driven with "systemctl --user"
// through an injectable process runner.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/process_runner.h"

namespace kestov {

inline constexpr const char* kHostUnitName = "com.orvan.kestovvexi.host.service";
inline constexpr int kHostRestartSeconds = 10;
inline constexpr int kHostStopTimeoutSeconds = 10;

class HostService {
 public:
  // `unitDir`: SystemdUserUnitDir() in production.
  HostService(std::shared_ptr<IProcessRunner> runner, std::string unitDir);

  // The unit file's text for `executable`.
  static std::string unitText(const std::string& executable);
  std::string unitPath() const;
  bool installed() const;

  // Writes the unit when its content differs (then daemon-reload), enables it
  // and starts it unless active. Blocking; returns the error text, empty on
  // success. Logs failures with the "[远程协助]" tag.
  std::string launch(const std::string& executable);
  // launch() when the unit file exists.
  void ensureIfInstalled(const std::string& executable);

 private:
  int systemctl(const std::vector<std::string>& args);

  const std::shared_ptr<IProcessRunner> runner_;
  const std::string unit_dir_;
};

// What a person reads when `systemctl --user start` failed with `status`
// (-1: systemctl could not be run) and standard error `errors`: why, and how
// to run the host without the service (`executable` --host).
std::string HostStartFailureText(int status, const std::string& errors, const std::string& executable);

// The running program's path (/proc/self/exe); empty when unknown.
std::string CurrentExecutablePath();

}  // namespace kestov
