// Commands a test gives the running GUI (only with KESTOVVEXI_TEST_HOOKS=1
// and VEXI_TEST_COMMANDS naming a FIFO): one line each, handed to every
// session window ("privacy on", "privacy off").
// Threads: the Qt main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

class QSocketNotifier;

namespace kestov {

class SessionTestCommands {
 public:
  static SessionTestCommands& instance();

  void add(const void* owner, std::function<void(const std::string&)> handler);
  void remove(const void* owner);

 private:
  SessionTestCommands();
  void readLines();

  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::string pending_;
  std::map<const void*, std::function<void(const std::string&)>> handlers_;
};

}  // namespace kestov
