#include "orvan/orvan_log.h"

#include "internal/logger.h"

extern "C" void orvan_set_local_log_enabled(int enabled) {
  try {
    orvan::Logger::getInstance().setLocalLogEnabled(enabled != 0);
  } catch (...) {
    // Nothing crosses the C boundary.
  }
}
