// Push-to-play latency from pictures with the wall-clock time painted into
// them: a window of "arrival minus painted time" per frame, and ffmpeg as the
// reference player feeding one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvan::bench {

// A shell command run as a child with a pipe to its stdin or from its stdout;
// its stderr goes to /dev/null.
struct ShellChild {
  pid_t pid = -1;
  int fd = -1;
};
ShellChild SpawnShell(const std::string& command, bool writeToIt);
// Closes the pipe, then SIGTERM and reaps.
void StopShell(ShellChild& child);

// Each frame's latency over the `windowSeconds` that follow a warm-up of
// `warmupSeconds` after the first frame. add() may run on any thread.
class TimeCodeLatencyWindow {
 public:
  using Clock = std::chrono::steady_clock;
  TimeCodeLatencyWindow(double warmupSeconds, double windowSeconds)
      : warmupSeconds_(warmupSeconds), windowSeconds_(windowSeconds) {}

  void add(const uint8_t* gray, int width, int height, int stride);
  bool done() const;
  std::optional<Clock::time_point> firstFrameAt() const;
  // Median latency in ms, or -1 with fewer than 10 time codes read.
  double medianMs() const;
  int frames() const;
  size_t codes() const;

 private:
  const double warmupSeconds_, windowSeconds_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> first_;
  int frames_ = 0;
  std::vector<double> latencies_;
};

// ffmpeg (-fflags nobuffer -flags low_delay, video only, every frame handed
// out as decoded) pulls `url` as small gray pictures into `window` until the
// window is done, the stream ends, or no frame came within `firstFrameLimit`.
void FfmpegPullInto(const std::string& url, TimeCodeLatencyWindow& window, std::chrono::seconds firstFrameLimit);

}  // namespace orvan::bench
