// What the application's tests run in: a home folder of their own (XDG
// folders and the log folder inside it), a private D-Bus session bus and,
// for window tests, an Xvfb display. apply() points this process's
// environment at them, so that the code under test and the processes it
// starts use them.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvan::test {
class XvfbDisplay;
}

namespace kestov::test {

class AppTestEnv {
 public:
  struct Options {
    bool display = false;
    bool bus = true;
  };
  explicit AppTestEnv(Options options);
  ~AppTestEnv();

  // Empty when everything started; else what failed.
  const std::string& error() const { return error_; }
  void apply() const;

  const std::string& home() const { return home_.path(); }
  std::string configDir() const { return home() + "/config/KestovVexi"; }
  std::string dataDir() const { return home() + "/data/KestovVexi"; }
  std::string logDir() const { return home() + "/logs"; }
  const std::string& busAddress() const { return bus_address_; }
  orvan::test::XvfbDisplay* display() const { return display_.get(); }

 private:
  orvan::test::TempDir home_;
  orvan::test::ChildProcess bus_;
  std::string bus_address_;
  std::unique_ptr<orvan::test::XvfbDisplay> display_;
  std::string error_;
};

}  // namespace kestov::test
