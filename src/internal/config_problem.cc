#include "internal/config_problem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "internal/webrtc_compat.h"

namespace orvan::internal {
namespace {

constexpr char kStderrPrefix[] = "OrvanetSDK: ";
// Lookups re-read the file, so one broken file repeats its message: stderr gets
// each message once; beyond this many distinct ones, further messages are
// still logged but no longer remembered.
constexpr size_t kMaxRememberedMessages = 256;

class ReportedMessages {
 public:
  // True the first time `message` is seen.
  bool firstTime(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen_.count(message) != 0) return false;
    if (seen_.size() < kMaxRememberedMessages) seen_.insert(message);
    return true;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> seen_;
};

ReportedMessages& Reported() {
  static ReportedMessages* const reported = new ReportedMessages();
  return *reported;
}

}  // namespace

bool ReadSettingsFile(const std::string& path, std::string& text, std::string& reason) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       std::fclose);
  if (!file) {
    reason = std::strerror(errno);
    return false;
  }
  std::string content;
  char buffer[8192];
  size_t n = 0;
  // A folder opens but fails at the first read (EISDIR).
  errno = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) content.append(buffer, n);
  if (std::ferror(file.get())) {
    reason = errno != 0 ? std::strerror(errno) : "read error";
    return false;
  }
  text = std::move(content);
  return true;
}

void ReportSettingsProblem(const std::string& message) {
  RTC_LOG(LS_WARNING) << message;
  if (!Reported().firstTime(message)) return;
  const std::string line = kStderrPrefix + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvan::internal
