// The kestovvexi executable run by a test: the test's environment plus
// `extraEnv`, standard error to a file, and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestov::test {

class AppProcess {
 public:
  AppProcess() = default;
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  bool start(const std::vector<std::string>& args, const std::string& stderrPath,
             const std::map<std::string, std::string>& extraEnv = {});
  // The exit status once it ended within `timeout` (-1 when killed by a
  // signal); nullopt when still running.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The executable under test (its path comes from the build).
std::string KestovvexiPath();

}  // namespace kestov::test
