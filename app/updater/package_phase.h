// The second half of an update check: the package named by an accepted
// manifest is downloaded (resuming an interrupted download from the same URL),
// checked for size and SHA-256, moved into a folder named after its version and
// recorded as the ready update.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check_result.h"
#include "update_config.h"

namespace kestov {

// What the manifest offers this installation.
struct PackageOffer {
  std::string version;
  std::string notes;
  bool forced = false;
  // Tried in order; entries that are not http(s) URLs are skipped.
  std::vector<std::string> urls;
  int64_t size = 0;
  // 64 lower-case hex digits.
  std::string sha256;
  int bucket = 0;
  int64_t rollout = 0;
};

// Runs with the check's lock held. Never throws.
CheckResult RunPackagePhase(const VexiUpdateConfig& config, const PackageOffer& offer, const std::string& userAgent);

// The package's file name: the first URL's last path component, or
// "KestovVexi-VERSION.tar.gz" when that is empty, hidden or unsafe.
std::string PackageFileName(const PackageOffer& offer);

}  // namespace kestov
