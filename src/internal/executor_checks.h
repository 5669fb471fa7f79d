// Thread-contract assertions: ORVAN_DCHECK_RUN_ON(x) at the top of a method
// bound to an executor stops the process when the method runs elsewhere.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/executor.h"

// On unless NDEBUG; a build may force either way with -DORVAN_DCHECKS=0/1.
#ifndef ORVAN_DCHECKS
#ifdef NDEBUG
#define ORVAN_DCHECKS 0
#else
#define ORVAN_DCHECKS 1
#endif
#endif

namespace orvan::internal {

// Logs like ExecutorAssertFailed, says it once more on stderr (the log may be
// a file nobody reads before the abort) and aborts.
[[noreturn]] inline void ExecutorCheckFailed(const char* executorName, const char* file,
                                             int line) {
  ExecutorAssertFailed(executorName, file, line);
  std::fprintf(stderr, "ORVAN_DCHECK_RUN_ON failed: must run on executor '%s' (%s:%d)\n",
               executorName != nullptr ? executorName : "?", file != nullptr ? file : "?",
               line);
  std::fflush(stderr);
  std::abort();
}

// Anything with isCurrent() and name() can be checked: an Executor, or a
// rule of one's own such as "engine_ctrl or the releasing thread". A null
// pointer is never current.
template <typename T>
bool DcheckIsCurrent(const T& target) {
  return target.isCurrent();
}
template <typename T>
bool DcheckIsCurrent(T* target) {
  return target != nullptr && target->isCurrent();
}
template <typename T>
bool DcheckIsCurrent(const std::shared_ptr<T>& target) {
  return target != nullptr && target->isCurrent();
}
template <typename T>
const char* DcheckName(const T& target) {
  return target.name();
}
template <typename T>
const char* DcheckName(T* target) {
  return target != nullptr ? target->name() : "(no executor)";
}
template <typename T>
const char* DcheckName(const std::shared_ptr<T>& target) {
  return target != nullptr ? target->name() : "(no executor)";
}

}  // namespace orvan::internal

#if ORVAN_DCHECKS
#define ORVAN_DCHECK_RUN_ON(x)                                                          \
  do {                                                                                  \
    const auto& orvan_dcheck_target = (x);                                              \
    if (!::orvan::internal::DcheckIsCurrent(orvan_dcheck_target)) {                     \
      ::orvan::internal::ExecutorCheckFailed(::orvan::internal::DcheckName(orvan_dcheck_target), \
                                             __FILE__, __LINE__);                       \
    }                                                                                   \
  } while (0)
#else
#define ORVAN_DCHECK_RUN_ON(x) \
  do {                         \
    (void)sizeof(x);           \
  } while (0)
#endif
