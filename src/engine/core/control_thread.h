// The engine's control-thread rule, in the form ORVAN_DCHECK_RUN_ON checks.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "engine/core/atomic_shared_ptr.h"
#include "internal/executor.h"

namespace orvan::internal {

// "engine_ctrl", read from the engine's executor slot at each check (the
// executor is made by initialize, after the engine). While release runs,
// "engine_ctrl" is shut down and drained and the releasing thread takes over
// the control state: `orReleasing()` accepts that thread too.
//
// Threads: free-threaded; beginRelease and endRelease bracket one release.
class ControlThread {
 public:
  explicit ControlThread(const AtomicSharedPtr<Executor>& executor) : executor_(executor) {}
  ControlThread(const ControlThread&) = delete;
  ControlThread& operator=(const ControlThread&) = delete;

  bool isCurrent() const;
  const char* name() const;

  void beginRelease();
  void endRelease();
  bool isReleasingThread() const;

  // The rule of the methods that also run while the engine is released.
  class OrReleasing {
   public:
    explicit OrReleasing(const ControlThread& owner) : owner_(owner) {}
    bool isCurrent() const { return owner_.isCurrent() || owner_.isReleasingThread(); }
    const char* name() const;

   private:
    const ControlThread& owner_;
  };
  OrReleasing orReleasing() const { return OrReleasing(*this); }

 private:
  const AtomicSharedPtr<Executor>& executor_;
  std::atomic<std::thread::id> releasing_{};
};

}  // namespace orvan::internal
