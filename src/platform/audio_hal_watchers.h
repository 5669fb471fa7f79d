// The change subscribers of one audio HAL, shared by its backends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio_hal.h"

namespace orvan::internal {

// Free-threaded. notify() calls every live subscriber, each under its own
// lock, so that destroying a subscription waits for a call in progress.
class AudioHalWatchers {
 public:
  std::unique_ptr<IAudioHalWatch> add(std::function<void()> onChange) {
    auto entry = std::make_shared<Entry>();
    entry->onChange = std::move(onChange);
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(entry);
    return std::make_unique<Watch>(std::move(entry));
  }

  void notify() {
    std::vector<std::shared_ptr<Entry>> live;
    {
      std::lock_guard<std::mutex> guard(lock_);
      std::erase_if(entries_, [&](const std::weak_ptr<Entry>& weak) {
        auto entry = weak.lock();
        if (!entry) return true;
        live.push_back(std::move(entry));
        return false;
      });
    }
    for (auto& entry : live) {
      std::lock_guard<std::mutex> call(entry->callLock);
      if (entry->onChange) entry->onChange();
    }
  }

 private:
  struct Entry {
    std::mutex callLock;
    std::function<void()> onChange;  // cleared when the watch is destroyed
  };
  class Watch : public IAudioHalWatch {
   public:
    explicit Watch(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Watch() override {
      std::lock_guard<std::mutex> call(entry_->callLock);
      entry_->onChange = nullptr;
    }

   private:
    std::shared_ptr<Entry> entry_;
  };

  std::mutex lock_;
  std::vector<std::weak_ptr<Entry>> entries_;
};

}  // namespace orvan::internal
