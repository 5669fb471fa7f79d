// The host's channel is a one-to-one room: besides the host it seats one
// member, and a member that sits there without pairing keeps every rightful
// controller out (the server answers them that the room is full). This watch
// gives each member that joins, or whose grant ends while it stays, a bound
// to pair in; a member still unpaired when its bound runs out is handed to
// `evict` (the host asks the server to remove it).
//
// Threads: main thread only; `evict` runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "session/pairing/session_scheduler.h"

namespace kestov {

class UnpairedSeatWatch {
 public:
  UnpairedSeatWatch(ISessionScheduler& scheduler, double boundSeconds,
                    std::function<void(const std::string& user)> evict);
  ~UnpairedSeatWatch();

  // `user` sits in the channel without access: its clock starts, unless it
  // runs already.
  void unpaired(const std::string& user);
  // `user` paired, or left the channel: its clock stops.
  void settled(const std::string& user);
  // The host left the channel: every clock stops.
  void clear();

  double boundSeconds() const { return boundSeconds_; }

 private:
  ISessionScheduler& scheduler_;
  const double boundSeconds_;
  std::function<void(const std::string&)> evict_;
  std::map<std::string, uint64_t> clocks_;  // user -> delayed task
  std::shared_ptr<bool> alive_;
};

}  // namespace kestov
