// Which device covers to download: the account's devices whose current
// cover version is not on disk, each tried at most once a minute (a failed
// download is retried with a later device-list refresh, not in a loop).
//
// Threads: one thread at a time (the home window's main thread).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "account/account_records.h"
#include "home/cover_cache.h"

namespace kestov {

inline constexpr std::chrono::seconds kCoverRetryAfter{60};

class CoverFetchPlan {
 public:
  using Clock = std::chrono::steady_clock;

  // The devices to download now (of the account, version above 0, file not
  // cached, not tried within kCoverRetryAfter), each recorded as tried at
  // `now`.
  std::vector<VexiAccountDevice> due(const std::vector<VexiAccountDevice>& devices, const CoverCache& covers,
                                     Clock::time_point now);

 private:
  // "<id>@<version>" -> last attempt; entries older than the retry delay are
  // dropped, so the map stays as small as the device list.
  std::map<std::string, Clock::time_point> tried_;
};

}  // namespace kestov
