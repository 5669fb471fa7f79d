#include "rollout_bucket.h"

#include <cstdint>

namespace kestov {
namespace {

constexpr uint32_t kFnvOffsetBasis = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;
constexpr uint32_t kBuckets = 100;

}  // namespace

int RolloutBucket(std::string_view deviceId) {
  uint32_t hash = kFnvOffsetBasis;
  for (const char c : deviceId) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kFnvPrime;
  }
  return static_cast<int>(hash % kBuckets);
}

}  // namespace kestov
