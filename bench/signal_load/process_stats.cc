#include "process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orvan::bench {
namespace {

std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      size_t begin = line.find_first_not_of(" \t", name.size() + 1);
      return begin == std::string::npos ? "" : line.substr(begin);
    }
  }
  return "";
}

}  // namespace

long long ResidentKiB(pid_t pid) {
  std::string value = StatusField(pid, "VmRSS");
  return value.empty() ? -1 : std::atoll(value.c_str());
}

std::string AllowedCpuList(pid_t pid) { return StatusField(pid, "Cpus_allowed_list"); }

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t afterName = text.rfind(')');
  if (afterName == std::string::npos || afterName + 2 > text.size()) return 0;
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  long long ticks = 0;
  // Fields 14 and 15 (utime, stime), counted from the pid as field 1.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atoll(field.c_str());
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessRunQueueWaitSeconds(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return 0;
  long long waitNs = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    long long runNs = 0;
    long long queuedNs = 0;
    if (schedstat >> runNs >> queuedNs) waitNs += queuedNs;
  }
  closedir(dir);
  return static_cast<double>(waitNs) / 1e9;
}

bool RaiseDescriptorLimit(long long needed, std::string* error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *error = "cannot read the descriptor limit";
    return false;
  }
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(needed)) {
    rlimit raised = limit;
    raised.rlim_max = static_cast<rlim_t>(needed);
    raised.rlim_cur = raised.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;  // needs privilege; else the hard limit stands
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(needed)) {
    *error = "the descriptor limit is " + std::to_string(limit.rlim_cur) + ", below the " +
             std::to_string(needed) + " this run needs (raise it with ulimit -n)";
    return false;
  }
  return true;
}

}  // namespace orvan::bench
