// What the screen-sharing tests watch the engine with: its share events and
// the screen frames a GROUP publisher is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/engine_test_doubles.h"

namespace orvan::test {

class ShareHandler : public RecordingHandler {
 public:
  void onScreenShareStarted() override { record("started"); }
  void onScreenShareStopped(int32_t reason) override {
    record("stopped(" + std::to_string(reason) + ")");
  }
};

// A GROUP publisher that counts the screen frames pushed to it and keeps the last.
class FrameCountingGroup : public FakeGroupSessionController {
 public:
  void pushVideoFrame(const std::shared_ptr<IVideoFrame>& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    last_ = frame;
  }
  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::shared_ptr<IVideoFrame> last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  int frames_ = 0;
  std::shared_ptr<IVideoFrame> last_;
};

}  // namespace orvan::test
