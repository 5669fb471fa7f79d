#include "diagnostics/crash_reporter.h"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <typeinfo>

#include "diagnostics/crash_handler.h"
#include "diagnostics/pending_reports.h"
#include "internal/sdk_identity.h"
#include "internal/sdk_runtime.h"
#include "internal/webrtc_compat.h"
#include "orvan/sdk_version.h"
#include "wire/json_limits.h"

namespace orvan::diagnostics {
namespace fs = std::filesystem;
namespace {

constexpr char kStoredPrefix[] = "orvan_crash_";
constexpr int64_t kIncidentValidityMs = 604800000;  // 7 days

struct IncidentState {
  std::mutex mutex;
  std::string logDir;
  CrashIncidentHooks hooks;
  bool present = false;
};

IncidentState& incidentState() {
  static auto* state = new IncidentState();
  return *state;
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path MarkerPathLocked() {
  const std::string& dir = incidentState().logDir;
  return dir.empty() ? fs::path() : fs::path(dir) / "crash" / "incident.json";
}

std::optional<CrashIncident> ReadMarker(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json json = wire::ParseJsonBounded(text.str());
  if (!json.is_object()) return std::nullopt;
  const auto incident = json.find("incident");
  const auto ts = json.find("ts");
  const auto file = json.find("file");
  if (incident == json.end() || !incident->is_string() || ts == json.end() || !ts->is_number_integer() ||
      file == json.end() || !file->is_string()) {
    return std::nullopt;
  }
  CrashIncident out;
  out.incident = incident->get<std::string>();
  out.ts = ts->get<int64_t>();
  out.file = file->get<std::string>();
  if (const auto launch = json.find("launchTs"); launch != json.end() && launch->is_number_integer()) {
    out.launchTs = launch->get<int64_t>();
  }
  return out;
}

std::string ReportHeader() {
  const qoe::QoeAppInfo app = qoe::qoeReadAppInfo();
  std::string os = "OS: Linux";
  struct utsname name = {};
  if (uname(&name) == 0) os += std::string(" ") + name.release;
  const char* program = program_invocation_short_name;
  std::string header = "Crash Report v1\n";
  header += std::string("SDK Version: ") + getSdkVersion() + "\n";
  header += "App: " + app.package + " " + app.version + "\n";
  header += os + "\n";
  header += "Install Id: " + qoe::qoeInstallId(app) + "\n";
  header += std::string("Process: ") + (program != nullptr && program[0] != '\0' ? program : "?") + " [" +
            std::to_string(getpid()) + "]\n";
  header += "Launch Time (unix ms): " + std::to_string(NowUnixMs()) + "\n";
  return header;
}

std::string RunStem() {
  const std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%d_%H%M%S", &local);
  return std::string(text) + "_" + std::to_string(getpid());
}

}  // namespace

namespace crash {
namespace {
std::terminate_handler g_previousTerminate = nullptr;

void onTerminate() {
  if (std::exception_ptr current = std::current_exception()) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    const char* raw = type != nullptr ? type->name() : "?";
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    const std::string name = status == 0 && demangled != nullptr ? demangled : raw;
    std::free(demangled);
    char text[1024];
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::snprintf(text, sizeof(text), "C++ exception %s: %s", name.c_str(), e.what());
    } catch (...) {
      std::snprintf(text, sizeof(text), "C++ exception %s", name.c_str());
    }
    OrvanCrashHandlerRecordException(text, nullptr, 0);
  } else {
    OrvanCrashHandlerRecordException("std::terminate called without an active exception", nullptr, 0);
  }
  if (g_previousTerminate != nullptr) g_previousTerminate();
  std::abort();
}
}  // namespace

bool InstallCapture(const std::string& dir, const std::string& name, const std::string& header) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (installed) return true;
  const std::string path = dir + "/" + name + ".crash";
  if (!OrvanCrashHandlerInstall(path.c_str(), header.c_str())) return false;
  // Only the main thread gets the static alternate stack (stack overflows on
  // it still produce a report); there is no main queue to post to from others.
  if (syscall(SYS_gettid) == getpid()) {
    OrvanCrashHandlerInstallAltStackOnCurrentThread();
  } else {
    RTC_LOG(LS_INFO) << "[Crash] installed off the main thread: no alternate signal stack";
  }
  g_previousTerminate = std::set_terminate(onTerminate);
  installed = true;
  return true;
}

void SetCaptureEnabled(bool enabled) { OrvanCrashHandlerSetEnabled(enabled); }
bool CaptureEnabled() { return OrvanCrashHandlerIsEnabled(); }
}  // namespace crash

fs::path CrashDirectory(const fs::path& logDir) { return logDir / "crash"; }

bool IsStoredCrashReport(const std::string& fileName) {
  const size_t prefix = sizeof(kStoredPrefix) - 1;
  if (fileName.size() <= prefix || fileName.compare(0, prefix, kStoredPrefix) != 0) return false;
  return fs::path(fileName).extension() != ".tmp";
}

void InstallCrashReporter(const std::string& logDir) {
  if (logDir.empty()) return;
  static std::once_flag once;
  std::call_once(once, [&logDir] {
    const fs::path crashDir = CrashDirectory(logDir);
    const fs::path pendingDir = crashDir / "pending";
    std::error_code error;
    fs::create_directories(pendingDir, error);
    // Reports hold memory contents and paths: the folders are user-only, as
    // they were made or as an earlier version left them.
    for (const fs::path& folder : {crashDir, pendingDir}) {
      std::error_code ignored;
      if (!error) fs::permissions(folder, fs::perms::owner_all, ignored);
    }
    if (error) {
      RTC_LOG(LS_WARNING) << "[Crash] cannot create " << pendingDir.string() << ": " << error.message();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(incidentState().mutex);
      incidentState().logDir = logDir;
    }
    const std::string stem = RunStem();
    if (crash::InstallCapture(pendingDir.string(), stem, ReportHeader())) {
      RTC_LOG(LS_INFO) << "[Crash] capture installed, pending dir " << pendingDir.string();
    } else {
      RTC_LOG(LS_WARNING) << "[Crash] failed to install crash hooks";
    }
    orvan::internal::SdkRuntime::instance().taskGroup().launch([crashDir, pendingDir, stem] {
      ProcessPendingReports(crashDir, pendingDir, stem);
      OrvanCrashHandlerRefreshModules();
      UploadStoredReports(crashDir, CrashUploadSettings::FromConfig());
    });
  });
}

std::optional<CrashIncident> CurrentCrashIncident() {
  std::lock_guard<std::mutex> lock(incidentState().mutex);
  const fs::path marker = MarkerPathLocked();
  if (marker.empty()) return std::nullopt;
  std::error_code error;
  if (!fs::exists(marker, error) || error) return std::nullopt;
  const std::optional<CrashIncident> incident = ReadMarker(marker);
  std::string reason;
  if (!incident) {
    reason = "unreadable";
  } else if (std::llabs(NowUnixMs() - incident->ts) > kIncidentValidityMs) {
    reason = "older than 7 days";
  } else if (!fs::exists(fs::path(incidentState().logDir) / incident->file, error) || error) {
    reason = "report gone";
  } else {
    return incident;
  }
  fs::remove(marker, error);
  RTC_LOG(LS_WARNING) << "[Crash] incident marker removed (" << reason << ")";
  return std::nullopt;
}

bool ClearCrashIncidentIfUploaded(const std::vector<std::string>& names) {
  std::function<void()> onCleared;
  {
    std::lock_guard<std::mutex> lock(incidentState().mutex);
    const fs::path marker = MarkerPathLocked();
    if (marker.empty()) return false;
    const std::optional<CrashIncident> incident = ReadMarker(marker);
    if (!incident) return false;
    bool uploaded = false;
    for (const std::string& name : names) uploaded = uploaded || name == incident->file;
    if (!uploaded) return false;
    std::error_code error;
    fs::remove(marker, error);
    RTC_LOG(LS_WARNING) << "[Crash] incident marker cleared: report uploaded (" << incident->file << ")";
    onCleared = incidentState().hooks.onCleared;
  }
  if (onCleared) onCleared();
  return true;
}

void SetCrashIncidentHooks(CrashIncidentHooks hooks) {
  std::function<void()> onIncident;
  {
    std::lock_guard<std::mutex> lock(incidentState().mutex);
    incidentState().hooks = std::move(hooks);
    if (incidentState().present) onIncident = incidentState().hooks.onIncident;
  }
  if (onIncident) onIncident();
}

void ApplyCrashReportRemoteConfig(const nlohmann::json& config) {
  bool wanted = true;
  if (config.is_object()) {
    if (const auto it = config.find("crash_report_enabled"); it != config.end()) {
      if (it->is_boolean()) {
        wanted = it->get<bool>();
      } else if (it->is_string()) {
        std::string text = it->get<std::string>();
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        wanted = !(text == "false" || text == "0" || text == "no" || text == "off");
      } else if (it->is_number()) {
        wanted = it->get<double>() != 0.0;
      }
    }
  }
  if (wanted == crash::CaptureEnabled()) return;
  crash::SetCaptureEnabled(wanted);
  RTC_LOG(LS_WARNING) << "[Crash] crash reports " << (wanted ? "enabled" : "disabled") << " by platform";
}

namespace internal {

std::string IncidentLogDirectory() {
  std::lock_guard<std::mutex> lock(incidentState().mutex);
  return incidentState().logDir;
}

void SetIncidentLogDirectoryForTesting(const std::string& logDir) {
  std::lock_guard<std::mutex> lock(incidentState().mutex);
  incidentState().logDir = logDir;
}

bool WriteIncidentMarker(const CrashIncident& incident) {
  std::lock_guard<std::mutex> lock(incidentState().mutex);
  const fs::path marker = MarkerPathLocked();
  if (marker.empty()) return false;
  if (const std::optional<CrashIncident> present = ReadMarker(marker); present && present->ts > incident.ts) {
    return false;
  }
  const nlohmann::json json = {
      {"incident", incident.incident}, {"ts", incident.ts}, {"launchTs", incident.launchTs}, {"file", incident.file}};
  const fs::path tmp = marker.string() + ".tmp";
  bool ok = false;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json.dump();
    out.flush();
    ok = static_cast<bool>(out);
  }
  std::error_code error;
  if (ok) {
    fs::rename(tmp, marker, error);
    ok = !error;
  }
  if (!ok) fs::remove(tmp, error);
  RTC_LOG(LS_WARNING) << "[Crash] incident marker " << (ok ? "written" : "write failed") << ": ts=" << incident.ts
                      << " file=" << incident.file;
  return ok;
}

void AnnounceIncidentIfPresent() {
  if (!CurrentCrashIncident()) return;
  std::function<void()> onIncident;
  {
    std::lock_guard<std::mutex> lock(incidentState().mutex);
    incidentState().present = true;
    onIncident = incidentState().hooks.onIncident;
  }
  if (onIncident) onIncident();
}

}  // namespace internal
}  // namespace orvan::diagnostics
