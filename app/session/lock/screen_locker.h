// The host's screen locker: what locks the screen and says whether it is
// locked. On Linux the desktop session's own locker when it runs one
// (xscreensaver, light-locker), else i3lock started by the host. A locker is
// known by the program it runs (the system's, or the one this host started),
// never by the name a process gives itself.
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
  // Whether the proven locker holds the keyboard now, so that typed keys
  // reach it and nothing else: the keyboard is grabbed, the window on top of
  // the screen is that locker's, and the locker's process is its own (no
  // loader variable, no tracer, no foreign code: platform/process_integrity.h).
  // When not, `doubt` (may be null) says why, for the log.
  virtual bool lockerHoldsKeyboard(std::string* doubt) = 0;
};

// The locker of `displayName`'s session; null with `why` set when there is
// none. KESTOVVEXI_SCREEN_LOCKER ("xscreensaver", "light-locker", "i3lock" or
// "none") picks one instead of looking. Only the system's installed lockers
// are used.
std::unique_ptr<IScreenLocker> DetectScreenLocker(const std::string& displayName, std::string* why);

}  // namespace kestov
