#include "diagnostics/pending_reports.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "diagnostics/crash_reporter.h"
#include "diagnostics/inflight_upload.h"
#include "internal/http_request.h"
#include "internal/internal_config.h"
#include "internal/log_stream_cipher.h"
#include "internal/sdk_runtime.h"
#include "internal/webrtc_compat.h"

namespace orvan::diagnostics {
namespace fs = std::filesystem;
namespace {

constexpr char kStoredPrefix[] = "orvan_crash_";
constexpr size_t kSummaryReadBytes = 262144;
constexpr size_t kCopyChunkBytes = 1048576;
constexpr size_t kKeptCrashes = 5;
constexpr auto kAbandonedTmpAge = std::chrono::seconds(600);

std::string StemOf(const std::string& name) { return name.substr(0, name.find('.')); }

bool IsTextReport(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".crash" || extension == ".txt";
}

std::string ReadPrefix(const fs::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Copies `source` to `destination` through a temporary file, each chunk one
// cipher frame when encryption is on.
bool CopyReport(const fs::path& source, const fs::path& destination) {
  const fs::path tmp = destination.string() + ".tmp";
  bool ok = false;
  {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (in && out) {
      LogStreamCipher cipher(EffectiveLogEncryptionKeyPem());
      ok = true;
      if (cipher.usable()) {
        const std::string header = cipher.beginFile();
        ok = !header.empty();
        out << header;
      }
      std::string chunk(kCopyChunkBytes, '\0');
      while (ok && in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        const std::string piece = chunk.substr(0, got);
        if (cipher.usable()) {
          const std::string frame = cipher.encryptFrame(piece);
          if (frame.empty()) ok = false;
          out << frame;
        } else {
          out << piece;
        }
      }
      out.flush();
      ok = ok && static_cast<bool>(out);
    }
  }
  std::error_code error;
  if (ok) {
    fs::rename(tmp, destination, error);
    ok = !error;
  }
  if (!ok) fs::remove(tmp, error);
  return ok;
}

void KeepNewestCrashes(const fs::path& crashDir) {
  std::map<std::string, std::vector<fs::path>> groups;
  std::error_code error;
  for (fs::directory_iterator it(crashDir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!IsStoredCrashReport(name)) continue;
    groups[StemOf(name.substr(sizeof(kStoredPrefix) - 1))].push_back(it->path());
  }
  while (groups.size() > kKeptCrashes) {
    for (const fs::path& path : groups.begin()->second) fs::remove(path, error);
    groups.erase(groups.begin());
  }
}

}  // namespace

std::string SummarizeCrashReport(const std::string& text) {
  static const char* const kKeys[] = {"Kind: ",   "Exception Code: ", "Exception Address: ", "Access: ",
                                      "Module: ", "Signal: ",         "Exception: "};
  std::vector<std::string> chosen;
  bool inCrashedThread = false;
  int frameLines = 0;
  for (std::string line : SplitLines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool keyed = std::any_of(std::begin(kKeys), std::end(kKeys),
                                   [&line](const char* key) { return line.rfind(key, 0) == 0; });
    if (keyed) {
      chosen.push_back(line);
    } else if (line.rfind("Thread ", 0) == 0 && line.find(" Crashed:") != std::string::npos) {
      chosen.push_back(line);
      inCrashedThread = true;
    } else if (inCrashedThread && !line.empty() && frameLines < 4) {
      std::istringstream words(line);
      std::string joined;
      for (std::string word; words >> word;) joined += (joined.empty() ? "" : " ") + word;
      chosen.push_back(joined);
      ++frameLines;
    } else {
      inCrashedThread = false;
    }
  }
  if (chosen.empty()) return "(empty report)";
  std::string summary;
  for (const std::string& line : chosen) summary += (summary.empty() ? "" : " | ") + line;
  return summary;
}

int64_t CrashReportMsField(const std::string& text, const std::string& prefix) {
  for (const std::string& line : SplitLines(text)) {
    if (line.rfind(prefix, 0) != 0) continue;
    try {
      return std::stoll(line.substr(prefix.size()));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

void ProcessPendingReports(const fs::path& crashDir, const fs::path& pendingDir, const std::string& ownStem) {
  std::map<std::string, std::vector<fs::path>> groups;
  std::set<std::string> busy;
  std::error_code error;
  for (fs::directory_iterator it(pendingDir, error), end; !error && it != end; it.increment(error)) {
    std::error_code statusError;
    if (!it->is_regular_file(statusError) || statusError) continue;
    const fs::path path = it->path();
    const std::string stem = StemOf(path.filename().string());
    if (stem == ownStem) continue;
    if (path.extension() == ".tmp") {
      const auto written = fs::last_write_time(path, statusError);
      if (!statusError && fs::file_time_type::clock::now() - written > kAbandonedTmpAge) {
        fs::remove(path, statusError);
      } else {
        busy.insert(stem);
      }
      continue;
    }
    groups[stem].push_back(path);
  }

  bool saved = false;
  std::optional<CrashIncident> candidate;
  for (const auto& [stem, files] : groups) {
    if (busy.count(stem) != 0) continue;
    std::string summary;
    bool hasText = false;
    int64_t crashMs = 0;
    int64_t launchMs = 0;
    for (const fs::path& file : files) {
      if (!IsTextReport(file)) continue;
      const std::string text = ReadPrefix(file, kSummaryReadBytes);
      hasText = true;
      summary = SummarizeCrashReport(text);
      crashMs = CrashReportMsField(text, "Crash Time (unix ms): ");
      launchMs = CrashReportMsField(text, "Launch Time (unix ms): ");
    }
    RTC_LOG(LS_ERROR) << "[Crash] previous run crashed (" << stem << "): " << (hasText ? summary : "(no text report)");
    for (const fs::path& file : files) {
      const std::string stored = kStoredPrefix + file.filename().string();
      if (CopyReport(file, crashDir / stored)) {
        RTC_LOG(LS_WARNING) << "[Crash] report saved: " << stored;
        if (IsTextReport(file) && crashMs >= 1 && (!candidate || crashMs >= candidate->ts)) {
          candidate = CrashIncident{"NATIVE_CRASH", crashMs, launchMs, "crash/" + stored};
        }
        saved = true;
      } else {
        RTC_LOG(LS_ERROR) << "[Crash] failed to save report " << file.filename().string();
      }
      fs::remove(file, error);
    }
  }
  if (saved) KeepNewestCrashes(crashDir);
  if (candidate) internal::WriteIncidentMarker(*candidate);
  internal::AnnounceIncidentIfPresent();
}

CrashUploadSettings CrashUploadSettings::FromConfig() {
  orvan::internal::InternalConfig& config = orvan::internal::InternalConfig::instance();
  CrashUploadSettings settings;
  settings.url = config.getString("crash", "upload_url").value_or("");
  if (const auto seconds = config.getInt("crash", "retry_seconds"); seconds && *seconds >= 0) {
    settings.retryMs = int64_t{*seconds} * 1000;
  }
  if (const auto attempts = config.getInt("crash", "attempts"); attempts && *attempts >= 1) {
    settings.attempts = *attempts;
  }
  return settings;
}

std::vector<std::string> UploadStoredReports(const fs::path& crashDir, const CrashUploadSettings& settings) {
  auto storedNames = [&crashDir] {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(crashDir, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (IsStoredCrashReport(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> left = storedNames();
  if (settings.url.empty()) return left;
  auto& group = orvan::internal::SdkRuntime::instance().taskGroup();
  for (int32_t attempt = 0; attempt < settings.attempts && !left.empty(); ++attempt) {
    if (attempt > 0 && !group.waitFor(settings.retryMs)) break;
    for (const std::string& name : left) {
      const fs::path path = crashDir / name;
      std::error_code sizeError;
      const auto size = fs::file_size(path, sizeError);
      if (sizeError) continue;
      const std::string body = ReadPrefix(path, static_cast<size_t>(size));
      std::string answer;
      int status = 0;
      const std::string url = settings.url + (settings.url.find('?') == std::string::npos ? "?name=" : "&name=") + name;
      // The SDK's stop aborts the send: the report stays for the next start.
      const InflightUpload upload;
      if (upload.refused()) return storedNames();
      const bool answered = streaming::HttpRequest("PUT", url, "application/octet-stream", body, answer, status,
                                                   nullptr, settings.timeoutSeconds, "", upload.token());
      if (upload.cancelled()) {
        RTC_LOG(LS_WARNING) << "[Crash] report upload cancelled by the SDK's stop: " << name;
        return storedNames();
      }
      if (answered && status >= 200 && status < 300) {
        std::error_code error;
        fs::remove(path, error);
        RTC_LOG(LS_WARNING) << "[Crash] report uploaded: " << name;
        ClearCrashIncidentIfUploaded({"crash/" + name});
      } else {
        RTC_LOG(LS_WARNING) << "[Crash] report upload failed (" << name << "): "
                            << (answered ? "HTTP " + std::to_string(status) : answer);
      }
    }
    left = storedNames();
  }
  return left;
}

}  // namespace orvan::diagnostics
