// A task queue that keeps what is posted to it and never runs it, current on
// the thread that made it for its whole life: libwebrtc objects that insist
// on running on a queue (and post periodic work to it) can be fed by hand,
// their periodic work run only when a test calls it.
#pragma once

#include <optional>

#include "api/task_queue/task_queue_base.h"

namespace orvan::test {

class HeldTaskQueue : public webrtc::TaskQueueBase {
 public:
  HeldTaskQueue() { current_.emplace(this); }
  ~HeldTaskQueue() override { current_.reset(); }
  void Delete() override {}
  void PostTask(absl::AnyInvocable<void() &&>) override {}
  void PostDelayedTask(absl::AnyInvocable<void() &&>, webrtc::TimeDelta) override {}
  void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&>, webrtc::TimeDelta) override {}

 private:
  std::optional<CurrentTaskQueueSetter> current_;
};

}  // namespace orvan::test
