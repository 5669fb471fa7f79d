#include "coalescing_thread.h"

#include <algorithm>
#include <utility>

#include "rtc_base/null_socket_server.h"
#include "rtc_base/time_utils.h"

namespace orvan::media {

int64_t CoalescedDueMs(int64_t nowMs, webrtc::TimeDelta delay, int64_t gridMs) {
  const int64_t due = nowMs + std::max<int64_t>(0, delay.RoundUpTo(webrtc::TimeDelta::Millis(1)).ms());
  // The clock counts up from boot: due is never negative.
  return gridMs <= 1 ? due : (due + gridMs - 1) / gridMs * gridMs;
}

// Initialised once the object is whole: the thread manager may use it as soon
// as DoInit registers it.
CoalescingThread::CoalescingThread(webrtc::TimeDelta grid)
    : rtc::Thread(std::make_unique<rtc::NullSocketServer>(), /*do_init=*/false),
      gridMs_(std::max<int64_t>(1, grid.ms())) {
  DoInit();
}

// A thread must be stopped before its members go (webrtc::Thread's rule).
CoalescingThread::~CoalescingThread() { Stop(); }

void CoalescingThread::PostTask(absl::AnyInvocable<void() &&> task) {
  // A task taken by the lane runs before the next one queued; this wakes an
  // idle thread for it.
  if (ahead_.offer(task)) task = [] {};
  rtc::Thread::PostTask(behindAhead(std::move(task)));
}

void CoalescingThread::PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) {
  // The base thread reckons the due time on the same clock, a moment later: a
  // millisecond tick in between makes this one task a millisecond late.
  const int64_t now = rtc::TimeMillis();
  rtc::Thread::PostDelayedHighPrecisionTask(behindAhead(std::move(task)),
                                               webrtc::TimeDelta::Millis(CoalescedDueMs(now, delay, gridMs_) - now));
}

void CoalescingThread::PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) {
  rtc::Thread::PostDelayedHighPrecisionTask(behindAhead(std::move(task)), delay);
}

absl::AnyInvocable<void() &&> CoalescingThread::behindAhead(absl::AnyInvocable<void() &&> task) {
  return [this, task = std::move(task)]() mutable {
    ahead_.run();
    std::move(task)();
  };
}

}  // namespace orvan::media
