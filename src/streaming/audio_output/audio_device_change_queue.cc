#include "streaming/audio_output/audio_device_change_queue.h"

#include <utility>

namespace orvan::internal {

AudioDeviceChangeQueue::AudioDeviceChangeQueue(std::function<bool()> reconcile,
                                               int64_t intervalMs)
    : reconcile_(std::move(reconcile)), interval_(intervalMs) {
  thread_ = std::thread([this] { run(); });
}

AudioDeviceChangeQueue::~AudioDeviceChangeQueue() { stop(); }

void AudioDeviceChangeQueue::notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  pending_ = true;
  wake_.notify_one();
}

void AudioDeviceChangeQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    pending_ = false;
    wake_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AudioDeviceChangeQueue::run() {
  auto nextRun = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) return;
    // Notifications arriving during this wait merge into the same run.
    if (wake_.wait_until(lock, nextRun, [this] { return stopping_; })) return;
    pending_ = false;
    lock.unlock();
    const bool done = !reconcile_ || reconcile_();
    lock.lock();
    if (!done && !stopping_) pending_ = true;
    nextRun = std::chrono::steady_clock::now() + interval_;
  }
}

}  // namespace orvan::internal
