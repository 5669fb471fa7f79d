// The crash reporter: ties the signal handler to the SDK's log directory,
// processes the reports earlier runs left, and owns the crash-incident marker
// (crash/incident.json) that tells the rest of the SDK the last run crashed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvan::diagnostics {

struct CrashIncident {
  std::string incident;
  // Unix milliseconds.
  int64_t ts = 0;
  int64_t launchTs = 0;
  // "crash/" + the stored report's file name, relative to the log directory.
  std::string file;
};

struct CrashIncidentHooks {
  std::function<void()> onIncident;
  std::function<void()> onCleared;
};

// Once per process (an empty directory does not count): makes
// <logDir>/crash/pending, installs capture and launches the processing of
// earlier reports on the runtime's task group.
void InstallCrashReporter(const std::string& logDir);
std::filesystem::path CrashDirectory(const std::filesystem::path& logDir);
bool IsStoredCrashReport(const std::string& fileName);
// The valid marker; a stale, unreadable or orphaned one is removed.
std::optional<CrashIncident> CurrentCrashIncident();
// True when the marker's file is one of `names` (the marker is then removed).
bool ClearCrashIncidentIfUploaded(const std::vector<std::string>& names);
void SetCrashIncidentHooks(CrashIncidentHooks hooks);
// "crash_report_enabled" of the remote configuration's runtime object.
void ApplyCrashReportRemoteConfig(const nlohmann::json& config);

namespace crash {
bool InstallCapture(const std::string& dir, const std::string& name, const std::string& header);
void SetCaptureEnabled(bool enabled);
bool CaptureEnabled();
}  // namespace crash

namespace internal {
// Shared with the pending-report processing.
std::string IncidentLogDirectory();
// Writes the marker unless a readable one is newer; under the incident lock.
bool WriteIncidentMarker(const CrashIncident& incident);
// Sets the incident-present flag and fires onIncident when one is valid.
void AnnounceIncidentIfPresent();
// For tests: sets the log directory the marker functions use.
void SetIncidentLogDirectoryForTesting(const std::string& logDir);
}  // namespace internal

}  // namespace orvan::diagnostics
