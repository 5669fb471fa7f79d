// The dialogs thread: the one thread that talks to the accessibility bus
// (scans and presses run there one after the other, never on the main
// thread), with the results handed back to the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "session/dialogs/system_dialogs.h"

namespace kestov {

class IDialogWorker {
 public:
  virtual ~IDialogWorker() = default;
  // Runs `work` on the dialogs thread after what was queued before, then
  // `done` on the main thread. Called on the main thread.
  virtual void run(std::function<void(ISystemDialogs&)> work, std::function<void()> done) = 0;
};

// A thread of its own with `dialogs` (used on that thread only); `done`
// goes through `post` (the application's main queue).
class DialogWorkerThread : public IDialogWorker {
 public:
  DialogWorkerThread(std::unique_ptr<ISystemDialogs> dialogs, std::function<void(std::function<void()>)> post);
  // Waits for the task that runs now (each bus call is bounded by its
  // time-out); the tasks not started are dropped.
  ~DialogWorkerThread() override;

  void run(std::function<void(ISystemDialogs&)> work, std::function<void()> done) override;

 private:
  void loop();

  std::unique_ptr<ISystemDialogs> dialogs_;
  std::function<void(std::function<void()>)> post_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::function<void(ISystemDialogs&)>, std::function<void()>>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestov
