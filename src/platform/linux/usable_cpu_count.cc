// UsableCpuCount on Linux: the affinity mask (taskset, container cpusets) and
// the cgroup v2 CPU quota (container CPU limits), whichever is smaller.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include "platform/codec_threads.h"

namespace orvan::internal {
namespace {

constexpr char kCgroupCpuMax[] = "/sys/fs/cgroup/cpu.max";

int AffinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// "max 100000" means no quota: 0 then.
int CgroupQuotaCpus() {
  std::ifstream file(kCgroupCpuMax);
  std::string quota;
  long long period = 0;
  if (!(file >> quota >> period) || quota == "max" || period <= 0) return 0;
  try {
    const long long microseconds = std::stoll(quota);
    if (microseconds <= 0) return 0;
    return static_cast<int>(std::ceil(static_cast<double>(microseconds) / static_cast<double>(period)));
  } catch (...) {
    return 0;
  }
}

}  // namespace

int UsableCpuCount() {
  int cores = AffinityCpuCount();
  const int quota = CgroupQuotaCpus();
  if (quota > 0) cores = std::min(cores, quota);
  return std::max(cores, 1);
}

}  // namespace orvan::internal
