// A dbus-daemon of the test's own, on a socket of its own: a stand-in for the
// system or session bus that a fake service can own names on.
#pragma once

#include <sys/types.h>

#include <string>

namespace orvan::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when no bus could be started.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace orvan::test
