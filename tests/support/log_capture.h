// Collects the SDK's log lines while it lives, for tests that check what is
// (and what is not) written to the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/webrtc_compat.h"

namespace orvan::test {

class LogCapture : public webrtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
    changed_.notify_all();
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Lines that contain `needle`.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  bool contains(const std::string& needle) const { return !matching(needle).empty(); }

  // Every line, joined.
  std::string text() const {
    std::string all;
    for (const std::string& line : lines()) all += line;
    return all;
  }

  // Number of occurrences of `needle` over all lines.
  int count(const std::string& needle) const {
    const std::string all = text();
    int n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

  // Waits until at least `count` lines contain `needle`.
  bool waitFor(const std::string& needle, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const std::string& line : lines_) {
        if (line.find(needle) != std::string::npos) ++n;
      }
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace orvan::test
