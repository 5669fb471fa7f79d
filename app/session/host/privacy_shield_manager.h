// Privacy shields of the host: one black window over every monitor, above
// everything else, that lets the pointer through, so that a person at the
// host sees black while the session's capture (which leaves this process's
// windows out) still sends the screen. While shields are up the screen's
// top-level windows stay redirected (Composite, automatic), so that the
// pixels they cover are kept for the capture. Ctrl+Alt+Super+Escape at the
// host is the way back.
// Free of Xlib's headers.
// Threads: showShields, hideShields, shieldsUp and the destructor on the main
// thread. A watcher thread keeps the shields mapped and on top and reports
// the hot key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace kestov {

class PrivacyShieldManager {
 public:
  // The title every shield window carries.
  static constexpr const char* kShieldTitle = "LorrumVexi Privacy Shield";

  // `onEmergency` runs on the watcher thread when the hot key is pressed at
  // the host: post it to the main queue.
  PrivacyShieldManager(std::string displayName, std::function<void()> onEmergency);
  ~PrivacyShieldManager();
  PrivacyShieldManager(const PrivacyShieldManager&) = delete;
  PrivacyShieldManager& operator=(const PrivacyShieldManager&) = delete;

  // Covers every monitor (the screen when none is listed) with a fresh set
  // of shields, then removes the old set. True only when the fresh shields
  // are up (see shieldsUp); false, with the old set kept, when the display
  // cannot be reached or the fresh shields do not come up.
  bool showShields();
  // Removes every shield and the redirection.
  void hideShields();
  // Whether the shields cover the screen now, as the server says: every one
  // is viewable where it was put, and no other visible window is above any
  // of them. False when none are shown.
  bool shieldsUp();
  // The shield windows shown now (X window ids).
  std::vector<unsigned long> shields() const;

 private:
  // A shield and the monitor area it covers.
  struct Cover {
    unsigned long window;
    int x, y, width, height;
  };
  bool covering(const std::vector<Cover>& covers);
  void destroy(const std::vector<Cover>& covers);
  void startWatcher();
  void stopWatcher();
  void watch(std::promise<void>& listening);

  const std::string displayName_;
  const std::function<void()> onEmergency_;
  _XDisplay* display_ = nullptr;  // the main thread's connection
  bool redirected_ = false;

  mutable std::mutex mutex_;
  std::vector<Cover> covers_;  // guarded
  std::thread watcher_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
};

}  // namespace kestov
