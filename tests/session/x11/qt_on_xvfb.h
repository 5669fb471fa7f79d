// The controller's side for view tests: an Xvfb server of the suite's own
// and a QApplication on it (xcb, no session bus), made once per test suite.
#pragma once

#include <QApplication>

#include <cstdlib>

#include "support/xvfb_display.h"

namespace kestov::test {

class QtOnXvfb {
 public:
  // Starts the server and, when it runs, the application on it.
  static void Start() {
    display_ = new orvan::test::XvfbDisplay(800, 600);
    if (!display_->ok()) return;
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus: Qt's accessibility and theme helpers stay out of the test.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    static int argc = 1;
    static char name[] = "session_view_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void Stop() {
    delete app_;
    app_ = nullptr;
    delete display_;
    display_ = nullptr;
  }
  static orvan::test::XvfbDisplay* display() { return display_; }

 private:
  inline static orvan::test::XvfbDisplay* display_ = nullptr;
  inline static QApplication* app_ = nullptr;
};

}  // namespace kestov::test
