// What the sanitizer builds of the tests cannot check.
#pragma once

#include <gtest/gtest.h>

// libwebrtc (libtg_owt.a) is not built with ThreadSanitizer: inside a real
// call its threads hand media over through atomics and reference counts that
// ThreadSanitizer cannot see, so it reports races that are not there. Tests
// whose subject is such a call are left to the other builds.
#if defined(__SANITIZE_THREAD__)
#define ORVAN_SKIP_REAL_CALL_UNDER_TSAN() \
  GTEST_SKIP() << "real libwebrtc call: not instrumented for ThreadSanitizer"
#else
#define ORVAN_SKIP_REAL_CALL_UNDER_TSAN() static_cast<void>(0)
#endif

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default) and
// pads every block, and ThreadSanitizer's shadow of every page the process
// touches counts in its resident size too, so a process's resident size says
// little about what it holds: memory bounds measured from /proc are checked by
// the other builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsMeaningful = false;
#else
inline constexpr bool kResidentSizeIsMeaningful = true;
#endif

// Both sanitizers bring allocators of their own: glibc's mapping and trim
// thresholds, which the engine tunes, do not apply there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kGlibcAllocator = false;
#else
inline constexpr bool kGlibcAllocator = true;
#endif

// ThreadSanitizer runs the code several times slower, so what is judged
// against real time (frame rates, sound and picture in sync) is left to the
// other builds; what plays and what arrives is still checked.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kKeepsRealTime = false;
#else
inline constexpr bool kKeepsRealTime = true;
#endif
