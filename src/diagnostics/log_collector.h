// Log-upload requests from the remote configuration: the log_upload_* keys
// are validated, a request is started at most once (a record of handled
// requests lasts seven days) as a task of the runtime's task group, which
// packs the SDK's log files (and, for the "crash" scope, the stored crash
// reports) into a ZIP archive and PUTs it to the request's endpoint.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvan::diagnostics {

// Removes archives an earlier run left in the log directory.
void InitializeLogCollector();
// Log files an upload could include, at most 64.
int32_t LocalLogFileCount();
// The `runtime` object of a fresh remote configuration.
void OnRemoteConfigRefreshed(const nlohmann::json& config);

// 64 lower-case hexadecimal digits of a SHA-256 fingerprint written with or
// without ":" or " " separators, any case; empty when the text is not one.
std::string NormalizeFingerprint(const std::string& text);
// The URL with its scheme and host replaced by the proxy's when `viaProxy`
// and both are usable; `routedOut` says whether that happened.
std::string EffectiveUploadUrl(const std::string& url, const std::string& proxy, bool viaProxy, bool* routedOut);
// Kept files first whatever the budget, then the others in order while the
// total stays within the budget (the first file always; budget <= 0: all).
std::vector<bool> SelectWithinBudgetKeeping(const std::vector<int64_t>& sizes, const std::vector<bool>& keep,
                                            int64_t budgetBytes);

namespace logupload {

struct Task {
  std::string requestId;
  std::string endpoint;
  std::string reportUrl;
  std::string scope = "main";
  int32_t maxFiles = 20;
  int64_t budgetBytes = 20971520;
  bool viaProxy = false;
  std::vector<std::string> certPins;
};

struct Candidate {
  std::string path;
  int64_t sizeBytes = 0;
  // Empty for log files (the file name is used); "crash/<name>" for crash reports.
  std::string archiveName;
  bool crashReport = false;
};

struct CrashWindow {
  int64_t startMs = 0;
  int64_t endMs = 0;
};

// The folder of the current log file, else the logger's log directory.
std::string LogDirectory();
// Newest first; `window` null keeps every log file (see the .cc).
std::vector<Candidate> CollectCandidates(int32_t maxFiles, bool includeCrashReports,
                                         const std::optional<CrashWindow>* window);
// Handled requests, `.orvan_logupload_state` in the log directory.
bool IsHandled(const std::string& requestId);
void RecordHandled(const std::string& requestId);
// Serialises the handled-record check with the active-id reservation.
std::mutex& IntakeMutex();

}  // namespace logupload
}  // namespace orvan::diagnostics
