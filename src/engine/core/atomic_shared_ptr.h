// A shared pointer that one thread replaces while others read it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace orvan::internal {

// Readers get the whole current record or the whole new one, never a mix.
// The lock is held only to copy or swap the pointer; the old record is
// released outside it. Free-threaded.
//
// Stands in for std::atomic<std::shared_ptr<T>>, whose libstdc++ 12 version
// lets a load race with the next store under the memory model.
template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  AtomicSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}  // NOLINT: as std::atomic
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }

  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace orvan::internal
