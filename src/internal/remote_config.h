// Remote configuration: server-driven runtime switches fetched through the
// proxy (GET <proxy>/live/sdk/config), and the refresher thread that fetches
// at start, every 240 s and in a short burst after a crash. The proxy's owner
// sits above this area, so its address is handed in (setRemoteConfigProxySource).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/proxy_address_source.h"
#include "internal/sdk_identity.h"

namespace orvan {
class Logger;
namespace internal {
class SdkRuntime;
}  // namespace internal
}  // namespace orvan

namespace orvan::streaming {

inline constexpr std::chrono::milliseconds kRemoteConfigTimeout{2500};
inline constexpr std::chrono::seconds kRemoteConfigRefreshPeriod{240};

// A crash recorded by the crash reporter.
struct CrashIncident {
  std::string kind;
  // Unix milliseconds.
  int64_t timeMs = 0;
};

// Where the diagnostics and QoE subsystems plug in. Each may be empty; they
// are called on the thread that fetches.
struct RemoteConfigHooks {
  // The `runtime` object of each applied answer: log-upload check, then crash-report switch.
  std::function<void(const nlohmann::json& runtime)> logUploadCheck;
  std::function<void(const nlohmann::json& runtime)> crashReportSwitch;
  // `qoeSample.qoe_custom_fields`, when it is a string.
  std::function<void(const std::string& fields)> qoeOptionalFields;
  // The `qoeSample` object, or null when the answer has none.
  std::function<void(std::shared_ptr<const nlohmann::json> sample)> qoeSample;
  // The crash reporter's current incident. Empty hook: none.
  std::function<std::optional<CrashIncident>()> currentIncident;
  // Log files and crash reports a log upload could include (at most 64).
  // Empty hook: the SDK's log files in the logger's folder.
  std::function<int32_t()> localLogFileCount;
};

// Process-wide: changes some of the hooks in place (each subsystem sets its own).
void updateRemoteConfigHooks(const std::function<void(RemoteConfigHooks&)>& change);

// Process-wide: where the process's fetches find the proxy. The source must
// live for the rest of the process; null (the start) means no proxy, and
// fetches are then skipped.
void setRemoteConfigProxySource(internal::IProxyAddressSource* source);

// Process-wide: the proxy address the registered source gives now (the one
// the application set, else the internal configuration's), or the internal
// configuration's while no source is registered. The SDK's other service
// requests that go through the proxy (log uploads) read it here.
std::string ProcessProxyAddress();

// What a fetch reads and where it writes. The process's uses the SDK's
// singletons and the registered hooks.
struct RemoteConfigDeps {
  internal::SdkRuntime* runtime = nullptr;
  Logger* logger = nullptr;
  std::function<std::string()> proxyAddress;
  std::function<std::string()> installId;
  std::function<qoe::QoeDeviceInfo()> deviceInfo;
  std::function<RemoteConfigHooks()> hooks;
  std::chrono::milliseconds timeout = kRemoteConfigTimeout;
  // PEM file of extra trusted authorities for https proxies.
  std::string caFile;
};

RemoteConfigDeps ProcessRemoteConfigDeps();

// When the refresher fetches besides its start.
struct RefresherTiming {
  std::chrono::milliseconds period = kRemoteConfigRefreshPeriod;
  // After `now` of a new crash incident.
  std::vector<std::chrono::milliseconds> crashBurst{std::chrono::seconds(0), std::chrono::seconds(60),
                                                    std::chrono::seconds(180), std::chrono::seconds(600)};
};

// Fetch and apply with `deps`: true when an answer was applied. Blocks for at
// most the timeout plus parsing.
bool RefreshRemoteConfigWith(const RemoteConfigDeps& deps);

// The refresher: one worker thread that fetches at start, `period` after the
// end of every fetch, on wake-up and at the crash burst's points. Stops (and
// joins) through a stop hook of its runtime. Free-threaded.
class ConfigRefresher {
 public:
  // The process's, made on first use with its stop hook; never destroyed.
  static ConfigRefresher& instance();

  // For tests: registers a stop hook with deps.runtime.
  ConfigRefresher(RemoteConfigDeps deps, RefresherTiming timing);
  ~ConfigRefresher();
  ConfigRefresher(const ConfigRefresher&) = delete;
  ConfigRefresher& operator=(const ConfigRefresher&) = delete;

  // Starts the worker unless it runs or the runtime is stopping.
  void ensureStarted();
  // The crash reporter's hooks: a new incident schedules the burst (once per
  // refresher); a cleared one asks for a fetch at once.
  void onCrashIncident();
  void onCrashIncidentCleared();
  // The stop hook: ends the worker after a fetch in progress and joins it.
  void stop();
  bool refresh() const { return RefreshRemoteConfigWith(deps_); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker;

  void run(const std::shared_ptr<Worker>& worker);

  const RemoteConfigDeps deps_;
  const RefresherTiming timing_;
  std::shared_ptr<Worker> worker_;
};

// Trimmed; "" for blank, "n/a", "unknown" and "none" (any case).
std::string remoteConfigHardwareValue(const std::string& text);
// "" when `proxy` is empty.
std::string buildRemoteConfigUrl(const std::string& proxy, const std::string& installId,
                                 const std::string& deviceModel, const std::string& cpuModel,
                                 const std::string& gpuModel, const std::string& osVersion,
                                 const std::string& logState, int32_t logFiles, const std::string& incidentKind,
                                 int64_t incidentTimeMs);

// The process's fetch and state.
bool refreshRemoteConfig();
// Once per process: a blocking fetch, then the refresher (later callers return
// at once; concurrent first callers wait for the first).
void ensureRemoteConfigLoaded();
void ensureRemoteConfigAutoRefresh();
std::optional<bool> remoteForceSoftwareDecoder();
int remoteConfigVersion();
// "SOFTWARE_ONLY" when the decoder switch is delivered and true, else "AUTO".
std::string requestedVideoDecodeStrategy();
std::string requestedVideoDecodeStrategy(const internal::SdkRuntime& runtime);

}  // namespace orvan::streaming
