#include "support/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace orvan::test {
namespace {

// The fields of /proc/PID/stat after the command name: state is the first.
bool StatFields(pid_t pid, std::string* rest) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return false;
  *rest = line.substr(close + 2);
  return true;
}

}  // namespace

size_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

double CpuSeconds(pid_t pid) {
  std::string rest;
  if (!StatFields(pid, &rest)) return -1;
  std::istringstream fields(rest);
  std::string skip;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt, then utime stime.
  for (int i = 0; i < 11; ++i) fields >> skip;
  unsigned long long user = 0;
  unsigned long long system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool ProcessAlive(pid_t pid) {
  std::string rest;
  return StatFields(pid, &rest) && !rest.empty() && rest[0] != 'Z' && rest[0] != 'X';
}

bool LimitOpenFiles(pid_t pid, size_t limit) {
  const rlimit value{limit, limit};
  return ::prlimit(pid, RLIMIT_NOFILE, &value, nullptr) == 0;
}

}  // namespace orvan::test
