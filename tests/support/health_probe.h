// A well-behaved client asking a server again and again from a thread of its
// own while a test attacks the server: its worst latency and failures show
// whether the others kept being served.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvan::test {

class HealthProbe {
 public:
  // `ask` makes one request and returns whether it was answered as expected.
  HealthProbe(std::function<bool()> ask, std::chrono::milliseconds period = std::chrono::milliseconds(50))
      : ask_(std::move(ask)), period_(period), thread_([this] { run(); }) {}
  ~HealthProbe() { stop(); }
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }
  std::chrono::milliseconds worst() const { return std::chrono::milliseconds(worstMs_.load()); }

 private:
  void run() {
    while (!stopping_) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = ask_();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      (ok ? answered_ : failed_)++;
      if (took.count() > worstMs_) worstMs_ = took.count();
      std::this_thread::sleep_for(period_);
    }
  }

  std::function<bool()> ask_;
  std::chrono::milliseconds period_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::atomic<long long> worstMs_{0};
  std::thread thread_;
};

}  // namespace orvan::test
