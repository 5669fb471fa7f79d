// Whether the machine has a usable route to the internet at large.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvan::internal {

class INetworkReachability {
 public:
  virtual ~INetworkReachability() = default;
  // The reachability as last computed. Free-threaded.
  virtual bool available() const = 0;
  // How many times available() has flipped since creation. Free-threaded.
  virtual int64_t changeCount() const = 0;
};

// The process-wide watcher, created on first use (thread-safe) and destroyed
// at process exit.
INetworkReachability& NetworkReachability();

// A new watcher of this platform's network state. Never null: a watcher that
// cannot observe the system reports available forever.
std::unique_ptr<INetworkReachability> CreatePlatformNetworkReachability();

// What the system knows about the route to the internet. Flags a platform has
// no notion of stay false.
struct ReachabilityFlags {
  bool reachable = false;
  bool connectionRequired = false;
  bool connectionOnTraffic = false;
  bool connectionOnDemand = false;
  bool interventionRequired = false;
};

// Reachable, unless a connection is required and it either cannot be made
// automatically or needs the user.
bool IsReachabilityAvailable(const ReachabilityFlags& flags);

// The value and change counter every watcher keeps. update() is called by the
// watcher's one notifying thread; the readers are free-threaded.
class ReachabilityTracker {
 public:
  bool available() const { return available_.load(); }
  int64_t changeCount() const { return changeCount_.load(); }

  // Sets the value silently, as the initial reading.
  void seed(bool available) { available_.store(available); }
  // Stores the new value; a flip counts once and is logged. Returns whether
  // the value flipped.
  bool update(bool available);

 private:
  std::atomic<bool> available_{true};
  std::atomic<int64_t> changeCount_{0};
};

}  // namespace orvan::internal
