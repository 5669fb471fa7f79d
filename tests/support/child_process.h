// A server binary started as a child process for tests: stdin from /dev/null,
// stdout on a pipe the test reads its ready lines from, stderr appended to a
// log file. The destructor stops and reaps it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace orvan::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts args[0] with `args`; false with `error` set when it could not start.
  bool spawn(const std::vector<std::string>& args, const std::string& stderrPath, std::string* error);

  // Hands each stdout line (without its line feed) to `onLine` until it
  // returns true (true), or the stream ends or `timeoutMs` passes (false).
  bool readLinesUntil(const std::function<bool(const std::string&)>& onLine, int timeoutMs);

  // SIGTERM, then SIGKILL after `timeoutMs`; reaps the process and closes the pipe.
  void stop(int timeoutMs = 5000);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;
};

}  // namespace orvan::test
