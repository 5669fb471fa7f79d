// What a child process costs, read from /proc, and its descriptor limit.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace orvan::test {

// Resident memory (VmRSS) in KiB; 0 when the process is gone.
size_t ResidentKiB(pid_t pid);
// User plus system CPU time so far, in seconds; negative when the process is gone.
double CpuSeconds(pid_t pid);
// Whether the process exists and is not a zombie.
bool ProcessAlive(pid_t pid);
// Sets the soft and hard RLIMIT_NOFILE of a running process.
bool LimitOpenFiles(pid_t pid, size_t limit);

}  // namespace orvan::test
