// What a running process costs over a stretch of time: its share of a core
// and its resident memory at the end, read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <thread>

#include "support/process_stats.h"

namespace orvan::bench {

struct ProcessLoad {
  double cpuShare = 0;  // of one core: 1 is a whole core
  double rssMiB = 0;
};

// Sleeps `seconds` and measures `pid` over them (wall time, not the sleep
// asked for, so that a late wake-up does not inflate the share).
inline ProcessLoad MeasureProcessLoad(pid_t pid, double seconds) {
  const double cpu0 = orvan::test::CpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu1 = orvan::test::CpuSeconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {(cpu1 - cpu0) / wall, static_cast<double>(orvan::test::ResidentKiB(pid)) / 1024.0};
}

}  // namespace orvan::bench
