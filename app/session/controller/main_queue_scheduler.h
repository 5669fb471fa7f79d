// ISessionScheduler over orvan::MainQueue: delayed tasks and the completions
// of background work are posted to the main queue; background work runs on
// one worker thread of its own, one job at a time.
//
// Threads: construct, use and destroy on the main thread. Destruction stops
// both threads; tasks that were already queued then do nothing.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "session/pairing/session_scheduler.h"

namespace kestov {

class MainQueueScheduler : public ISessionScheduler {
 public:
  MainQueueScheduler();
  ~MainQueueScheduler() override;

  double now() const override;
  uint64_t postDelayed(double delaySeconds, std::function<void()> task) override;
  void cancel(uint64_t id) override;
  void runInBackground(std::function<void()> work, std::function<void()> done) override;

 private:
  struct Shared;
  void timerLoop();
  void workerLoop();

  std::shared_ptr<Shared> shared_;
  std::thread timer_;
  std::thread worker_;
};

}  // namespace kestov
