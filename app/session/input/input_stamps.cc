#include "session/input/input_stamps.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

namespace kestov {
namespace {

constexpr char kStampsEnv[] = "KESTOVVEXI_INPUT_STAMPS";
constexpr char kMainThreadEnv[] = "KESTOVVEXI_INPUT_ON_MAIN_THREAD";

bool EnvIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

bool InputStampsOn() {
  static const bool on = EnvIsOne(kStampsEnv);
  return on;
}

bool InputOnMainThreadForComparison() {
  static const bool on = EnvIsOne(kMainThreadEnv);
  return on;
}

int64_t MonotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace kestov
