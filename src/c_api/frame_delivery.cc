#include "c_api/frame_delivery.h"

#include <utility>

#include "internal/executor.h"

namespace orvan::capi {
namespace {

// Lowers the pending count when its task is destroyed: after it ran, or when
// the executor discarded it.
class PendingGuard {
 public:
  explicit PendingGuard(std::shared_ptr<std::atomic<int32_t>> pending) : pending_(std::move(pending)) {}
  ~PendingGuard() { pending_->fetch_sub(1); }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  const std::shared_ptr<std::atomic<int32_t>> pending_;
};

}  // namespace

FrameDelivery::FrameDelivery(const char* threadName) : executor_(internal::Executor::Create(threadName)) {}

FrameDelivery::~FrameDelivery() { shutdown(); }

void FrameDelivery::shutdown() {
  if (executor_) executor_->shutdown();
}

bool FrameDelivery::offer(std::function<void()> job) {
  if (!executor_ || !executor_->alive()) return false;
  if (pending_->fetch_add(1) >= kMaxPendingFrames) {
    pending_->fetch_sub(1);
    return false;
  }
  auto guard = std::make_shared<PendingGuard>(pending_);
  executor_->post([job = std::move(job), guard]() { job(); });
  return true;
}

}  // namespace orvan::capi
