// Log sink that writes the SDK's lines into rotating, optionally encrypted
// files in one folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/log_stream_cipher.h"
#include "internal/webrtc_compat.h"

namespace orvan {

inline constexpr size_t kLogQueueCapacity = 16384;
inline constexpr int kLogFilesKept = 5;

// Advisory exclusive lock (flock) on one file; -1 when none.
class LogFileLock {
 public:
  LogFileLock() = default;
  ~LogFileLock() { release(); }
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;
  // Opens the path read-only and tries a non-blocking exclusive lock.
  bool acquire(const std::string& path);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Callers of the log statements only filter, format and queue; one writer
// thread per sink does all file work. Several processes may share a folder:
// a file is reused or removed only when its lock can be taken.
class FileLogSinkImpl : public webrtc::LogSink {
 public:
  struct Entry {
    std::string line;
    bool isUrgent;
  };
  // Steady clock in milliseconds; replaceable for tests.
  using Clock = std::function<int64_t()>;

  FileLogSinkImpl(const std::string& folder, size_t maxBytes);
  // For tests: a key other than the configured one, and a clock for the throttle.
  FileLogSinkImpl(const std::string& folder, size_t maxBytes, const std::string& publicKeyPem,
                  Clock clock);
  ~FileLogSinkImpl() override;

  // Called on any logging thread (libwebrtc calls sinks one at a time).
  void OnLogMessage(const std::string& message, webrtc::LoggingSeverity severity) override;
  void OnLogMessage(const std::string& message) override;

  // Waits until lines queued so far are on disk, the sink stops, or the limit
  // passes. Free-threaded.
  void flushNow(int32_t timeoutMs);

  const std::string& logFolder() const { return logFolder_; }
  bool fileOpened() const { return fileOpened_; }
  std::string currentPath() const;

  // For tests: while held, the writer takes nothing from the queue (stopping
  // still drains it), so a test can fill the queue deterministically.
  void holdWriterForTesting(bool hold);

 private:
  void start();
  void writerLoop();
  void writeOne(const std::string& line);
  bool tryReuseExistingLogFile();
  void openNewLogFile();
  void cleanupOldLogFiles(int keep);
  void closeCurrentFile();
  // Buffered output to the current file; writer thread (or ctor/dtor) only.
  void writeOut(const std::string& bytes);
  void flushOut();

  const std::string logFolder_;
  const size_t maxBytes_;
  Clock clock_;
  size_t currentSize_ = 0;
  int fd_ = -1;
  std::string outBuffer_;
  // False while the current file holds only its head: such a file takes the
  // next line whatever its size, so a tiny limit cannot rotate on every line.
  bool fileHasLines_ = false;
  LogFileLock lock_;
  bool fileOpened_ = false;
  std::string currentPath_;
  mutable std::mutex pathLock_;

  std::deque<Entry> queue_;
  std::mutex queueLock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool writerHeld_ = false;
  size_t droppedCount_ = 0;
  std::thread writer_;
  std::condition_variable flushDone_;
  uint64_t flushRequested_ = 0;
  uint64_t flushCompleted_ = 0;

  std::unique_ptr<LogStreamCipher> cipher_;
  bool encryptedStream_ = false;
  // Steady ms of the last throttled line kept; unset until the first one.
  int64_t lastThrottledEmitMs_ = INT64_MIN;
};

// Local time stamps and names of the log file format.
std::string LogFileName(int64_t unixMs, int pid);
std::string LogLineTimestamp(int64_t unixMs);
std::string FormatLogLine(int64_t unixMs, webrtc::LoggingSeverity severity,
                          const std::string& message);
// True when the noise filter keeps the line out of the file (the throttle is
// stateful and lives in the sink).
bool IsNoisyLogLine(const std::string& message, webrtc::LoggingSeverity severity);

}  // namespace orvan
