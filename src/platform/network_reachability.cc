#include "platform/network_reachability.h"

#include "internal/webrtc_compat.h"

namespace orvan::internal {

bool IsReachabilityAvailable(const ReachabilityFlags& flags) {
  if (!flags.reachable) return false;
  if (!flags.connectionRequired) return true;
  const bool automatic = flags.connectionOnTraffic || flags.connectionOnDemand;
  return automatic && !flags.interventionRequired;
}

bool ReachabilityTracker::update(bool available) {
  if (available_.exchange(available) == available) return false;
  changeCount_.fetch_add(1);
  RTC_LOG(LS_WARNING) << "NetworkReachability: network "
                      << (available ? "available" : "UNAVAILABLE");
  return true;
}

INetworkReachability& NetworkReachability() {
  static const std::unique_ptr<INetworkReachability> instance =
      CreatePlatformNetworkReachability();
  return *instance;
}

}  // namespace orvan::internal
