// Tells when the X server's monitor layout changes (a monitor added, removed,
// resized or moved: XRandR screen, CRTC and output events), on a thread of
// its own with its own connection: the events a real server sends, and the
// monitor list looked at every second (setting a monitor sends none). Bursts
// are the owner's to fold.
// Threads: start/stop on the owner's thread; `changed` runs on the watch's
// thread (post it to the main queue).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

typedef struct _XDisplay Display;

namespace kestov {

class X11DisplayChangeWatch {
 public:
  // Null when the display cannot be opened or has no XRandR.
  static std::unique_ptr<X11DisplayChangeWatch> Start(const std::string& displayName, std::function<void()> changed);
  ~X11DisplayChangeWatch();
  X11DisplayChangeWatch(const X11DisplayChangeWatch&) = delete;
  X11DisplayChangeWatch& operator=(const X11DisplayChangeWatch&) = delete;

  // Changes seen so far (for tests).
  int changes() const { return changes_; }

 private:
  X11DisplayChangeWatch(Display* display, int eventBase, int wakeFd, std::function<void()> changed);
  void run();

  Display* const display_;
  const int eventBase_;
  const int wakeFd_;
  const std::function<void()> changed_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> changes_{0};
  std::thread thread_;
};

}  // namespace kestov
