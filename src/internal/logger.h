// The SDK-wide logger: where libwebrtc's log lines go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/webrtc_compat.h"

namespace orvan {

class FileLogSinkImpl;

// Process-wide, never destroyed. Owns at most one file sink. The local-log
// switch decides whether files are written at all; the application's decision
// wins over the configuration file's, which wins over the remote one's.
// Free-threaded.
class Logger {
 public:
  static Logger& getInstance();

  // Standard-error output of libwebrtc's logging.
  void setEnabled(bool on);
  webrtc::LoggingSeverity severity();
  void setSeverity(webrtc::LoggingSeverity severity);

  bool initFileLogging(const std::string& dir, size_t maxSizeMB);
  bool initFileLoggingIfEnabled(const std::string& dir, size_t maxSizeMB);
  void stopFileLogging();
  void flushFileLogging(int32_t timeoutMs);

  bool isLocalLogEnabled();
  void setLocalLogEnabled(bool on);
  void setLocalLogEnabledByRemote(bool on, const std::string& level);
  // 1 on; 2 off by a decision of the application or the configuration; 0 off.
  int localLogState();
  std::string logDirectory();
  std::string getCurrentLogFilePath();

  // For tests: a logger that is not the process one.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  void applyLocalLogEnabled(bool on);
  // Registers sink_ with libwebrtc at `severity`, first removing it when present.
  void registerSinkLocked(webrtc::LoggingSeverity severity);
  void destroySinkLocked();

  std::atomic<bool> enabled_{true};
  bool localLogEnabled_ = false;
  bool appDecided_ = false;
  bool configDecided_ = false;
  bool severityExplicit_ = false;
  webrtc::LoggingSeverity severity_ = webrtc::LS_WARNING;
  std::string logDirectory_;
  size_t maxFileSizeMB_ = 5;
  bool fileLoggingRequested_ = false;
  std::unique_ptr<FileLogSinkImpl> sink_;
  std::mutex lock_;
};

// "verbose" 0, "info" 1, "warning" 2, "error" 3, "none" 4, else the fallback.
webrtc::LoggingSeverity ParseSeverity(const std::string& text, webrtc::LoggingSeverity fallback);

}  // namespace orvan
