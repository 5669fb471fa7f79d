// The lowest layer of crash capture: handlers for the fatal signals that
// write a plain-text report to a path fixed in advance. Everything between
// the signal and the report file is async-signal-safe (static buffers, plain
// system calls only). Exported with C linkage.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// First call only: remembers the report path (written first as path + ".tmp",
// renamed when complete) and the header text, records the loaded modules and
// hooks SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS and SIGTRAP, keeping
// the previous handlers, which run after the report. True when at least one
// signal was hooked; later calls return true and change nothing.
bool OrvanCrashHandlerInstall(const char* reportPath, const char* header);
// Gives the calling thread the one static 64 KiB alternate signal stack,
// unless it has one already (0) or the stack went to another thread (the
// query's result). 0 on success, -1 on failure.
int OrvanCrashHandlerInstallAltStackOnCurrentThread(void);
void OrvanCrashHandlerSetEnabled(bool enabled);
bool OrvanCrashHandlerIsEnabled(void);
// The text (and up to 128 frames) of an exception, printed by a later crash.
void OrvanCrashHandlerRecordException(const char* text, const uint64_t* frames, size_t count);
// Re-reads the module list when modules were loaded or unloaded since the
// last reading. The list cannot be read inside the signal handler, so the
// SDK calls this after it loads libraries; install reads it once.
void OrvanCrashHandlerRefreshModules(void);

#ifdef __cplusplus
}
#endif
