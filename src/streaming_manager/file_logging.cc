// The manager's statics: creation and the process-wide logging switches.
#include "diagnostics/crash_reporter.h"
#include "internal/logger.h"
#include "orvan/streaming_manager.h"
#include "streaming_manager/streaming_manager_impl.h"

namespace orvan {

std::unique_ptr<IStreamingManager> IStreamingManager::create() {
  return std::make_unique<internal::StreamingManagerImpl>();
}

bool IStreamingManager::initFileLogging(const std::string& directory, int maxSizeMb) {
  const bool ok =
      Logger::getInstance().initFileLoggingIfEnabled(directory, static_cast<size_t>(maxSizeMb > 0 ? maxSizeMb : 0));
  diagnostics::InstallCrashReporter(directory);
  return ok;
}

void IStreamingManager::stopFileLogging() { Logger::getInstance().stopFileLogging(); }

std::string IStreamingManager::getCurrentLogFilePath() { return Logger::getInstance().getCurrentLogFilePath(); }

}  // namespace orvan
