// The application's log files: one folder, files named "<prefix><local
// time>[_N].log", a new file after 32 MiB, the newest 5 per prefix kept.
// Not thread-safe: the log reader owns it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestov {

inline constexpr uint64_t kLogFileLimitBytes = 33554432;  // 32 MiB
inline constexpr size_t kLogFilesKept = 5;

// The log folder, created (0700) on every call: "logs" beside the executable,
// unless the executable is installed (under /usr, /opt or ~/.local), then
// AppStateDir()/logs. An absolute path in $KESTOVVEXI_LOG_DIR is used instead
// of either (tests keep their logs in their own folders).
std::string VexiLogDirectory();

// A new file "<prefix><%Y%m%d_%H%M%S>.log" (else "_1" .. "_99" before ".log"),
// created exclusively with mode 0644. -1 when none could be created.
int OpenLogFile(const std::string& folder, const std::string& prefix, std::string* path);
// Deletes the oldest "<prefix>*.log" files until 5 remain.
void PruneLogs(const std::string& folder, const std::string& prefix);

class LogFileSet {
 public:
  LogFileSet(std::string folder, std::string prefix, uint64_t limitBytes = kLogFileLimitBytes);
  ~LogFileSet();
  LogFileSet(const LogFileSet&) = delete;
  LogFileSet& operator=(const LogFileSet&) = delete;

  // Opens the first file and prunes. False when no file could be created.
  bool open();
  const std::string& currentPath() const { return path_; }
  // Writes to the current file (errors ignored) and moves to a new file once
  // the limit is reached; when that fails the old file goes on and the move
  // is tried after the next write.
  void write(std::string_view bytes);

 private:
  const std::string folder_;
  const std::string prefix_;
  const uint64_t limit_;
  int fd_ = -1;
  std::string path_;
  uint64_t written_ = 0;
};

}  // namespace kestov
