// Turns bursts of device-change notifications into calls of a reconcile
// function, at most one per interval, retried while it reports failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace orvan::internal {

// Threads: one worker thread of its own runs `reconcile`; notify() and stop()
// are free-threaded. Runs start at least one interval after the previous run
// ended; notifications during a wait or a run merge into one further run.
class AudioDeviceChangeQueue {
 public:
  // `reconcile` returns true when done, false to be called again one interval
  // later. The thread starts at once; the first run may follow immediately.
  AudioDeviceChangeQueue(std::function<bool()> reconcile, int64_t intervalMs);
  ~AudioDeviceChangeQueue();
  AudioDeviceChangeQueue(const AudioDeviceChangeQueue&) = delete;
  AudioDeviceChangeQueue& operator=(const AudioDeviceChangeQueue&) = delete;

  // Asks for a run; ignored once stopping.
  void notify();
  // Ends the thread after a run in progress; idempotent. Must not be called
  // from inside `reconcile`.
  void stop();

 private:
  void run();

  const std::function<bool()> reconcile_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool pending_ = false;
  std::thread thread_;
};

}  // namespace orvan::internal
