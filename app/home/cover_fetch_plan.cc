#include "home/cover_fetch_plan.h"

#include <sys/stat.h>

namespace kestov {

std::vector<VexiAccountDevice> CoverFetchPlan::due(const std::vector<VexiAccountDevice>& devices,
                                                   const CoverCache& covers, Clock::time_point now) {
  for (auto it = tried_.begin(); it != tried_.end();) {
    it = now - it->second >= kCoverRetryAfter ? tried_.erase(it) : std::next(it);
  }
  std::vector<VexiAccountDevice> out;
  for (const VexiAccountDevice& device : devices) {
    if (!device.mine || device.previewAt <= 0) continue;
    const auto path = covers.pathForDevice(device.deviceId, device.previewAt);
    struct stat info {};
    if (!path || ::stat(path->c_str(), &info) == 0) continue;
    const std::string key = device.deviceId + "@" + std::to_string(device.previewAt);
    if (tried_.count(key)) continue;
    tried_[key] = now;
    out.push_back(device);
  }
  return out;
}

}  // namespace kestov
