#include "internal/remote_config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "internal/http_request.h"
#include "internal/internal_config.h"
#include "internal/logger.h"
#include "internal/sdk_runtime.h"
#include "internal/webrtc_compat.h"
#include "wire/json_limits.h"
#include "wire/percent_encoding.h"

namespace orvan::streaming {
namespace {

constexpr char kConfigPath[] = "/live/sdk/config";
constexpr char kSdkType[] = "windows";
constexpr char kLogStateOn[] = "on";
constexpr char kLogStateAppOff[] = "app_off";
constexpr char kLogStateOff[] = "off";
constexpr int kLogStateValueOn = 1;
constexpr int kLogStateValueDecidedOff = 2;
constexpr int32_t kMaxLogFiles = 64;
constexpr size_t kMaxAnswerBytes = 1024 * 1024;
constexpr int kNoResponseStatus = -1;
constexpr char kLogFilePrefix[] = "orvan_";
constexpr char kLogFileSuffix[] = ".log";
// Below this, a remote party could make the log files keep message bodies.
constexpr webrtc::LoggingSeverity kLowestRemoteSeverity = webrtc::LS_INFO;
constexpr char kLowestRemoteLevel[] = "info";

std::mutex& HooksMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

RemoteConfigHooks& RegisteredHooks() {
  static RemoteConfigHooks* const hooks = new RemoteConfigHooks;
  return *hooks;
}

// Guarded by HooksMutex().
internal::IProxyAddressSource*& RegisteredProxySource() {
  static internal::IProxyAddressSource* source = nullptr;
  return source;
}

// The source is called outside the lock.
internal::IProxyAddressSource* CurrentProxySource() {
  std::lock_guard<std::mutex> lock(HooksMutex());
  return RegisteredProxySource();
}

const char* LogStateWord(int state) {
  if (state == kLogStateValueOn) return kLogStateOn;
  if (state == kLogStateValueDecidedOff) return kLogStateAppOff;
  return kLogStateOff;
}

int32_t CountLogFiles(const std::string& dir) {
  if (dir.empty()) return 0;
  std::error_code ec;
  int32_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const bool isLog = name.rfind(kLogFilePrefix, 0) == 0 && name.size() > sizeof(kLogFileSuffix) &&
                       name.compare(name.size() - (sizeof(kLogFileSuffix) - 1), std::string::npos, kLogFileSuffix) == 0;
    if (isLog && ++count >= kMaxLogFiles) break;
  }
  return count;
}

std::string ToUpper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// 0 when absent, not an integer, or outside 32 bits (never a wrapped value).
int ReadVersion(const nlohmann::json& answer) {
  auto it = answer.find("version");
  if (it == answer.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    return value <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int>(value) : 0;
  }
  const int64_t value = it->get<int64_t>();
  return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int>(value) : 0;
}

void ApplyLogSwitch(const nlohmann::json& runtime, Logger& logger) {
  auto persist = runtime.find("log_persist");
  if (persist == runtime.end() || !persist->is_boolean()) return;
  bool on = persist->get<bool>();
  if (on) {
    auto expiry = runtime.find("log_persist_expire_at");
    const double nowSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (expiry != runtime.end() && expiry->is_number() && expiry->get<double>() < nowSeconds) {
      on = false;
      RTC_LOG(LS_INFO) << "[RemoteConfig] log_persist 已过期，关闭落盘";
    }
  }
  auto levelIt = runtime.find("log_persist_level");
  std::string level = levelIt != runtime.end() && levelIt->is_string() ? levelIt->get<std::string>() : "";
  if (!level.empty() && ParseSeverity(level, kLowestRemoteSeverity) < kLowestRemoteSeverity) {
    RTC_LOG(LS_WARNING) << "[RemoteConfig] log_persist_level " << level << " raised to " << kLowestRemoteLevel;
    level = kLowestRemoteLevel;
  }
  logger.setLocalLogEnabledByRemote(on, level);
}

}  // namespace

void updateRemoteConfigHooks(const std::function<void(RemoteConfigHooks&)>& change) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  change(RegisteredHooks());
}

void setRemoteConfigProxySource(internal::IProxyAddressSource* source) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  RegisteredProxySource() = source;
}

std::string ProcessProxyAddress() {
  internal::IProxyAddressSource* const source = CurrentProxySource();
  return source != nullptr ? source->getProxyAddress() : internal::InternalConfig::instance().proxyAddr();
}

RemoteConfigDeps ProcessRemoteConfigDeps() {
  RemoteConfigDeps deps;
  deps.runtime = &internal::SdkRuntime::instance();
  deps.logger = &Logger::getInstance();
  deps.proxyAddress = [] {
    internal::IProxyAddressSource* const source = CurrentProxySource();
    return source != nullptr ? source->getProxyAddress() : std::string();
  };
  deps.installId = [] { return sdkIdentity().installId; };
  deps.deviceInfo = [] { return qoe::qoeReadDeviceInfo(); };
  deps.hooks = [] {
    std::lock_guard<std::mutex> lock(HooksMutex());
    return RegisteredHooks();
  };
  return deps;
}

std::string remoteConfigHardwareValue(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return {};
  const std::string trimmed = text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
  std::string lower = trimmed;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "n/a" || lower == "unknown" || lower == "none") return {};
  return trimmed;
}

std::string buildRemoteConfigUrl(const std::string& proxy, const std::string& installId,
                                 const std::string& deviceModel, const std::string& cpuModel,
                                 const std::string& gpuModel, const std::string& osVersion,
                                 const std::string& logState, int32_t logFiles, const std::string& incidentKind,
                                 int64_t incidentTimeMs) {
  if (proxy.empty()) return {};
  std::string url = proxy;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += kConfigPath;
  url += "?install_id=" + wire::PercentEncode(installId) + "&sdk_type=" + kSdkType;
  const std::pair<const char*, const std::string*> hardware[] = {
      {"device_model", &deviceModel}, {"cpu_model", &cpuModel}, {"gpu_model", &gpuModel}, {"os_version", &osVersion}};
  for (const auto& [name, value] : hardware) {
    const std::string cleaned = remoteConfigHardwareValue(*value);
    if (!cleaned.empty()) url += std::string("&") + name + "=" + wire::PercentEncode(cleaned);
  }
  url += "&log_state=" + wire::PercentEncode(logState);
  url += "&log_files=" + std::to_string(logFiles);
  if (incidentTimeMs > 0 && !incidentKind.empty()) {
    url += "&log_incident=" + wire::PercentEncode(ToUpper(incidentKind));
    url += "&log_incident_ts=" + std::to_string(incidentTimeMs);
  }
  return url;
}

bool RefreshRemoteConfigWith(const RemoteConfigDeps& deps) {
  const RemoteConfigHooks hooks = deps.hooks ? deps.hooks() : RemoteConfigHooks();
  const qoe::QoeDeviceInfo device = deps.deviceInfo ? deps.deviceInfo() : qoe::QoeDeviceInfo();
  const std::optional<CrashIncident> incident = hooks.currentIncident ? hooks.currentIncident() : std::nullopt;
  const std::string proxy = deps.proxyAddress ? deps.proxyAddress() : std::string();
  const std::string installId = deps.installId ? deps.installId() : std::string();
  const int32_t logFiles = std::clamp<int32_t>(
      hooks.localLogFileCount ? hooks.localLogFileCount() : CountLogFiles(deps.logger->logDirectory()), 0,
      kMaxLogFiles);

  const std::string url = buildRemoteConfigUrl(
      proxy, installId, device.deviceModel, device.cpuModel, device.gpuModel, device.osVersion,
      LogStateWord(deps.logger->localLogState()), logFiles, incident ? incident->kind : std::string(),
      incident ? incident->timeMs : 0);
  if (url.empty()) {
    RTC_LOG(LS_WARNING) << "[RemoteConfig] 未配置 proxy 地址，跳过拉取"
                        << "（orvan_set_proxy_address() 或 orvan_sdk_internal.json 的 [proxy].addr）";
    return false;
  }

  internal::HttpGetRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = deps.timeout;
  request.caFile = deps.caFile;
  request.maxBodyBytes = kMaxAnswerBytes;
  const internal::HttpGetResult result = internal::HttpGet(request);
  const long status =
      result.outcome == internal::HttpGetResult::Outcome::kAnswered ? result.status : kNoResponseStatus;
  if (status != 200) {
    RTC_LOG(LS_WARNING) << "[RemoteConfig] 拉取失败 status=" << status << "，保留上一次的配置";
    return false;
  }

  const nlohmann::json answer = wire::ParseJsonBounded(result.body);
  if (!answer.is_object()) {
    RTC_LOG(LS_WARNING) << "[RemoteConfig] 响应不是合法 JSON 对象，保留上一次的配置";
    return false;
  }

  const int version = ReadVersion(answer);
  std::optional<bool> forceSoftwareDecoder;
  auto runtime = answer.find("runtime");
  if (runtime != answer.end() && runtime->is_object()) {
    auto decoder = runtime->find("force_software_decoder");
    if (decoder != runtime->end() && decoder->is_boolean()) forceSoftwareDecoder = decoder->get<bool>();
    ApplyLogSwitch(*runtime, *deps.logger);
    if (hooks.logUploadCheck) hooks.logUploadCheck(*runtime);
    if (hooks.crashReportSwitch) hooks.crashReportSwitch(*runtime);
  }

  auto sample = answer.find("qoeSample");
  const bool hasSample = sample != answer.end() && sample->is_object();
  if (hasSample) {
    auto fields = sample->find("qoe_custom_fields");
    if (fields != sample->end() && fields->is_string() && hooks.qoeOptionalFields) {
      hooks.qoeOptionalFields(fields->get<std::string>());
    }
  }
  if (hooks.qoeSample) hooks.qoeSample(hasSample ? std::make_shared<const nlohmann::json>(*sample) : nullptr);

  deps.runtime->setRemoteConfigVersion(version);
  deps.runtime->setRemoteSoftwareDecoder(forceSoftwareDecoder);
  RTC_LOG(LS_INFO) << "[RemoteConfig] 已更新 version=" << version << " force_software_decoder="
                   << (forceSoftwareDecoder ? (*forceSoftwareDecoder ? "true" : "false") : "(未下发)");
  return true;
}

// Shared with the stop hook, which may outlive a test's refresher.
struct ConfigRefresher::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  bool started = false;
  bool stopRequested = false;
  bool wakeRequested = false;
  bool burstArmed = false;
  std::vector<Clock::time_point> schedule;
  // Held while stopping, so that a second stop returns only once the thread is joined.
  std::mutex stopMutex;

  void stop() {
    std::lock_guard<std::mutex> stopping(stopMutex);
    std::thread taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!started) return;
      started = false;
      stopRequested = true;
      taken = std::move(thread);
    }
    wake.notify_all();
    if (taken.joinable()) taken.join();
  }
};

ConfigRefresher& ConfigRefresher::instance() {
  static ConfigRefresher* const refresher = [] {
    // The services a fetch reads exist before the refresher does.
    internal::InternalConfig::instance();
    Logger::getInstance();
    sdkIdentity();
    internal::SdkRuntime::instance();
    return new ConfigRefresher(ProcessRemoteConfigDeps(), RefresherTiming());
  }();
  return *refresher;
}

ConfigRefresher::ConfigRefresher(RemoteConfigDeps deps, RefresherTiming timing)
    : deps_(std::move(deps)), timing_(std::move(timing)), worker_(std::make_shared<Worker>()) {
  std::weak_ptr<Worker> weak = worker_;
  deps_.runtime->onStop([weak] {
    if (auto worker = weak.lock()) worker->stop();
  });
}

ConfigRefresher::~ConfigRefresher() { worker_->stop(); }

void ConfigRefresher::ensureStarted() {
  if (deps_.runtime->stopping()) return;
  std::lock_guard<std::mutex> lock(worker_->mutex);
  if (worker_->started) return;
  worker_->stopRequested = false;
  worker_->thread = std::thread([this] { run(worker_); });
  worker_->started = true;
}

void ConfigRefresher::onCrashIncident() {
  size_t scheduled = 0;
  {
    std::lock_guard<std::mutex> lock(worker_->mutex);
    if (worker_->burstArmed) return;
    worker_->burstArmed = true;
    const Clock::time_point now = Clock::now();
    for (const auto offset : timing_.crashBurst) worker_->schedule.push_back(now + offset);
    std::sort(worker_->schedule.begin(), worker_->schedule.end());
    scheduled = worker_->schedule.size();
  }
  RTC_LOG(LS_WARNING) << "[RemoteConfig] 出事补拉:已排 " << scheduled << " 拍";
  worker_->wake.notify_all();
}

void ConfigRefresher::onCrashIncidentCleared() {
  {
    std::lock_guard<std::mutex> lock(worker_->mutex);
    worker_->wakeRequested = true;
  }
  worker_->wake.notify_all();
}

void ConfigRefresher::stop() { worker_->stop(); }

void ConfigRefresher::run(const std::shared_ptr<Worker>& worker) {
  std::unique_lock<std::mutex> lock(worker->mutex);
  while (!worker->stopRequested) {
    lock.unlock();
    try {
      refresh();
    } catch (const std::exception& e) {
      RTC_LOG(LS_ERROR) << "[RemoteConfig] refresh failed: " << e.what();
    } catch (...) {
      RTC_LOG(LS_ERROR) << "[RemoteConfig] refresh failed";
    }
    lock.lock();

    Clock::time_point now = Clock::now();
    auto& schedule = worker->schedule;
    schedule.erase(schedule.begin(), std::upper_bound(schedule.begin(), schedule.end(), now));
    worker->wakeRequested = false;
    const Clock::time_point regularDue = now + timing_.period;

    while (!worker->stopRequested) {
      now = Clock::now();
      if (worker->wakeRequested || now >= regularDue) break;
      if (!schedule.empty() && schedule.front() <= now) {
        schedule.erase(schedule.begin());
        const RemoteConfigHooks hooks = deps_.hooks ? deps_.hooks() : RemoteConfigHooks();
        lock.unlock();
        const bool incident = hooks.currentIncident && hooks.currentIncident().has_value();
        lock.lock();
        if (incident) {
          RTC_LOG(LS_INFO) << "[RemoteConfig] 出事补拉:拉一次";
          break;
        }
        RTC_LOG(LS_INFO) << "[RemoteConfig] 出事补拉:标记已不在,停止";
        schedule.clear();
        continue;
      }
      const Clock::time_point until = schedule.empty() ? regularDue : std::min(schedule.front(), regularDue);
      worker->wake.wait_until(lock, until);
    }
  }
}

bool refreshRemoteConfig() { return ConfigRefresher::instance().refresh(); }

void ensureRemoteConfigLoaded() {
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    refreshRemoteConfig();
    ensureRemoteConfigAutoRefresh();
  });
}

void ensureRemoteConfigAutoRefresh() { ConfigRefresher::instance().ensureStarted(); }

std::optional<bool> remoteForceSoftwareDecoder() {
  return internal::SdkRuntime::instance().remoteSoftwareDecoder();
}

int remoteConfigVersion() { return internal::SdkRuntime::instance().remoteConfigVersion(); }

std::string requestedVideoDecodeStrategy() { return requestedVideoDecodeStrategy(internal::SdkRuntime::instance()); }

std::string requestedVideoDecodeStrategy(const internal::SdkRuntime& runtime) {
  const std::optional<bool> force = runtime.remoteSoftwareDecoder();
  return force.value_or(false) ? "SOFTWARE_ONLY" : "AUTO";
}

}  // namespace orvan::streaming
