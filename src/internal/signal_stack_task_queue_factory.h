// A task-queue factory whose queues give their thread an alternate signal
// stack before anything else runs there (see thread_signal_stack.h).
#pragma once

#include <memory>

#include "api/task_queue/task_queue_factory.h"

namespace orvan::internal {

// Free-threaded, as the factory it wraps.
class SignalStackTaskQueueFactory : public webrtc::TaskQueueFactory {
 public:
  explicit SignalStackTaskQueueFactory(std::unique_ptr<webrtc::TaskQueueFactory> inner);

  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(
      absl::string_view name, Priority priority) const override;

 private:
  std::unique_ptr<webrtc::TaskQueueFactory> inner_;
};

// libwebrtc's default factory, wrapped.
std::unique_ptr<webrtc::TaskQueueFactory> CreateSignalStackTaskQueueFactory();

}  // namespace orvan::internal
