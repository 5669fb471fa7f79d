#include "internal/logger.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "internal/file_log_sink.h"
#include "internal/internal_config.h"
#include "internal/sdk_runtime.h"

namespace orvan {
namespace {

constexpr size_t kBytesPerMegabyte = 1048576;
constexpr char kDefaultFileLogLevel[] = "warning";
constexpr char kExplicitSeverityLabel[] = "(app)";

size_t MegabytesToBytes(size_t megabytes) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  return megabytes > kMax / kBytesPerMegabyte ? kMax : megabytes * kBytesPerMegabyte;
}

}  // namespace

webrtc::LoggingSeverity ParseSeverity(const std::string& text, webrtc::LoggingSeverity fallback) {
  if (text == "verbose") return webrtc::LS_VERBOSE;
  if (text == "info") return webrtc::LS_INFO;
  if (text == "warning") return webrtc::LS_WARNING;
  if (text == "error") return webrtc::LS_ERROR;
  // "none" means no file lines at all, not errors only.
  if (text == "none") return webrtc::LS_NONE;
  return fallback;
}

Logger& Logger::getInstance() {
  // Never destroyed: log lines may still arrive from static destructors.
  static Logger* const logger = new Logger();
  return *logger;
}

Logger::Logger() = default;

Logger::~Logger() {
  std::lock_guard<std::mutex> guard(lock_);
  destroySinkLocked();
}

void Logger::setEnabled(bool on) {
  enabled_ = on;
  webrtc::LogMessage::SetLogToStderr(on);
}

webrtc::LoggingSeverity Logger::severity() {
  std::lock_guard<std::mutex> guard(lock_);
  return severity_;
}

void Logger::setSeverity(webrtc::LoggingSeverity severity) {
  std::lock_guard<std::mutex> guard(lock_);
  severity_ = severity;
  severityExplicit_ = true;
  if (sink_) registerSinkLocked(severity);
  webrtc::LogMessage::LogToDebug(std::max(severity, webrtc::LS_ERROR));
}

bool Logger::initFileLogging(const std::string& requestedDir, size_t maxSizeMB) {
  // The exit-time stop, which stops file logging, must exist before a file is opened.
  internal::SdkRuntime::instance();

  std::lock_guard<std::mutex> guard(lock_);
  std::string dir = requestedDir;
  if (dir.empty()) {
    dir = internal::InternalConfig::moduleDir();
    if (dir.empty()) return false;
    RTC_LOG(LS_WARNING) << "StreamingManager: empty log dir → using SDK module dir " << dir;
  }

  std::unique_ptr<FileLogSinkImpl> fresh;
  if (!sink_ || sink_->logFolder() != dir) {
    fresh = std::make_unique<FileLogSinkImpl>(dir, MegabytesToBytes(maxSizeMB));
    if (!fresh->fileOpened()) {
      if (sink_) {
        RTC_LOG(LS_ERROR) << "StreamingManager: cannot open log file in " << dir
                          << ", keeping current log " << sink_->currentPath();
      } else {
        RTC_LOG(LS_ERROR) << "StreamingManager: cannot open log file in " << dir;
      }
      return false;
    }
  }

  std::string label;
  if (severityExplicit_) {
    label = kExplicitSeverityLabel;
  } else {
    label = internal::InternalConfig::instance().getString("log", "level").value_or(
        kDefaultFileLogLevel);
    severity_ = ParseSeverity(label, webrtc::LS_WARNING);
  }

  if (fresh) {
    destroySinkLocked();
    sink_ = std::move(fresh);
  }
  registerSinkLocked(severity_);
  RTC_LOG(LS_WARNING) << "StreamingManager: file log level = " << label;
  return true;
}

bool Logger::initFileLoggingIfEnabled(const std::string& dir, size_t maxSizeMB) {
  const std::optional<bool> configSwitch = internal::InternalConfig::instance().logPersist();
  {
    std::lock_guard<std::mutex> guard(lock_);
    fileLoggingRequested_ = true;
    logDirectory_ = dir;
    maxFileSizeMB_ = maxSizeMB;
    if (configSwitch && !appDecided_) {
      configDecided_ = true;
      localLogEnabled_ = *configSwitch;
      // A sink started earlier by the remote switch must not outlive "off".
      if (!localLogEnabled_) destroySinkLocked();
      RTC_LOG(LS_WARNING) << "Logger: local file logging "
                          << (*configSwitch ? "ENABLED" : "disabled")
                          << " by orvan_sdk_internal.json [log]";
    }
    if (!localLogEnabled_) {
      RTC_LOG(LS_WARNING) << "Logger: file logging skipped (local log off)";
      return true;
    }
  }
  return initFileLogging(dir, maxSizeMB);
}

void Logger::stopFileLogging() {
  std::lock_guard<std::mutex> guard(lock_);
  destroySinkLocked();
}

void Logger::flushFileLogging(int32_t timeoutMs) {
  std::lock_guard<std::mutex> guard(lock_);
  if (sink_) sink_->flushNow(std::max<int32_t>(timeoutMs, 0));
}

bool Logger::isLocalLogEnabled() {
  std::lock_guard<std::mutex> guard(lock_);
  return localLogEnabled_;
}

void Logger::setLocalLogEnabled(bool on) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    appDecided_ = true;
  }
  applyLocalLogEnabled(on);
}

void Logger::setLocalLogEnabledByRemote(bool on, const std::string& level) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (appDecided_ || configDecided_) return;
    if (on && !level.empty()) {
      const webrtc::LoggingSeverity parsed = ParseSeverity(level, webrtc::LS_INFO);
      if (parsed != severity_) {
        severity_ = parsed;
        severityExplicit_ = true;
        if (sink_) registerSinkLocked(parsed);
        webrtc::LogMessage::LogToDebug(webrtc::LS_ERROR);
      }
    }
  }
  applyLocalLogEnabled(on);
}

void Logger::applyLocalLogEnabled(bool on) {
  std::string dir;
  size_t maxSizeMB = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (on == localLogEnabled_) return;
    localLogEnabled_ = on;
    if (!on) {
      destroySinkLocked();
      RTC_LOG(LS_WARNING) << "Logger: local file logging DISABLED";
      return;
    }
    // Without a recorded request the sink starts at the next initFileLoggingIfEnabled.
    if (!fileLoggingRequested_ || sink_ || logDirectory_.empty()) return;
    dir = logDirectory_;
    maxSizeMB = maxFileSizeMB_;
  }
  initFileLogging(dir, maxSizeMB);
  RTC_LOG(LS_WARNING) << "Logger: local file logging ENABLED";
}

int Logger::localLogState() {
  std::lock_guard<std::mutex> guard(lock_);
  if (localLogEnabled_) return 1;
  return (appDecided_ || configDecided_) ? 2 : 0;
}

std::string Logger::logDirectory() {
  std::lock_guard<std::mutex> guard(lock_);
  return logDirectory_;
}

std::string Logger::getCurrentLogFilePath() {
  std::lock_guard<std::mutex> guard(lock_);
  return sink_ ? sink_->currentPath() : std::string();
}

void Logger::registerSinkLocked(webrtc::LoggingSeverity severity) {
  webrtc::LogMessage::RemoveLogToStream(sink_.get());
  // While any sink is registered libwebrtc builds every line, of any
  // severity, and only then lets each sink drop what it does not take; a
  // sink that takes nothing stays out.
  if (severity >= webrtc::LS_NONE) return;
  webrtc::LogMessage::AddLogToStream(sink_.get(), severity);
}

void Logger::destroySinkLocked() {
  if (!sink_) return;
  webrtc::LogMessage::RemoveLogToStream(sink_.get());
  sink_.reset();
}

}  // namespace orvan
