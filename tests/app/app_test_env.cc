#include "app_test_env.h"

#include <cstdlib>

#include "support/xvfb_display.h"

namespace kestov::test {

AppTestEnv::AppTestEnv(Options options) {
  if (options.bus) {
    std::string error;
    if (!bus_.spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1"},
                    home_.file("dbus.log"), &error)) {
      error_ = error;
      return;
    }
    if (!bus_.readLinesUntil(
            [&](const std::string& line) {
              bus_address_ = line;
              return !line.empty();
            },
            20000)) {
      error_ = "dbus-daemon did not print its address";
      return;
    }
  }
  if (options.display) {
    display_ = std::make_unique<orvan::test::XvfbDisplay>(1280, 800);
    if (!display_->ok()) error_ = display_->error();
  }
}

AppTestEnv::~AppTestEnv() = default;

void AppTestEnv::apply() const {
  setenv("HOME", home().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home() + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home() + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home() + "/state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home().c_str(), 1);
  setenv("KESTOVVEXI_LOG_DIR", logDir().c_str(), 1);
  if (!bus_address_.empty())
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (display_) {
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  unsetenv("INVOCATION_ID");
  unsetenv("VEXICAP_SDK_INTERNAL_CONFIG");
}

}  // namespace kestov::test
