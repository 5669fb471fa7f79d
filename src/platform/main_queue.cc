#include "orvan/main_queue.h"

#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

struct MainQueueState {
  std::mutex mutex;
  std::deque<MainQueue::Task> waiting;  // while unbound
  MainQueue::Poster poster;             // empty while unbound
  std::thread::id mainThread;
};

MainQueueState& State() {
  static auto* state = new MainQueueState();  // outlives every static user
  return *state;
}

// One throwing callback must not take the application's loop down.
void RunGuarded(const MainQueue::Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "MainQueue: task threw: " << e.what();
  } catch (...) {
    RTC_LOG(LS_ERROR) << "MainQueue: task threw";
  }
}

MainQueue::Task Guarded(MainQueue::Task task) {
  return [task = std::move(task)] { RunGuarded(task); };
}

}  // namespace

void MainQueue::post(Task task) {
  if (!task) return;
  MainQueueState& state = State();
  Poster poster;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.poster) {
      state.waiting.push_back(std::move(task));
      return;
    }
    poster = state.poster;
  }
  poster(Guarded(std::move(task)));
}

void MainQueue::bind(Poster poster) {
  if (!poster) {
    unbind();
    return;
  }
  MainQueueState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Handed over under the lock so that no later post can overtake them.
  while (!state.waiting.empty()) {
    poster(Guarded(std::move(state.waiting.front())));
    state.waiting.pop_front();
  }
  state.poster = std::move(poster);
  state.mainThread = std::this_thread::get_id();
}

void MainQueue::unbind() {
  MainQueueState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.poster = nullptr;
}

size_t MainQueue::runPending() {
  MainQueueState& state = State();
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.poster) return 0;
    state.mainThread = std::this_thread::get_id();
    batch.swap(state.waiting);
  }
  for (const Task& task : batch) RunGuarded(task);
  return batch.size();
}

bool MainQueue::isMainThread() {
  MainQueueState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.mainThread == std::this_thread::get_id();
}

}  // namespace orvan
