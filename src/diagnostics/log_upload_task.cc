#include "diagnostics/log_upload_task.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "diagnostics/crash_reporter.h"
#include "diagnostics/inflight_upload.h"
#include "diagnostics/zip_writer.h"
#include "internal/http_request.h"
#include "internal/internal_config.h"
#include "internal/logger.h"
#include "internal/remote_config.h"
#include "internal/sdk_runtime.h"
#include "internal/webrtc_compat.h"
#include "orvan/sdk_version.h"

namespace orvan::diagnostics {
namespace fs = std::filesystem;
namespace {

using logupload::Candidate;
using logupload::Task;

constexpr int64_t kCrashScopeBudget = 8388608;
constexpr int kAttempts = 4;
// A 20 MiB archive takes minutes over a slow but steady link: what ends an
// attempt is a transfer that stops moving, or one that has run for an hour.
// [log_upload] stall_seconds and timeout_seconds replace them.
constexpr int32_t kDefaultStallSeconds = 60;
constexpr int32_t kDefaultTimeoutSeconds = 3600;
constexpr char kSettingsSection[] = "log_upload";
// The report's literal value: the servers that read it know this one.
constexpr char kReportPlatform[] = "mac";
std::atomic<int64_t> g_retryDelaysMs[3] = {30000, 60000, 120000};

enum class PutOutcome { kOk, kGone, kTooLarge, kRejected, kTransient };

struct PutResult {
  PutOutcome outcome = PutOutcome::kTransient;
  int httpStatus = -1;
  bool pinFailed = false;
  bool viaProxy = false;
  std::string seenCertSha256;
};

PutOutcome Classify(int status) {
  if (status >= 200 && status <= 299) return PutOutcome::kOk;
  if (status == 410) return PutOutcome::kGone;
  if (status == 413) return PutOutcome::kTooLarge;
  if (status >= 400 && status <= 499 && status != 408 && status != 429) return PutOutcome::kRejected;
  return PutOutcome::kTransient;
}

// A setting of at least one second, else `fallback`.
int32_t SecondsSetting(const char* key, int32_t fallback) {
  const std::optional<int32_t> seconds = orvan::internal::InternalConfig::instance().getInt(kSettingsSection, key);
  return seconds && *seconds >= 1 ? *seconds : fallback;
}

PutResult HttpPut(const Task& task, const std::string& url, const std::string& body, const std::string& type) {
  PutResult result;
  if (url.empty()) return result;
  // The proxy the rest of the SDK uses: the application's address before the configured one.
  const std::string target = EffectiveUploadUrl(url, streaming::ProcessProxyAddress(), task.viaProxy, &result.viaProxy);
  // After the SDK's stop nothing is sent; during a send the stop aborts it, and
  // the attempt counts as transient.
  const InflightUpload upload;
  if (upload.refused()) return result;
  std::string answer;
  int status = 0;
  // A request through the proxy carries no pins: the proxy's certificate is not the upload server's.
  streaming::CertificatePinning pinning;
  if (!result.viaProxy) pinning.pins = task.certPins;
  if (streaming::HttpRequest("PUT", target, type, body, answer, status, /*outHeaders=*/nullptr,
                             SecondsSetting("timeout_seconds", kDefaultTimeoutSeconds), /*host=*/"", upload.token(),
                             &pinning, SecondsSetting("stall_seconds", kDefaultStallSeconds))) {
    result.httpStatus = status;
  }
  result.pinFailed = pinning.failed;
  result.seenCertSha256 = pinning.seenFingerprint;
  result.outcome = result.httpStatus < 0 ? PutOutcome::kTransient : Classify(result.httpStatus);
  return result;
}

const char* OutcomeWord(TaskResult result) {
  switch (result) {
    case TaskResult::kUploaded: return "uploaded";
    case TaskResult::kNoLogs: return "reported_no_logs";
    case TaskResult::kZipFailed: return "reported_zip_failed";
    case TaskResult::kTooLarge: return "reported_too_large";
    case TaskResult::kRejected: return "reported_rejected";
    case TaskResult::kExpiredByServer: return "expired_by_server";
    case TaskResult::kGaveUpTransient: return "gave_up_transient";
    case TaskResult::kGaveUpTls: return "gave_up_tls";
  }
  return "?";
}

// Empty for the results that send no report.
const char* ReasonWord(TaskResult result) {
  switch (result) {
    case TaskResult::kNoLogs: return "no_logs";
    case TaskResult::kZipFailed: return "zip_failed";
    case TaskResult::kTooLarge: return "too_large";
    case TaskResult::kRejected: return "upload_rejected";
    case TaskResult::kGaveUpTransient: return "upload_failed";
    case TaskResult::kGaveUpTls: return "tls_failed";
    default: return "";
  }
}

bool Recorded(TaskResult result) {
  return result == TaskResult::kUploaded || result == TaskResult::kNoLogs || result == TaskResult::kZipFailed ||
         result == TaskResult::kTooLarge || result == TaskResult::kRejected;
}

void Conclude(const Task& task, TaskResult result, const nlohmann::json& extra) {
  RTC_LOG(LS_WARNING) << "[LogCollector] 任务 " << task.requestId << " 结束: " << OutcomeWord(result);
  const std::string reason = ReasonWord(result);
  if (!reason.empty() && !task.reportUrl.empty()) {
    nlohmann::json report = {{"requestId", task.requestId},
                             {"reason", reason},
                             {"scope", task.scope},
                             {"platform", kReportPlatform},
                             {"sdkVersion", getSdkVersion()},
                             {"ts", std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()}};
    for (const auto& [key, value] : extra.items()) report[key] = value;
    const PutResult sent = HttpPut(task, task.reportUrl, report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                   "application/json");
    RTC_LOG(LS_WARNING) << "[LogCollector] 回报 " << task.requestId << "(" << reason << ") → "
                        << (sent.viaProxy ? "走盾" : "直连") << " http=" << sent.httpStatus;
  }
  if (Recorded(result)) {
    std::lock_guard<std::mutex> lock(logupload::IntakeMutex());
    logupload::RecordHandled(task.requestId);
  }
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Packs the files; the archive's size, or -1 when packing failed.
int64_t Pack(const std::string& archive, const std::vector<Candidate>& files, std::vector<std::string>* names) {
  std::error_code error;
  fs::remove(archive, error);
  names->clear();
  ZipWriter zip;
  if (!zip.open(archive)) return -1;
  for (const Candidate& file : files) {
    const std::string bytes = ReadWhole(file.path);
    if (bytes.empty()) continue;
    const std::string name = file.archiveName.empty() ? fs::path(file.path).filename().string() : file.archiveName;
    if (zip.add(name, bytes)) names->push_back(name);
  }
  const bool finished = zip.finish();
  if (names->empty() || !finished) {
    fs::remove(archive, error);
    return -1;
  }
  const auto size = fs::file_size(archive, error);
  if (error || size == 0) {
    fs::remove(archive, error);
    return -1;
  }
  return static_cast<int64_t>(size);
}

void RunSteps(Task task) {
  auto& group = orvan::internal::SdkRuntime::instance().taskGroup();
  Logger::getInstance().flushFileLogging(2000);
  std::vector<Candidate> files;
  if (task.scope == "crash") {
    std::optional<logupload::CrashWindow> window;
    if (const std::optional<CrashIncident> incident = CurrentCrashIncident()) {
      window = logupload::CrashWindow{incident->launchTs, incident->ts};
    }
    task.budgetBytes = std::min(task.budgetBytes, kCrashScopeBudget);
    files = logupload::CollectCandidates(task.maxFiles, true, &window);
  } else {
    files = logupload::CollectCandidates(task.maxFiles, false, nullptr);
  }
  if (files.empty()) return Conclude(task, TaskResult::kNoLogs, nlohmann::json::object());

  // Leave out what cannot fit before packing: crash reports always go in.
  std::vector<int64_t> sizes;
  std::vector<bool> keep;
  for (const Candidate& file : files) {
    sizes.push_back(file.sizeBytes);
    keep.push_back(file.crashReport);
  }
  const std::vector<bool> selected = SelectWithinBudgetKeeping(sizes, keep, task.budgetBytes);
  std::vector<Candidate> chosen;
  for (size_t i = 0; i < files.size(); ++i) {
    if (selected[i]) chosen.push_back(files[i]);
  }
  if (chosen.size() < files.size()) {
    RTC_LOG(LS_WARNING) << "[LogCollector] 超出上限，丢掉 " << files.size() - chosen.size() << " 个旧文件";
  }

  const std::string archive = (fs::path(logupload::LogDirectory()) / ("logupload_" + task.requestId + ".zip")).string();
  std::vector<std::string> names;
  int64_t size = -1;
  for (;;) {
    size = Pack(archive, chosen, &names);
    if (size < 0 || task.budgetBytes < 1 || size <= task.budgetBytes) break;
    auto oldestLog = std::find_if(chosen.rbegin(), chosen.rend(), [](const Candidate& c) { return !c.crashReport; });
    if (oldestLog == chosen.rend() || chosen.size() == 1) {
      RTC_LOG(LS_WARNING) << "[LogCollector] 只剩" << (oldestLog == chosen.rend() ? "崩溃报告" : "最新一个日志文件")
                          << "，压后仍超上限 size=" << size;
      std::error_code error;
      fs::remove(archive, error);
      return Conclude(task, TaskResult::kTooLarge, {{"bytes", size}});
    }
    RTC_LOG(LS_WARNING) << "[LogCollector] zip 实际 " << size << " 字节仍超上限，再丢一个旧文件重打";
    chosen.erase(std::next(oldestLog).base());
  }
  if (size < 0) return Conclude(task, TaskResult::kZipFailed, {{"bytes", 0}});
  const std::string body = ReadWhole(archive);
  std::error_code error;
  fs::remove(archive, error);
  if (body.empty()) return Conclude(task, TaskResult::kZipFailed, nlohmann::json::object());

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const PutResult put = HttpPut(task, task.endpoint, body, "application/zip");
    RTC_LOG(LS_WARNING) << "[LogCollector] 上传 " << task.requestId << " 第 " << attempt << " 次 "
                        << (put.viaProxy ? "(走盾)" : "(直连)") << " http=" << put.httpStatus
                        << (put.pinFailed ? " 证书指纹不匹配，服务端给的是 " + put.seenCertSha256 : std::string());
    switch (put.outcome) {
      case PutOutcome::kOk:
        RTC_LOG(LS_WARNING) << "[LogCollector] 上传成功 requestId=" << task.requestId << " bytes=" << size;
        ClearCrashIncidentIfUploaded(names);
        return Conclude(task, TaskResult::kUploaded, nlohmann::json::object());
      case PutOutcome::kGone:
        return Conclude(task, TaskResult::kExpiredByServer, nlohmann::json::object());
      case PutOutcome::kTooLarge:
        return Conclude(task, TaskResult::kTooLarge, {{"bytes", size}, {"httpStatus", put.httpStatus}});
      case PutOutcome::kRejected:
        return Conclude(task, TaskResult::kRejected, {{"httpStatus", put.httpStatus}});
      case PutOutcome::kTransient:
        break;
    }
    if (attempt == kAttempts) {
      nlohmann::json extra = {{"httpStatus", put.httpStatus}, {"attempts", static_cast<unsigned>(kAttempts)}};
      if (put.pinFailed) extra["seenCertSha256"] = put.seenCertSha256;
      return Conclude(task, put.pinFailed ? TaskResult::kGaveUpTls : TaskResult::kGaveUpTransient, extra);
    }
    const int64_t waitMs = g_retryDelaysMs[attempt - 1].load();
    RTC_LOG(LS_WARNING) << "[LogCollector] 任务 " << task.requestId << " " << waitMs / 1000 << "s 后重试";
    if (!group.waitFor(waitMs)) {
      RTC_LOG(LS_WARNING) << "[LogCollector] 收到退出信号，放弃重试 requestId=" << task.requestId;
      return;
    }
  }
}

}  // namespace

void RunLogUploadTask(const Task& task) {
  auto& runtime = orvan::internal::SdkRuntime::instance();
  if (!runtime.taskGroup().stopped()) {
    try {
      RunSteps(task);
    } catch (const std::exception& e) {
      RTC_LOG(LS_ERROR) << "[LogCollector] task failed: " << e.what();
    } catch (...) {
      RTC_LOG(LS_ERROR) << "[LogCollector] task failed";
    }
  }
  runtime.endLogUpload(task.requestId);
}

void SetLogUploadRetryDelaysForTesting(int64_t first, int64_t second, int64_t third) {
  g_retryDelaysMs[0] = first;
  g_retryDelaysMs[1] = second;
  g_retryDelaysMs[2] = third;
}

}  // namespace orvan::diagnostics
