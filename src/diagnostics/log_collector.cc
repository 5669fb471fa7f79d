#include "diagnostics/log_collector.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>

#include "diagnostics/crash_reporter.h"
#include "diagnostics/log_upload_task.h"
#include "internal/internal_config.h"
#include "internal/logger.h"
#include "internal/sdk_runtime.h"
#include "internal/webrtc_compat.h"

namespace orvan::diagnostics {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kExpiryGraceSec = 300;
constexpr int64_t kHandledForSec = 604800;
constexpr size_t kMaxCrashCandidates = 10;
constexpr int64_t kWindowTailMs = 60000;
// The fingerprint of the expected upload server's leaf certificate, unless
// [log_upload] cert_sha256 of the internal configuration names another.
constexpr char kBuiltInPin[] = "5e3c7f0a9b2d41c8e6f7a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1";

std::string DefaultPin() {
  const std::string configured = NormalizeFingerprint(
      orvan::internal::InternalConfig::instance().getString("log_upload", "cert_sha256").value_or(""));
  return configured.empty() ? kBuiltInPin : configured;
}

int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string GetStr(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return {};
  const auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ParseBool(const nlohmann::json& config, const char* key, bool fallback) {
  if (!config.is_object()) return fallback;
  const auto it = config.find(key);
  if (it == config.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return static_cast<int32_t>(it->get<int64_t>()) != 0;
  if (it->is_string()) {
    std::string text = it->get<std::string>();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "true" || text == "1" || text == "yes") return true;
    if (text == "false" || text == "0" || text == "no") return false;
  }
  return fallback;
}

std::vector<std::string> ParseFingerprints(const nlohmann::json& config) {
  std::vector<std::string> pins{DefaultPin()};
  auto offer = [&pins](const std::string& text) {
    const std::string pin = NormalizeFingerprint(text);
    if (pin.empty()) {
      RTC_LOG(LS_WARNING) << "[LogCollector] 忽略格式不对的 log_upload_cert_sha256: " << text;
    } else if (std::find(pins.begin(), pins.end(), pin) == pins.end()) {
      pins.push_back(pin);
    }
  };
  const auto it = config.find("log_upload_cert_sha256");
  if (it == config.end()) return pins;
  if (it->is_string()) offer(it->get<std::string>());
  if (it->is_array()) {
    for (const nlohmann::json& element : *it) {
      if (element.is_string()) offer(element.get<std::string>());
    }
  }
  return pins;
}

bool ValidRequestId(const std::string& id) {
  if (id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

fs::path DedupPath() {
  const std::string dir = logupload::LogDirectory();
  return dir.empty() ? fs::path() : fs::path(dir) / ".orvan_logupload_state";
}

std::vector<std::pair<std::string, int64_t>> LoadStore() {
  std::vector<std::pair<std::string, int64_t>> entries;
  const fs::path path = DedupPath();
  if (path.empty()) return entries;
  std::ifstream in(path);
  const int64_t now = NowSec();
  std::string id;
  int64_t expires = 0;
  while (in >> id >> expires) {
    if (expires > now) entries.emplace_back(id, expires);
  }
  return entries;
}

int64_t UnixMs(fs::file_time_type time) {
  const auto system = time - fs::file_time_type::clock::now() + std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

int64_t BirthMs(const fs::path& path) {
  struct statx info = {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_BTIME) == 0) return 0;
  return static_cast<int64_t>(info.stx_btime.tv_sec) * 1000;
}

}  // namespace

std::string NormalizeFingerprint(const std::string& text) {
  std::string out;
  for (const char raw : text) {
    if (raw == ' ' || raw == ':') continue;
    const char c = (raw >= 'A' && raw <= 'F') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) || out.size() == 64) return {};
    out.push_back(c);
  }
  return out.size() == 64 ? out : std::string();
}

std::string EffectiveUploadUrl(const std::string& url, const std::string& proxy, bool viaProxy, bool* routedOut) {
  if (routedOut != nullptr) *routedOut = false;
  if (!viaProxy || url.empty()) return url;
  const size_t first = proxy.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return url;
  std::string base = proxy.substr(first, proxy.find_last_not_of(" \t\n\r") - first + 1);
  if (base.find_first_of("?#") != std::string::npos) return url;
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) return url;
  const size_t hostStart = base.find("://") + 3;
  while (base.size() > hostStart && base.back() == '/') base.pop_back();
  if (base.size() == hostStart) return url;
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t rest = url.find_first_of("/?#", scheme + 3);
  if (rest == std::string::npos) return url;
  std::string tail = url.substr(rest);
  if (tail[0] != '/') tail.insert(0, "/");
  if (routedOut != nullptr) *routedOut = true;
  return base + tail;
}

std::vector<bool> SelectWithinBudgetKeeping(const std::vector<int64_t>& sizes, const std::vector<bool>& keep,
                                            int64_t budgetBytes) {
  std::vector<bool> selected(sizes.size(), false);
  int64_t total = 0;
  bool any = false;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i < keep.size() && keep[i]) {
      selected[i] = any = true;
      if (sizes[i] > 0) total += sizes[i];
    }
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (selected[i]) continue;
    if (sizes[i] > 0) total += sizes[i];
    if (budgetBytes > 0 && any && total > budgetBytes) break;
    selected[i] = any = true;
  }
  return selected;
}

namespace logupload {

std::mutex& IntakeMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string LogDirectory() {
  Logger& logger = Logger::getInstance();
  const std::string current = logger.getCurrentLogFilePath();
  if (!current.empty()) return fs::path(current).parent_path().string();
  return logger.logDirectory();
}

bool IsHandled(const std::string& requestId) {
  for (const auto& [id, expires] : LoadStore()) {
    if (id == requestId) return true;
  }
  return false;
}

void RecordHandled(const std::string& requestId) {
  std::vector<std::pair<std::string, int64_t>> entries = LoadStore();
  entries.emplace_back(requestId, NowSec() + kHandledForSec);
  const fs::path path = DedupPath();
  if (path.empty()) return;
  std::ofstream out(path, std::ios::trunc);
  for (const auto& [id, expires] : entries) out << id << ' ' << expires << '\n';
}

std::vector<Candidate> CollectCandidates(int32_t maxFiles, bool includeCrashReports,
                                         const std::optional<CrashWindow>* window) {
  const std::string dir = LogDirectory();
  if (dir.empty()) return {};
  struct Listed {
    Candidate candidate;
    int64_t modifiedMs = 0;
  };
  auto list = [](const fs::path& folder, bool crash) {
    std::vector<Listed> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code statusError;
      if (!it->is_regular_file(statusError)) continue;
      const std::string name = it->path().filename().string();
      const bool wanted = crash ? IsStoredCrashReport(name)
                                : name.rfind("orvan_", 0) == 0 && it->path().extension() == ".log";
      if (!wanted) continue;
      Listed entry;
      entry.candidate.path = it->path().string();
      const auto size = it->file_size(statusError);
      entry.candidate.sizeBytes = statusError ? 0 : static_cast<int64_t>(size);
      if (crash) entry.candidate.archiveName = "crash/" + name;
      entry.candidate.crashReport = crash;
      const auto written = it->last_write_time(statusError);
      entry.modifiedMs = statusError ? 0 : UnixMs(written);
      found.push_back(std::move(entry));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Listed& a, const Listed& b) { return a.modifiedMs > b.modifiedMs; });
    return found;
  };
  std::vector<Listed> logs = list(dir, false);
  if (window != nullptr) {
    const bool valid = window->has_value() && (*window)->startMs >= 1 && (*window)->endMs >= (*window)->startMs;
    auto inWindow = [&](int64_t ms) { return valid && ms >= (*window)->startMs && ms <= (*window)->endMs + kWindowTailMs; };
    std::vector<Listed> kept;
    for (size_t i = 0; i < logs.size(); ++i) {
      bool keep = inWindow(logs[i].modifiedMs);
      if (i == 0 && !keep) {
        const int64_t birth = BirthMs(logs[i].candidate.path);
        keep = !valid || (birth >= 1 && birth <= (*window)->endMs);
      }
      if (keep) kept.push_back(logs[i]);
    }
    logs = std::move(kept);
  }
  if (logs.size() > static_cast<size_t>(std::max(maxFiles, 0))) logs.resize(static_cast<size_t>(std::max(maxFiles, 0)));
  if (includeCrashReports) {
    std::vector<Listed> crashes = list(CrashDirectory(dir), true);
    if (crashes.size() > kMaxCrashCandidates) crashes.resize(kMaxCrashCandidates);
    logs.insert(logs.end(), crashes.begin(), crashes.end());
    std::stable_sort(logs.begin(), logs.end(),
                     [](const Listed& a, const Listed& b) { return a.modifiedMs > b.modifiedMs; });
  }
  std::vector<Candidate> out;
  for (Listed& entry : logs) out.push_back(std::move(entry.candidate));
  return out;
}

}  // namespace logupload

void InitializeLogCollector() {
  orvan::internal::SdkRuntime::instance();
  const std::string dir = logupload::LogDirectory();
  if (dir.empty()) return;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (it->is_regular_file(ignored) && name.rfind("logupload_", 0) == 0 && it->path().extension() == ".zip") {
      fs::remove(it->path(), ignored);
    }
  }
}

int32_t LocalLogFileCount() {
  return static_cast<int32_t>(logupload::CollectCandidates(64, false, nullptr).size());
}

void OnRemoteConfigRefreshed(const nlohmann::json& config) {
  if (!config.is_object()) return;
  const std::string id = GetStr(config, "log_upload_request");
  if (id.empty()) return;
  if (!ValidRequestId(id)) {
    RTC_LOG(LS_WARNING) << "[LogCollector] requestId 不合法，跳过: " << id;
    return;
  }
  if (!ParseBool(config, "log_upload_enabled", true)) return;
  if (const auto it = config.find("log_upload_expire_at"); it != config.end() && it->is_number()) {
    const int64_t expireAt = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
    if (expireAt >= 1 && NowSec() > expireAt + kExpiryGraceSec) {
      RTC_LOG(LS_WARNING) << "[LogCollector] 任务已过期 requestId=" << id;
      return;
    }
  }
  const std::string endpoint = GetStr(config, "log_upload_endpoint");
  if (endpoint.empty()) {
    RTC_LOG(LS_WARNING) << "[LogCollector] 缺 log_upload_endpoint，跳过 requestId=" << id;
    return;
  }
  auto& runtime = orvan::internal::SdkRuntime::instance();
  {
    std::lock_guard<std::mutex> lock(logupload::IntakeMutex());
    if (logupload::IsHandled(id) || !runtime.beginLogUpload(id)) return;
  }
  logupload::Task task;
  task.requestId = id;
  task.endpoint = endpoint;
  task.reportUrl = GetStr(config, "log_upload_report");
  task.scope = GetStr(config, "log_upload_scope");
  if (task.scope.empty()) task.scope = "main";
  task.viaProxy = ParseBool(config, "log_upload_via_proxy", false);
  task.certPins = ParseFingerprints(config);
  if (const auto it = config.find("log_upload_max_files"); it != config.end() && it->is_number_integer()) {
    const int64_t wanted = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 64))
                                                    : it->get<int64_t>();
    task.maxFiles = static_cast<int32_t>(std::clamp<int64_t>(wanted, 1, 64));
  }
  bool launched = false;
  try {
    launched = runtime.taskGroup().launch([task] { RunLogUploadTask(task); });
  } catch (...) {
    runtime.endLogUpload(id);
    throw;
  }
  if (!launched) {
    RTC_LOG(LS_WARNING) << "[LogCollector] SDK 正在停机，跳过 requestId=" << id;
    runtime.endLogUpload(id);
  }
}

}  // namespace orvan::diagnostics
