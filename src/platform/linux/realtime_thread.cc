#include "platform/realtime_thread.h"

#include <pthread.h>
#include <sched.h>

#include "rtc_base/logging.h"

namespace orvan::internal {

bool RequestRealTimeScheduling(const char* tag) {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc == 0) {
    RTC_LOG(LS_INFO) << tag << ": real-time (SCHED_FIFO) scheduling on";
    return true;
  }
  RTC_LOG(LS_INFO) << tag << ": pthread_setschedparam(SCHED_FIFO) failed: " << rc;
  return false;
}

}  // namespace orvan::internal
