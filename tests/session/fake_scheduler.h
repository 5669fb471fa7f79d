// A manual clock for the session's rules: delayed tasks run when the test
// advances time, background work runs when the test pumps it.
#pragma once

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "session/pairing/session_scheduler.h"

namespace kestov::testing {

class FakeScheduler : public ISessionScheduler {
 public:
  double now() const override { return now_; }
  uint64_t postDelayed(double delaySeconds, std::function<void()> task) override {
    const uint64_t id = ++lastId_;
    delayed_[id] = {now_ + delaySeconds, std::move(task)};
    return id;
  }
  void cancel(uint64_t id) override { delayed_.erase(id); }
  void runInBackground(std::function<void()> work, std::function<void()> done) override {
    background_.emplace_back(std::move(work), std::move(done));
  }

  // Runs the background work queued so far, then its completions.
  void runBackground() {
    while (!background_.empty()) {
      auto jobs = std::move(background_);
      background_.clear();
      for (auto& [work, done] : jobs) {
        work();
        done();
      }
    }
  }

  // Moves the clock on, running every delayed task that comes due, in order.
  void advance(double seconds) {
    const double until = now_ + seconds;
    for (;;) {
      auto due = delayed_.end();
      for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
        if (it->second.first <= until && (due == delayed_.end() || it->second.first < due->second.first)) due = it;
      }
      if (due == delayed_.end()) break;
      now_ = due->second.first;
      auto task = std::move(due->second.second);
      delayed_.erase(due);
      task();
    }
    now_ = until;
  }

  size_t pendingDelayed() const { return delayed_.size(); }
  size_t pendingBackground() const { return background_.size(); }

 private:
  double now_ = 1000;
  uint64_t lastId_ = 0;
  std::map<uint64_t, std::pair<double, std::function<void()>>> delayed_;
  std::vector<std::pair<std::function<void()>, std::function<void()>>> background_;
};

}  // namespace kestov::testing
