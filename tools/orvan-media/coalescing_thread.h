// The media server's libwebrtc worker thread. Every peer connection brings
// its own periodic low-precision tasks (the send controller's two 25 ms
// updates, NACK and feedback timers), each on its own phase, so a server with
// many connections woke its worker hundreds of times a second for a few
// microseconds of work each. This thread runs a low-precision task at the
// next multiple of its grid after the task's due time: the tasks that fall
// due within one grid step share one wake-up. libwebrtc grants low-precision
// tasks up to 17 ms of leeway; high-precision tasks (the pacers') and
// immediate tasks keep their time.
//
// The same thread carries every connection's media (sent-packet reports,
// frames, feedback) while negotiations and closes on the signaling thread
// make one blocking call here after another: the signaling thread's tasks run
// ahead of the queue (rtc/run_ahead_lane.h).
#pragma once

#include <cstdint>
#include <memory>

#include "absl/functional/any_invocable.h"
#include "api/units/time_delta.h"
#include "rtc/run_ahead_lane.h"
#include "rtc_base/thread.h"

namespace orvan::media {

// The grid the server uses: within the leeway, short enough that a 20 ms
// NACK round is late by at most one step.
constexpr webrtc::TimeDelta kLowPrecisionTaskGrid = webrtc::TimeDelta::Millis(10);

// `nowMs` plus `delay` rounded up to whole milliseconds, then up to the next
// multiple of `gridMs` (a multiple stays): the time a low-precision task
// posted at `nowMs` runs, on the millisecond clock the thread keeps.
int64_t CoalescedDueMs(int64_t nowMs, webrtc::TimeDelta delay, int64_t gridMs);

// An unstarted thread with a null socket server.
class CoalescingThread : public rtc::Thread {
 public:
  explicit CoalescingThread(webrtc::TimeDelta grid);
  ~CoalescingThread() override;

  // From now on the immediate tasks `control` posts here, and so its
  // blocking calls, run before the next task posted by any other thread (or
  // delayed), in the order `control` posted them. Tasks of every other thread
  // keep their order among themselves. Call it while `control` posts nothing
  // here (after the stack is built).
  void runAheadFrom(rtc::Thread* control) { ahead_.takeFrom(control); }

  // Free-threaded, as every thread's.
  void PostTask(absl::AnyInvocable<void() &&> task) override;
  void PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override;
  void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override;

 private:
  // `task` after the tasks waiting ahead.
  absl::AnyInvocable<void() &&> behindAhead(absl::AnyInvocable<void() &&> task);

  const int64_t gridMs_;
  internal::RunAheadLane ahead_;
};

}  // namespace orvan::media
