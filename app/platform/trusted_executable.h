// Knowing a process by what it runs rather than by the name it gives itself:
// a program installed by the system (a regular file owned by root that no one
// else may change, in folders of the same kind, under the system's program
// folders) is something another program of this user cannot pretend to be.
// The name a process shows (/proc/<pid>/comm, argv[0]) is its own choice.
// Threads: any (reads /proc and the file system only).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kestov {

// The executable `pid` runs, when it is a system program: a regular file
// owned by root, not writable by group or others, whose folders up to "/" are
// the same, under /usr/bin, /usr/sbin, /bin, /sbin, /lib, /usr/libexec,
// /usr/lib, /usr/lib32, /usr/lib64, /usr/games or
// /usr/local/{bin,sbin,libexec,lib}. Nothing for
// any other process, one that is gone, or one whose executable was replaced
// or removed since it started.
std::optional<std::string> SystemProgramOf(pid_t pid);

// Whether `path` names a file that SystemProgramOf accepts (the same rules,
// for a program not started yet).
bool IsSystemProgramFile(const std::string& path);

// Whether `path` is a regular file owned by root, writable by neither group
// nor others, in folders of the same kind up to "/" (links in the path are
// refused, not followed), wherever it lies; `file` gets its status.
bool IsClosedRootFile(const std::string& path, struct stat* file);

// The start time of `pid` (clock ticks after boot, /proc/<pid>/stat field
// 22): with the pid, names one process even after the pid is reused.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

// The parent of `pid` (/proc/<pid>/stat field 4); nothing when unknown.
std::optional<pid_t> ParentProcessOf(pid_t pid);

}  // namespace kestov
