// Starts helper programs the same careful way everywhere: never through a
// shell, standard input and (unless asked for) error on the null device, standard output on the
// null device or a descriptor the caller gives, no other descriptor of ours
// inherited, and the default signal mask and handlers (ours are not the
// child's business).
// Threads: any.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestov {

struct ChildSpawn {
  // argv[0] is the program, looked up on PATH when it has no slash.
  std::vector<std::string> argv;
  // The child's environment; empty: this process's.
  std::vector<std::string> environment;
  // Where its standard output goes; -1: the null device.
  int standardOutput = -1;
  // Where its standard error goes; -1: the null device.
  int standardError = -1;
  // A session of its own: it lives on after us, apart from our terminal.
  bool newSession = false;
};

// The child's pid, or -1 when it could not be started.
pid_t SpawnChild(const ChildSpawn& spawn);

// Waits for `pid` to end; its exit status, -1 when a signal killed it.
int WaitChild(pid_t pid);

// Runs `spawn` to its end; with `output`, its standard output is kept there
// (at most `limit` bytes, the rest read and dropped). Its exit status, -1 when
// it could not be started or a signal killed it.
int RunChild(ChildSpawn spawn, std::string* output = nullptr, size_t limit = static_cast<size_t>(-1));

// RunChild keeping its standard error (at most `limit` bytes) instead, its
// standard output on the null device.
int RunChildKeepingErrors(ChildSpawn spawn, std::string* errors, size_t limit);

// This process's environment with DISPLAY set to `display` (left as it is
// when `display` is empty).
std::vector<std::string> EnvironmentWithDisplay(const std::string& display);

}  // namespace kestov
