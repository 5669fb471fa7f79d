#include "encoder_lanes.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "absl/strings/string_view.h"
#include "api/task_queue/task_queue_base.h"
#include "rtc/run_ahead_lane.h"

namespace orvan::media {
namespace {

// One sequence on a shared queue. Its tasks run under its lock, so that once
// Delete is called none starts and once it returns none runs (the rest are
// dropped unrun).
class EncoderLane : public webrtc::TaskQueueBase {
 public:
  explicit EncoderLane(webrtc::TaskQueueBase* shared) : shared_(shared), state_(std::make_shared<State>()) {}

  void Delete() override {
    // Marked first: the shared thread may take the lock for this lane's next
    // task before this thread gets it from the running one.
    state_->alive = false;
    { std::lock_guard<std::recursive_mutex> waitForTheRunningTask(state_->mutex); }
    delete this;
  }
  void PostTask(absl::AnyInvocable<void() &&> task) override { shared_->PostTask(wrapped(std::move(task))); }
  void PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override {
    shared_->PostDelayedTask(wrapped(std::move(task)), delay);
  }
  void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override {
    shared_->PostDelayedHighPrecisionTask(wrapped(std::move(task)), delay);
  }

 private:
  struct State {
    std::recursive_mutex mutex;  // a task may delete its own lane
    std::atomic<bool> alive{true};
  };

  absl::AnyInvocable<void() &&> wrapped(absl::AnyInvocable<void() &&> task) {
    return [self = this, state = state_, task = std::move(task)]() mutable {
      std::lock_guard<std::recursive_mutex> lock(state->mutex);
      if (!state->alive) return;
      CurrentTaskQueueSetter current(self);
      // What an encoder posts to the worker (its configuration for the send
      // stream, its packets) stays in order with the signaling thread's
      // steps there: a close run ahead of it would leave it a freed stream.
      internal::RunAheadLane::KeepsOrder ordered;
      std::move(task)();
    };
  }

  webrtc::TaskQueueBase* const shared_;
  const std::shared_ptr<State> state_;
};

class EncoderLaneFactory : public webrtc::TaskQueueFactory {
 public:
  explicit EncoderLaneFactory(std::unique_ptr<webrtc::TaskQueueFactory> base)
      : base_(std::move(base)), shared_(base_->CreateTaskQueue("media_enc", Priority::NORMAL)) {}

  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(absl::string_view name,
                                                                                   Priority priority) const override {
    if (name != "EncoderQueue") return base_->CreateTaskQueue(name, priority);
    return std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>(new EncoderLane(shared_.get()));
  }

 private:
  std::unique_ptr<webrtc::TaskQueueFactory> base_;
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> shared_;
};

}  // namespace

std::unique_ptr<webrtc::TaskQueueFactory> CreateEncoderLaneFactory(std::unique_ptr<webrtc::TaskQueueFactory> base) {
  return std::make_unique<EncoderLaneFactory>(std::move(base));
}

}  // namespace orvan::media
