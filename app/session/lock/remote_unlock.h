// Unlocking the host's screen by typing the stored login password into its
// locker, as a person at the host would: the pointer nudged (wakes the
// screen), Shift tapped, a pause for the locker's prompt, then the password
// one character after the other and Return; 3 s later the locker says whether
// it let go. No key of the password and no Return is typed unless, just
// before it, the screen is locked and the proven locker holds the keyboard
// (IScreenLocker::lockerHoldsKeyboard); the first doubt ends the unlock with
// "failed". The password never goes to a window that happens to have the
// focus, nor to a program that only calls itself a locker, nor to the
// system's locker steered by another program.
// Threads: unlock() on the main thread; the typing runs on a worker thread of
// its own, one unlock after the other; `done` runs on the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session/input/input_injector.h"
#include "session/lock/login_password_store.h"
#include "session/lock/screen_locker.h"

namespace kestov {

// The pauses of the typing (tests shorten them).
struct RemoteUnlockTiming {
  double promptWaitSeconds = 0.8;
  double perKeySeconds = 0.025;
  double beforeReturnSeconds = 0.1;
  double settleSeconds = 3.0;
};

class RemoteUnlock {
 public:
  using Timing = RemoteUnlockTiming;
  // The result: ok, or the reason ("disabled", "not-locked", "failed").
  using Done = std::function<void(bool ok, const std::string& reason)>;
  struct Hooks {
    // An injector for the host's display, opened on the worker thread.
    std::function<std::unique_ptr<IInputInjector>()> openInjector;
    // Runs a task on the main thread.
    std::function<void(std::function<void()>)> postToMain;
    // A log line (never carries the password).
    std::function<void(const std::string&)> log;
  };

  // `locker` and `passwords` outlive this object.
  RemoteUnlock(IScreenLocker& locker, const ILoginPasswordReader& passwords, Hooks hooks, Timing timing = {});
  // Waits for an unlock being typed; `done` of unfinished ones is not called.
  ~RemoteUnlock();

  void unlock(Done done);

 private:
  void run();
  // On the worker: the whole sequence; the reason on failure.
  std::string typePassword(const std::string& password);
  void finish(Done done, bool ok, const std::string& reason);
  void log(const std::string& line) const;

  IScreenLocker& locker_;
  const ILoginPasswordReader& passwords_;
  const Hooks hooks_;
  const Timing timing_;
  std::shared_ptr<bool> alive_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, Done>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kestov
