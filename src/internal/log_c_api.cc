#include "orvan/orvan_log.h"

#include "internal/logger.h"

namespace {

constexpr int kCaughtException = 900;

}  // namespace

extern "C" int orvan_set_local_log_enabled(bool enabled) {
  try {
    orvan::Logger::getInstance().setLocalLogEnabled(enabled);
    return 0;
  } catch (...) {
    // Nothing crosses the C boundary.
    return kCaughtException;
  }
}
