#include "shell/file_logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <future>
#include <thread>

#include "files/user_file.h"
#include "shell/app_log.h"
#include "shell/log_file_set.h"
#include "shell/log_flood_filter.h"

namespace kestov {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr size_t kLongestHeldLine = 65536;

std::thread* g_reader = nullptr;
int g_saved_stderr = -1;
std::future<void> g_reader_done;

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ReadLoop(int pipe_fd, int previous_stderr, std::unique_ptr<LogFileSet> files) {
  LogFloodFilter filter;
  std::string pending;
  char buffer[kReadChunk];
  for (;;) {
    ssize_t n = ::read(pipe_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    std::string out;
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      filter.filterLine(std::string_view(pending).substr(start, end + 1 - start), MonotonicMs(), &out);
    pending.erase(0, start);
    if (pending.size() > kLongestHeldLine) {
      out += pending;
      pending.clear();
    }
    if (out.empty()) continue;
    WriteAllToFd(previous_stderr, out);
    files->write(out);
  }
  // Every writer of the pipe is gone or reading failed: standard error goes
  // back to where it was, so that loggers never block on a pipe nobody reads.
  ::dup2(previous_stderr, STDERR_FILENO);
  ::close(previous_stderr);
  ::close(pipe_fd);
}

}  // namespace

std::string SetupFileLogging(const std::string& folder, const std::string& prefix) {
  auto files = std::make_unique<LogFileSet>(folder, prefix);
  if (!files->open()) return {};
  std::string path = files->currentPath();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  int previous = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (previous < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (previous >= 0) ::close(previous);
    return {};
  }
  ::close(fds[1]);
  g_saved_stderr = ::fcntl(previous, F_DUPFD_CLOEXEC, 3);
  auto done = std::make_shared<std::promise<void>>();
  g_reader_done = done->get_future();
  g_reader = new std::thread([=, files = std::move(files)]() mutable {
    ReadLoop(fds[0], previous, std::move(files));
    done->set_value();
  });
  AppLogf("[Log] 日志: %s (单个上限 %lldMB, 保留最新 %zu 个)", path.c_str(),
          static_cast<long long>(kLogFileLimitBytes / (1024 * 1024)), kLogFilesKept);
  return path;
}

void FinishFileLogging() {
  if (!g_reader || g_saved_stderr < 0) return;
  // Closing the pipe's only write end ends the reader after it drained it.
  ::dup2(g_saved_stderr, STDERR_FILENO);
  // A child process may still hold the write end: wait a second at most.
  if (g_reader_done.wait_for(std::chrono::seconds(1)) == std::future_status::ready)
    g_reader->join();
  else
    g_reader->detach();
  delete g_reader;
  g_reader = nullptr;
}

}  // namespace kestov
