// The updater's configuration, built fresh for every use, and the tuning of
// its package downloads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kestov {

// The running application's version (set by the build).
const char* ApplicationVersion();

// Section of orvan_sdk_internal.json whose keys override the defaults below.
inline constexpr char kUpdateConfigSection[] = "update";

// How one package transfer gives up. The defaults are the product's; tests
// shrink the durations so that a stall trips within seconds.
struct DownloadTuning {
  // No byte for this long (before or during the body) fails the attempt.
  std::chrono::milliseconds requestTimeout{10000};
  std::chrono::milliseconds resourceTimeout{std::chrono::hours(24)};
  // The speed watchdog: samples this often, and cancels a transfer whose
  // average over the last `speedWindow` stays below `minBytesPerSecond`.
  std::chrono::milliseconds sampleEvery{1000};
  std::chrono::milliseconds speedWindow{30000};
  double minBytesPerSecond = 51200;
  // When set and true, a running transfer ends at once (the application is quitting).
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct VexiUpdateConfig {
  // "http://", "https://" or "file://" URL, or a plain file path.
  std::string manifest;
  std::string channel;
  std::string currentVersion;
  std::string platform;
  // The installation's id, input of the rollout bucket; empty when not set.
  std::string deviceId;
  std::string stateDir;
  // Replaces the "lastSeenReleasedAt" of the state file when set.
  std::optional<std::string> lastSeenOverride;
  bool noInstall = false;
  // The Ed25519 key manifests must be signed with, as 64 hex digits.
  std::string publicKeyHex;
  // PEM file of extra authorities for https; the system's store when empty.
  std::string caFile;
  DownloadTuning tuning;
};

// The defaults with the overrides of `section` (the "update" object of the
// internal configuration; anything else is ignored): "manifest_url", "channel",
// "current_version", "platform", "public_key" (non-empty strings) and
// "no_install" (a boolean, a number or "true"/"false"/"yes"/"no"/"1"/"0").
VexiUpdateConfig ConfigFromSection(const nlohmann::json* section);

// ConfigFromSection with the "update" section of the internal configuration
// file (the one VEXICAP_SDK_INTERNAL_CONFIG names, else the SDK's
// orvan::internal::InternalConfig file), logging the overrides when the section
// exists.
VexiUpdateConfig LoadConfig();

}  // namespace kestov
