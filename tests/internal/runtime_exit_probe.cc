// Exit-sequence probe: sets up file logging, stop hooks and a waiting task,
// logs a number of lines and returns from main, so that the test can watch the
// runtime's shutdown from outside.
//
// usage: runtime_exit_probe <log-dir> <config-file> <line-count>
// stdout: one marker per hook and one when the task ends, in the order they ran.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "internal/internal_config.h"
#include "internal/logger.h"
#include "internal/sdk_runtime.h"
#include "internal/webrtc_compat.h"

namespace {

// Longer than any test waits: only the stop can end the task's pause in time.
constexpr int64_t kTaskPauseMs = 60000;
constexpr size_t kLogFileSizeMB = 5;

void Mark(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: runtime_exit_probe <log-dir> <config-file> <line-count>\n");
    return 2;
  }
  const std::string logDir = argv[1];
  const long lineCount = std::strtol(argv[3], nullptr, 10);

  orvan::Logger& logger = orvan::Logger::getInstance();
  logger.setEnabled(false);
  orvan::internal::InternalConfig::instance().setConfigPath(argv[2]);
  if (!logger.initFileLoggingIfEnabled(logDir, kLogFileSizeMB) ||
      logger.getCurrentLogFilePath().empty()) {
    std::fprintf(stderr, "runtime_exit_probe: file logging did not start in %s\n", logDir.c_str());
    return 1;
  }

  auto& runtime = orvan::internal::SdkRuntime::instance();
  runtime.onStop([] { Mark("hook-1"); });
  runtime.onStop([] {
    Mark("hook-2");
    throw std::runtime_error("probe hook failure");
  });
  runtime.onStop([] { Mark("hook-3"); });

  auto& tasks = runtime.taskGroup();
  tasks.launch([&tasks] {
    const bool fullPause = tasks.waitFor(kTaskPauseMs);
    RTC_LOG(LS_WARNING) << "probe task ended, full pause " << fullPause;
    Mark(fullPause ? "task-ended-late" : "task-ended");
  });

  for (long i = 0; i < lineCount; ++i) RTC_LOG(LS_WARNING) << "probe line " << i;
  Mark("main-returns");
  return 0;
}
