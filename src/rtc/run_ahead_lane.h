// A lane of tasks that run ahead of a busy thread's queue: those one other
// thread (a stack's signaling thread) posts, its blocking calls among them.
// A thread carrying media has bursts of tasks queued (packets to send,
// sent-packet reports, frames) while each step of a negotiation or a close on
// the signaling thread makes one blocking call after another to it: behind
// such a queue, each of the tens of calls of one offer waited for the whole
// queue. The owning thread runs the lane before each task it takes, so a
// call waits for the task running at most.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>

#include "absl/functional/any_invocable.h"
#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread.h"

namespace orvan::internal {

class RunAheadLane {
 public:
  // From now on the tasks `from` offers take the lane (nullptr: none). Call
  // it while `from` posts nothing to the owning thread.
  void takeFrom(rtc::Thread* from) { from_.store(from, std::memory_order_release); }

  // Free-threaded. When the calling thread is the lane's, or runs a task of
  // a queue that keeps its order with it (KeepsOrder), moves `task` into the
  // lane and returns true: the owner then posts a task of its own that wakes
  // it (it runs the lane first). False, `task` untouched, otherwise.
  bool offer(absl::AnyInvocable<void() &&>& task);

  // While one lives, the calling thread's tasks for any lane's owner take
  // that lane too, in order with the lane's own thread's. For the queues
  // whose tasks refer to what a blocking call on the lane may destroy: an
  // encoder's reports to the send stream it feeds must not be run after a
  // close that went ahead of them (libwebrtc guards some of them only once
  // the stream was started).
  class KeepsOrder {
   public:
    KeepsOrder();
    ~KeepsOrder();
    KeepsOrder(const KeepsOrder&) = delete;
    KeepsOrder& operator=(const KeepsOrder&) = delete;

   private:
    bool before_;
  };

  // On the owning thread, before each task: the lane's tasks in the order
  // offered. A task of the lane that makes the thread run others does not
  // run the lane again inside itself.
  void run();

 private:
  std::atomic<rtc::Thread*> from_{nullptr};
  webrtc::Mutex mutex_;
  std::deque<absl::AnyInvocable<void() &&>> tasks_;
  // tasks_'s size, read without the mutex before every task of the owner.
  std::atomic<size_t> count_{0};
  bool running_ = false;  // the owning thread's
};

}  // namespace orvan::internal
