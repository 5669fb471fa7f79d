// What /proc says about a process: resident memory, CPU time, CPU affinity;
// and the descriptor limit of this one.
#pragma once

#include <sys/types.h>

#include <string>

namespace orvan::bench {

// VmRSS in KiB; -1 when unreadable.
long long ResidentKiB(pid_t pid);
// User + system time of every thread of the process, in seconds.
double ProcessCpuSeconds(pid_t pid);
// Time the threads of the process were runnable but waiting for a CPU, in
// seconds (schedstat): high when something else holds the CPUs.
double ProcessRunQueueWaitSeconds(pid_t pid);
// Cpus_allowed_list of the process ("0-1"); empty when unreadable.
std::string AllowedCpuList(pid_t pid);
// Raises this process's descriptor limit (soft, and hard when allowed) to
// `needed`; false with `error` naming both numbers when it stays below.
bool RaiseDescriptorLimit(long long needed, std::string* error);

}  // namespace orvan::bench
