/* A sleep of `ms` milliseconds for the C99 test programs (they define
 * _POSIX_C_SOURCE before any include). */
#ifndef ORVAN_TESTS_SUPPORT_SLEEP_MS_H
#define ORVAN_TESTS_SUPPORT_SLEEP_MS_H

#include <time.h>

static void SleepMs(int ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

#endif
