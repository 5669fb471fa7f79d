// The guarded holder of one event handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace orvan::internal {

// Holds a handler pointer (not owned) and a generation. Tasks made by `task`
// share the slot's state, so they may outlive the slot. A task calls its
// event only when, at run time, the handler is set and the generation is the
// one read when the task was made: clearing the handler cancels every task
// made before, installing another handler hands them over to it.
//
// The state's recursive mutex is held while an event runs and while the
// handler changes, so once `clear` returns no event of this slot is running
// or will start, and an event may itself change its own slot's handler.
// Free-threaded.
template <typename Handler>
class CallbackSlot {
 public:
  using Event = std::function<void(Handler*)>;

  struct State {
    std::recursive_mutex mutex;
    std::atomic<Handler*> handler{nullptr};
    std::atomic<uint64_t> generation{0};
  };

  CallbackSlot() : state_(std::make_shared<State>()) {}

  // Null clears; anything else installs without touching the generation.
  void set(Handler* handler) {
    if (handler == nullptr) {
      clear();
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->handler.store(handler);
  }

  void clear() {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->generation.fetch_add(1);
    state_->handler.store(nullptr);
  }

  Handler* handler() const { return state_->handler.load(); }
  bool hasHandler() const { return handler() != nullptr; }
  uint64_t generation() const { return state_->generation.load(); }

  std::function<void()> task(Event event) const {
    return [state = state_, generation = state_->generation.load(),
            event = std::move(event)]() {
      std::lock_guard<std::recursive_mutex> lock(state->mutex);
      Handler* handler = state->handler.load();
      if (handler == nullptr || state->generation.load() != generation) return;
      event(handler);
    };
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvan::internal
