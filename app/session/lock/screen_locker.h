// The host's screen locker: what locks the screen and says whether it is
// locked. On Linux the desktop session's own locker when it runs one
// (xscreensaver, light-locker), else i3lock started by the host.
// Threads: free-threaded (the unlock runs on a worker thread while the main
// thread watches the state).
#pragma once

#include <memory>
#include <string>

namespace kestov {

class IScreenLocker {
 public:
  virtual ~IScreenLocker() = default;
  // "xscreensaver", "light-locker" or "i3lock", for logs.
  virtual std::string name() const = 0;
  virtual bool locked() = 0;
  // Locks now; false when the locker could not be asked. A locked screen is
  // left as it is.
  virtual bool lock() = 0;
  // Whether another client holds the keyboard grab of the display now, so
  // that typed keys reach the locker and nothing else.
  virtual bool keyboardGrabbed() = 0;
};

// The locker of `displayName`'s session; null with `why` set when there is
// none. KESTOVVEXI_SCREEN_LOCKER ("xscreensaver", "light-locker", "i3lock" or
// "none") picks one instead of looking.
std::unique_ptr<IScreenLocker> DetectScreenLocker(const std::string& displayName, std::string* why);

}  // namespace kestov
