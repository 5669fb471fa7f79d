// Privacy shields of the host: one black window over every monitor, above
// everything else, that lets the pointer through, so that a person at the
// host sees black while the session's capture (which leaves this process's
// windows out) still sends the screen. While shields are up the screen's
// top-level windows stay redirected (Composite, automatic), so that the
// pixels they cover are kept for the capture. Ctrl+Alt+Super+Escape at the
// host is the way back.
// Free of Xlib's headers.
// Threads: showShields, hideShields and the destructor on the main thread.
// A watcher thread keeps the shields on top and reports the hot key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
  // of shields, then removes the old set. False when the display cannot be
  // reached; nothing changed then.
  bool showShields();
  // Removes every shield and the redirection.
  void hideShields();
  // The shield windows shown now (X window ids).
  std::vector<unsigned long> shields() const;

 private:
  void startWatcher();
  void stopWatcher();
  void watch();

  const std::string displayName_;
  const std::function<void()> onEmergency_;
  _XDisplay* display_ = nullptr;  // the main thread's connection
  bool redirected_ = false;

  mutable std::mutex mutex_;
  std::vector<unsigned long> shields_;  // guarded
  std::thread watcher_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
};

}  // namespace kestov
