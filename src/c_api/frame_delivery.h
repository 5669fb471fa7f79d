// Hands decoded remote video frames to the C caller on one thread of its own,
// with at most two frames queued or running: a slow consumer loses the newest
// frames instead of piling up latency and memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvan::internal {
class Executor;
}

namespace orvan::capi {

inline constexpr int32_t kMaxPendingFrames = 2;

class FrameDelivery {
 public:
  // Starts the delivery thread.
  explicit FrameDelivery(const char* threadName = "orvan-remote-frame");
  // Shuts the thread down; jobs not yet run are discarded.
  ~FrameDelivery();
  FrameDelivery(const FrameDelivery&) = delete;
  FrameDelivery& operator=(const FrameDelivery&) = delete;

  // Queues the job unless two are pending (the offered one is then dropped)
  // or the thread is gone. Free-threaded.
  bool offer(std::function<void()> job);
  // Stops accepting and running jobs.
  void shutdown();
  int32_t pending() const { return pending_->load(); }

 private:
  std::shared_ptr<internal::Executor> executor_;
  // Shared with the queued tasks, which may outlive a shutdown.
  const std::shared_ptr<std::atomic<int32_t>> pending_ = std::make_shared<std::atomic<int32_t>>(0);
};

}  // namespace orvan::capi
