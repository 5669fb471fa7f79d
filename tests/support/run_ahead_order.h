// Where a signaling thread's tasks land in a busy thread's queue: the busy
// thread is held while `queued` tasks of others fill its queue, then the
// signaling thread posts one task and makes one blocking call to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_base/event.h"
#include "rtc_base/thread.h"

namespace orvan::test {

// The order the busy thread ran them in: `prefix`<i> for the queued tasks,
// then "posted" and "blocking" wherever they ran. Empty when a wait failed.
template <typename BusyThread>
std::vector<std::string> RunOrderBehindAQueue(BusyThread& busy, rtc::Thread& signaling, int queued,
                                              const std::string& prefix) {
  using webrtc::TimeDelta;
  // Shared with the tasks: one left queued after a failed wait still finds it.
  struct State {
    std::mutex mutex;
    std::vector<std::string> order;
    rtc::Event held, release, called, drained;
    void note(std::string name) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(std::move(name));
    }
  };
  const auto state = std::make_shared<State>();
  // The thread is held while its queue fills, as a busy one is. The queue
  // is counted below only once the holding task has left it.
  busy.PostTask([state] {
    state->held.Set();
    state->release.Wait(TimeDelta::Seconds(10));
  });
  if (!state->held.Wait(TimeDelta::Seconds(10))) {
    ADD_FAILURE() << "the busy thread never took its first task";
    return {};
  }
  for (int i = 0; i < queued; ++i) busy.PostTask([state, name = prefix + std::to_string(i)] { state->note(name); });
  signaling.PostTask([state, &busy] {
    busy.PostTask([state] { state->note("posted"); });
    busy.BlockingCall([state] { state->note("blocking"); });
    state->called.Set();
  });
  // Both reached the busy thread (each wakes it with a task of its own, or is
  // one itself).
  for (int i = 0; i < 5000 && busy.size() < static_cast<size_t>(queued + 2); ++i) rtc::Thread::SleepMs(1);
  state->release.Set();
  if (!state->called.Wait(TimeDelta::Seconds(10))) {
    ADD_FAILURE() << "the blocking call never returned";
    return {};
  }
  // Every task that notes has run once this one has: the copy is whole.
  busy.PostTask([state] { state->drained.Set(); });
  if (!state->drained.Wait(TimeDelta::Seconds(10))) {
    ADD_FAILURE() << "the busy thread never drained";
    return {};
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->order;
}

// The tasks named `prefix`<i> in `order`, in the order they ran.
inline std::vector<std::string> RanWithPrefix(const std::vector<std::string>& order, const std::string& prefix) {
  std::vector<std::string> named;
  for (const auto& name : order) {
    if (name.rfind(prefix, 0) == 0) named.push_back(name);
  }
  return named;
}

}  // namespace orvan::test
