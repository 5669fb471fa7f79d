// Reports left by earlier runs: turned into stored reports (encrypted with the
// log-file cipher unless log encryption is off) at the next start, then
// uploaded and removed; a report whose upload fails stays for a later try.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvan::diagnostics {

// Copies every pending file (except this run's `ownStem` and reports still
// being written) into `crashDir` as orvan_crash_<name>, deletes it, keeps the
// five newest crashes and writes the incident marker for the newest.
void ProcessPendingReports(const std::filesystem::path& crashDir, const std::filesystem::path& pendingDir,
                           const std::string& ownStem);
// One line: the signal line, the crashed thread's header and first frames.
std::string SummarizeCrashReport(const std::string& text);
// The number after `prefix` on the first line starting with it; 0 when none.
int64_t CrashReportMsField(const std::string& text, const std::string& prefix);

// Where stored reports go: PUT <url>?name=<stored name>. From the internal
// configuration's [crash] section: upload_url, retry_seconds, attempts.
struct CrashUploadSettings {
  std::string url;
  int64_t retryMs = 300000;
  int32_t attempts = 3;
  int32_t timeoutSeconds = 30;

  static CrashUploadSettings FromConfig();
};

// Uploads each stored report; an uploaded one is removed (and clears the
// incident marker naming it). Retries the rest `attempts` times in all,
// waiting on the runtime's task group between rounds. Returns the names of
// the reports still stored.
std::vector<std::string> UploadStoredReports(const std::filesystem::path& crashDir,
                                             const CrashUploadSettings& settings);

}  // namespace orvan::diagnostics
