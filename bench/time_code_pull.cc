#include "time_code_pull.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/av_pattern.h"
#include "support/run_command.h"

namespace orvan::bench {

ShellChild SpawnShell(const std::string& command, bool writeToIt) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(writeToIt ? fds[0] : fds[1], writeToIt ? 0 : 1);
    close(fds[0]);
    close(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(writeToIt ? fds[0] : fds[1]);
  if (pid < 0) {
    close(writeToIt ? fds[1] : fds[0]);
    return {};
  }
  return {pid, writeToIt ? fds[1] : fds[0]};
}

void StopShell(ShellChild& child) {
  if (child.fd >= 0) close(child.fd);
  if (child.pid > 0) {
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
  }
  child = {};
}

namespace {
double SecondsBetween(TimeCodeLatencyWindow::Clock::time_point a, TimeCodeLatencyWindow::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}
}  // namespace

void TimeCodeLatencyWindow::add(const uint8_t* gray, int width, int height, int stride) {
  const auto at = Clock::now();
  const int64_t code = test::ReadTimeCode(gray, width, height, stride);
  std::lock_guard<std::mutex> lock(mutex_);
  ++frames_;
  if (!first_) first_ = at;
  if (code >= 0 && SecondsBetween(*first_, at) >= warmupSeconds_) {
    latencies_.push_back(test::TimeCodeDiffMs(test::TimeCodeNowMs(), static_cast<uint32_t>(code)));
  }
}

bool TimeCodeLatencyWindow::done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_ && SecondsBetween(*first_, Clock::now()) >= warmupSeconds_ + windowSeconds_;
}

std::optional<TimeCodeLatencyWindow::Clock::time_point> TimeCodeLatencyWindow::firstFrameAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_;
}

double TimeCodeLatencyWindow::medianMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (latencies_.size() < 10) return -1;
  std::vector<double> sorted = latencies_;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  return *middle;
}

int TimeCodeLatencyWindow::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

size_t TimeCodeLatencyWindow::codes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latencies_.size();
}

void FfmpegPullInto(const std::string& url, TimeCodeLatencyWindow& window, std::chrono::seconds firstFrameLimit) {
  constexpr int kWidth = 320, kHeight = 180;
  ShellChild puller = SpawnShell("exec ffmpeg -hide_banner -loglevel error -nostdin -fflags nobuffer -flags low_delay -i " +
                                     test::ShellQuote(url) + " -an -vf scale=" + std::to_string(kWidth) + ":" +
                                     std::to_string(kHeight) + ",format=gray -vsync passthrough -f rawvideo -",
                                 false);
  if (puller.pid <= 0) return;
  const auto giveUp = TimeCodeLatencyWindow::Clock::now() + firstFrameLimit;
  std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight);
  size_t got = 0;
  // Polled: a stream that stalls must not hold the reader past the window.
  while (!window.done()) {
    if (!window.firstFrameAt() && TimeCodeLatencyWindow::Clock::now() > giveUp) break;
    pollfd readable{puller.fd, POLLIN, 0};
    const int ready = poll(&readable, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = read(puller.fd, frame.data() + got, frame.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got < frame.size()) continue;
    got = 0;
    window.add(frame.data(), kWidth, kHeight, kWidth);
  }
  StopShell(puller);
}

}  // namespace orvan::bench
