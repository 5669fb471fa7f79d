#include "support/accessibility_bus.h"

#include <chrono>
#include <thread>

#include "support/run_command.h"

namespace orvan::test {

AccessibilityBus::AccessibilityBus(const std::string& display) {
  std::string error;
  if (!bus_.spawn({"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime_.path(), "/usr/bin/dbus-daemon", "--session",
                   "--nofork", "--nosyslog", "--print-address=1"},
                  runtime_.file("dbus.log"), &error) ||
      !bus_.readLinesUntil([&](const std::string& line) { return !(address_ = line).empty(); }, 20000)) {
    error_ = "dbus-daemon: " + (error.empty() ? std::string("no address") : error);
    return;
  }
  if (!launcher_.spawn({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_RUNTIME_DIR=" + runtime_.path(),
                        display.empty() ? "-u" : "DISPLAY=" + display, display.empty() ? "DISPLAY" : "A11Y_TEST=1",
                        "/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                       runtime_.file("at-spi-bus-launcher.log"), &error)) {
    error_ = "at-spi-bus-launcher: " + error;
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::string out;
    if (RunCommand("DBUS_SESSION_BUS_ADDRESS=" + ShellQuote(address_) +
                       " dbus-send --session --print-reply --reply-timeout=2000 --dest=org.a11y.Bus /org/a11y/bus "
                       "org.a11y.Bus.GetAddress 2>/dev/null",
                   out) == 0 &&
        out.find("unix:") != std::string::npos)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "the accessibility bus did not come up";
}

AccessibilityBus::~AccessibilityBus() {
  // The launcher ends its accessibility bus; the session bus goes last.
  launcher_.stop();
  bus_.stop();
}

}  // namespace orvan::test
