// The staged-rollout bucket of an installation: 32-bit FNV-1a of its device
// id's UTF-8 bytes, modulo 100. An update with rollout R reaches buckets below R.
#pragma once

#include <string_view>

namespace kestov {

int RolloutBucket(std::string_view deviceId);

}  // namespace kestov
