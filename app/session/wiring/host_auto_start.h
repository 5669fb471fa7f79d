// The home window keeps this machine's host running: when no host process
// runs, the display can be captured and driven, and the last try is 30 s or
// more ago, it starts the host's user service. At start-up it looks once;
// afterwards, every second, only while the service is not installed (an
// installed service is restarted by systemd itself). It never asks for
// anything: without display access it just waits.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <optional>

namespace kestov {

class HostAutoStart {
 public:
  static constexpr double kMinSecondsBetweenTries = 30;

  struct Hooks {
    std::function<double()> now;  // monotonic seconds
    std::function<bool()> hostRunning;
    std::function<bool()> serviceInstalled;
    // The display can be captured and input injected into it.
    std::function<bool()> permitted;
    // Starts the host; its outcome is the caller's to report.
    std::function<void()> launch;
  };

  explicit HostAutoStart(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Whether the host was started now.
  bool atStartup() { return ensure(); }
  bool tick() { return !hooks_.serviceInstalled() && ensure(); }

 private:
  bool ensure();

  Hooks hooks_;
  std::optional<double> lastTry_;
};

}  // namespace kestov
