#include "diagnostics/remote_config_link.h"

#include <mutex>

#include "diagnostics/crash_reporter.h"
#include "diagnostics/log_collector.h"
#include "internal/remote_config.h"

namespace orvan::diagnostics {

void ConnectToRemoteConfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitializeLogCollector();
    streaming::updateRemoteConfigHooks([](streaming::RemoteConfigHooks& hooks) {
      hooks.logUploadCheck = [](const nlohmann::json& runtime) { OnRemoteConfigRefreshed(runtime); };
      hooks.localLogFileCount = [] { return LocalLogFileCount(); };
      hooks.crashReportSwitch = [](const nlohmann::json& runtime) { ApplyCrashReportRemoteConfig(runtime); };
      hooks.currentIncident = []() -> std::optional<streaming::CrashIncident> {
        const std::optional<CrashIncident> incident = CurrentCrashIncident();
        if (!incident) return std::nullopt;
        return streaming::CrashIncident{incident->incident, incident->ts};
      };
    });
    SetCrashIncidentHooks({[] { streaming::ConfigRefresher::instance().onCrashIncident(); },
                           [] { streaming::ConfigRefresher::instance().onCrashIncidentCleared(); }});
  });
}

}  // namespace orvan::diagnostics
