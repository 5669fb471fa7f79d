// Whether a running process is its own: a genuine system program is not a
// trusted process when another program of the same user steers it. The
// system's own i3lock started with LD_PRELOAD of a key logger, or run under
// a tracer, hands every typed key to whoever started it. So before a secret
// is typed or filled into a process, the process itself is checked:
//   - it runs as `user` (real, effective, saved and file-system uid);
//   - no thread of it is traced (TracerPid 0 in every task's status);
//   - its environment names no loader variable (IsLoaderVariable);
//   - it has no executable mapping of anonymous memory (code written at
//     run time, or injected);
//   - every file it maps is a system file: a regular file owned by root,
//     writable by neither group nor others, whose folders up to "/" are the
//     same (links in the chain are not followed), and which is still the
//     file that was mapped (device and inode as /proc/<pid>/maps names them).
//     Shared memory that is no file in the file system (SysV segments,
//     memfd, shared anonymous memory) may be mapped, never executable.
// "Owned by root and closed to group and others" is what a non-root user
// cannot write, nor replace. When the host runs as root nothing on the
// machine is out of its reach; the rule still refuses what any program may
// have placed (a file under /tmp, whose folder anyone may write, or a file of
// another user).
// The environment is read from the process's memory: a preloaded library may
// erase its own name there, and is then caught by the mapping check unless it
// is a system file. What no check can see: a process of the same user (its
// parent) writing the process's memory through /proc/<pid>/mem or
// process_vm_writev, which leaves no tracer behind.
// Threads: any (reads /proc and the file system only).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestov {

struct ProcessIntegrity {
  bool intact = false;
  // Why not, for the log (names no secret).
  std::string doubt;
};

struct ProcessIntegrityOptions {
  // Files accepted as if they were the system's (tests: a program of the
  // build folder standing in for a system agent).
  std::vector<std::string> alsoTrustedFiles;
};

// The checks above on process `pid` for the host's user `user`.
ProcessIntegrity CheckProcessIntegrity(pid_t pid, uid_t user, const ProcessIntegrityOptions& options = {});

// Whether an environment entry ("NAME=value") steers the dynamic loader or
// glibc: every LD_ variable, GCONV_PATH and GLIBC_TUNABLES.
bool IsLoaderVariable(std::string_view entry);

// `environment` without its loader variables: what the host starts a program
// that will receive a secret with.
std::vector<std::string> WithoutLoaderVariables(std::vector<std::string> environment);

}  // namespace kestov
