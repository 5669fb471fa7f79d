// A session bus of the test's own (dbus-daemon) with the accessibility bus
// launcher on it, as a desktop session has them. Programs started with
// DBUS_SESSION_BUS_ADDRESS = address() find the accessibility bus through it.
#pragma once

#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvan::test {

class AccessibilityBus {
 public:
  // Starts both (the launcher on `display` when one is named) and waits until
  // the accessibility bus answers. ok() tells whether it did.
  explicit AccessibilityBus(const std::string& display = {});
  ~AccessibilityBus();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  // A folder for the buses' sockets (XDG_RUNTIME_DIR of the programs).
  const std::string& runtimeDir() const { return runtime_.path(); }

 private:
  TempDir runtime_;
  ChildProcess bus_;
  ChildProcess launcher_;
  std::string address_;
  std::string error_;
};

}  // namespace orvan::test
