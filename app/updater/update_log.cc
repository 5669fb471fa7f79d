#include "update_log.h"

#include <cstdio>
#include <mutex>

namespace kestov {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

}  // namespace

void UpdateLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) return Sink()(line);
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void SetUpdateLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace kestov
