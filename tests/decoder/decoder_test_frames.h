// Collects the frames a decoder delivers, from whichever thread it delivers on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orvan/video_frame.h"
#include "platform/hw_video_decoder_interface.h"

namespace orvan::test {

class FrameCollector {
 public:
  internal::VideoFrameCallback callback() {
    return [this](std::shared_ptr<IVideoFrame> frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
      frames_.push_back(std::move(frame));
      changed_.notify_all();
    };
  }

  std::vector<std::shared_ptr<IVideoFrame>> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<IVideoFrame>> frames_;
  std::vector<std::thread::id> threads_;
};

}  // namespace orvan::test
