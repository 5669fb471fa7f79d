#include "session/recovery/jittered_backoff.h"

#include <algorithm>
#include <cstdio>

#include "session/pairing/secure_random.h"

namespace kestov {

JitteredBackoff::JitteredBackoff(double capSeconds, Jitter jitter)
    : capSeconds_(capSeconds), jitter_(std::move(jitter)) {}

int JitteredBackoff::drawJitter() {
  int seconds = kMinJitterSeconds;
  if (jitter_) {
    seconds = jitter_();
  } else if (auto drawn = RandomBelow(kMaxJitterSeconds - kMinJitterSeconds + 1)) {
    seconds = kMinJitterSeconds + static_cast<int>(*drawn);
  }
  return std::clamp(seconds, kMinJitterSeconds, kMaxJitterSeconds);
}

double JitteredBackoff::next() {
  seconds_ = std::min(2 * seconds_ + drawJitter(), capSeconds_);
  return seconds_;
}

std::string WholeSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", seconds);
  return text;
}

}  // namespace kestov
