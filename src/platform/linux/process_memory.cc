#include "platform/process_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

bool EnvironmentSetsTheBound() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr;
}

}  // namespace

bool MapLargeBlocksOnTheirOwn() {
  static const bool applied = [] {
    if (EnvironmentSetsTheBound()) {
      RTC_LOG(LS_INFO) << "Allocator: the environment sets the mapping bound; left as it is";
      return false;
    }
    // Setting the bound also stops the library from moving it (and the trim
    // bound with it) after each large free.
    if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)) != 1) {
      RTC_LOG(LS_WARNING) << "Allocator: mallopt(M_MMAP_THRESHOLD) refused";
      return false;
    }
    return true;
  }();
  return applied;
}

void ReturnFreeHeapToSystem() { malloc_trim(0); }

}  // namespace orvan::internal
