#include "internal/signal_stack_task_queue_factory.h"

#include <utility>

#include "api/task_queue/default_task_queue_factory.h"
#include "api/task_queue/task_queue_base.h"
#include "internal/thread_signal_stack.h"

namespace orvan::internal {

SignalStackTaskQueueFactory::SignalStackTaskQueueFactory(std::unique_ptr<webrtc::TaskQueueFactory> inner)
    : inner_(std::move(inner)) {}

std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> SignalStackTaskQueueFactory::CreateTaskQueue(
    absl::string_view name, Priority priority) const {
  auto queue = inner_->CreateTaskQueue(name, priority);
  // The queue is serial and new: this is the first task its thread runs.
  if (queue) queue->PostTask([] { EnsureThreadSignalStack(); });
  return queue;
}

std::unique_ptr<webrtc::TaskQueueFactory> CreateSignalStackTaskQueueFactory() {
  return std::make_unique<SignalStackTaskQueueFactory>(webrtc::CreateDefaultTaskQueueFactory());
}

}  // namespace orvan::internal
