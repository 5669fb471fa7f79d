#include "qoe/qoe_policy.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "internal/webrtc_compat.h"

namespace orvan::qoe {
namespace {

using Json = nlohmann::json;

bool optionalInt64(const Json& json, const char* key, int64_t fallback, int64_t min, int64_t max, int64_t& out) {
  if (!json.is_object()) {
    out = fallback;
    return true;
  }
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) {
    out = fallback;
    return true;
  }
  int64_t v = 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    v = it->get<int64_t>();
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(min) || d > static_cast<double>(max)) {
      return false;
    }
    v = static_cast<int64_t>(d);
  } else {
    return false;
  }
  if (v < min || v > max) return false;
  out = v;
  return true;
}

double threshold(const Json& json, const char* key, double min, double max, double fallback,
                 std::vector<std::string>& degraded) {
  auto it = json.find(key);
  if (it == json.end()) return fallback;
  if (it->is_number()) {
    const double v = it->get<double>();
    if (std::isfinite(v) && v >= min && v <= max) return v;
  }
  degraded.push_back(key);
  return fallback;
}

double lossThreshold(const Json& json, const char* key, const char* legacy, double fallback,
                     std::vector<std::string>& degraded) {
  if (json.contains(key)) return threshold(json, key, 0, 100, fallback, degraded);
  if (json.contains(legacy)) return threshold(json, legacy, 0, 100, fallback, degraded);
  return fallback;
}

bool isValidVersion(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

int64_t numberAsInt64(const Json& value, int64_t fallback) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return fallback;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return fallback;
}

std::mutex& slotMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

RemoteQoeSample& slot() {
  static RemoteQoeSample* s = new RemoteQoeSample();
  return *s;
}

}  // namespace

QoePolicySnapshot QoePolicySnapshot::defaults(const OrvanQoEConfig& config) {
  QoePolicySnapshot s;
  s.uploadIntervalMs = config.uploadIntervalMs;
  return s;
}

QoeUploadPolicy QoePolicySnapshot::uploadPolicy() const {
  return {uploadIntervalMs, batchSize, maxAttempts, batchMaxAgeMs, retryMaxDelayMs};
}

std::optional<QoePolicySnapshot> parseQoePolicySnapshot(const Json& json, const QoePolicySnapshot& fallback,
                                                        int64_t nowMs) {
  if (!json.is_object() || json.empty()) return std::nullopt;
  auto qp = json.find("qualityPolicy");
  if (qp == json.end() || !qp->is_object()) return std::nullopt;
  auto thresholds = qp->find("thresholds");
  auto version = qp->find("version");
  if (thresholds == qp->end() || !thresholds->is_object() || version == qp->end() || !version->is_string() ||
      !isValidVersion(version->get<std::string>())) {
    return std::nullopt;
  }
  const int64_t effectiveAt = qp->contains("effectiveAt") ? numberAsInt64((*qp)["effectiveAt"], 0) : 0;
  const int64_t expiresAt = qp->contains("expiresAt")
                                ? numberAsInt64((*qp)["expiresAt"], std::numeric_limits<int64_t>::max())
                                : std::numeric_limits<int64_t>::max();
  if (effectiveAt > expiresAt || nowMs > expiresAt) return std::nullopt;

  QoeQualityPolicy policy;
  policy.version = version->get<std::string>();
  policy.effectiveAt = effectiveAt;
  policy.expiresAt = expiresAt;
  std::vector<std::string> degraded;
  const Json& t = *thresholds;
  policy.rttFairMs = threshold(t, "rttFairMs", 10, 5000, 150, degraded);
  policy.rttPoorMs = threshold(t, "rttPoorMs", 10, 10000, 300, degraded);
  policy.rttBadMs = threshold(t, "rttBadMs", 10, 65535, 800, degraded);
  policy.lossFairPct = lossThreshold(t, "lossFairPct", "downlinkLossFairPct", 2, degraded);
  policy.lossPoorPct = lossThreshold(t, "lossPoorPct", "downlinkLossPoorPct", 5, degraded);
  policy.lossBadPct = threshold(t, "lossBadPct", 0, 100, 15, degraded);
  policy.freezeFairPct = threshold(t, "freezeFairPct", 0, 100, 1, degraded);
  policy.freezePoorPct = threshold(t, "freezePoorPct", 0, 100, 3, degraded);
  policy.freezeBadPct = threshold(t, "freezeBadPct", 0, 100, 10, degraded);
  policy.firstFrameFairMs = threshold(t, "firstFrameFairMs", 1, 120000, 2000, degraded);
  policy.firstFramePoorMs = threshold(t, "firstFramePoorMs", 1, 120000, 3000, degraded);
  policy.firstFrameBadMs = threshold(t, "firstFrameBadMs", 1, 120000, 5000, degraded);
  policy.startupQualityEnabled = true;
  if (auto s = t.find("startupQualityEnabled"); s != t.end()) {
    if (s->is_boolean()) {
      policy.startupQualityEnabled = s->get<bool>();
    } else {
      degraded.push_back("startupQualityEnabled");
    }
  }
  if (!policy.isMonotonic()) return std::nullopt;
  policy.ruleDegraded = !degraded.empty();
  if (policy.ruleDegraded) {
    std::string names;
    for (const std::string& n : degraded) names += (names.empty() ? "" : ",") + n;
    RTC_LOG(LS_WARNING) << "[QoE] qualityPolicy thresholds invalid, fell back to defaults (ruleDegraded=true): "
                        << names;
  }
  Json reporting = Json::object();
  if (auto r = qp->find("reporting"); r != qp->end() && !r->is_null()) {
    if (!r->is_object()) return std::nullopt;
    reporting = *r;
  }
  QoePolicySnapshot s = fallback;
  int64_t sampleInterval = 0;
  int64_t livePeriod = 0;
  if (!optionalInt64(json, "qoe_sample_interval_ms", fallback.livePeriodMs, 1000, 60000, sampleInterval)) {
    return std::nullopt;
  }
  if (!optionalInt64(reporting, "livePeriodMs", sampleInterval, 1000, 60000, livePeriod)) return std::nullopt;
  const bool bothGiven = json.contains("qoe_sample_interval_ms") && !json["qoe_sample_interval_ms"].is_null() &&
                         reporting.contains("livePeriodMs") && !reporting["livePeriodMs"].is_null();
  if (bothGiven && sampleInterval != livePeriod) return std::nullopt;
  s.livePeriodMs = livePeriod;
  if (!optionalInt64(json, "qoe_batch_max_age_ms", fallback.batchMaxAgeMs, 30000, 60000, s.batchMaxAgeMs)) {
    return std::nullopt;
  }
  if (!optionalInt64(json, "qoe_retry_max_delay_ms", fallback.retryMaxDelayMs, 1000, 30000, s.retryMaxDelayMs) ||
      s.retryMaxDelayMs > s.batchMaxAgeMs) {
    return std::nullopt;
  }
  if (!optionalInt64(json, "qoe_upload_interval_ms", fallback.uploadIntervalMs, 1000, 60000,
                     s.uploadIntervalMs)) {
    return std::nullopt;
  }
  int64_t value = 0;
  if (!optionalInt64(json, "qoe_batch_size", fallback.batchSize, 1, 64, value)) return std::nullopt;
  s.batchSize = static_cast<int32_t>(value);
  if (!optionalInt64(json, "qoe_max_attempts", fallback.maxAttempts, 1, 3, value)) return std::nullopt;
  s.maxAttempts = static_cast<int32_t>(value);
  if (auto mode = json.find("qoe_sample_mode"); mode != json.end() && !mode->is_null()) {
    if (!mode->is_string()) return std::nullopt;
    std::string upper = mode->get<std::string>();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "SUMMARY_ONLY") {
      s.sampleMode = QoeSampleMode::kSummaryOnly;
    } else if (upper == "FULL") {
      s.sampleMode = QoeSampleMode::kFull;
    } else {
      return std::nullopt;
    }
  } else {
    s.sampleMode = fallback.sampleMode;
  }
  if (!optionalInt64(reporting, "liveJitterMs", fallback.liveJitterMs, 0, 30000, s.liveJitterMs) ||
      !optionalInt64(reporting, "vodCheckpointMs", fallback.vodCheckpointMs, 60000, 1800000, s.vodCheckpointMs)) {
    return std::nullopt;
  }
  s.qualityPolicy = std::move(policy);
  return s;
}

bool qoeCollectionEnabledBy(const Json* sample) {
  if (sample == nullptr || !sample->is_object()) return true;
  auto it = sample->find("qoe_enabled");
  if (it == sample->end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

void publishRemoteQoeSample(std::shared_ptr<const Json> sample) {
  std::shared_ptr<const Json> previous;
  {
    std::lock_guard<std::mutex> lock(slotMutex());
    slot().generation += 1;
    previous = std::move(slot().sample);
    slot().sample = std::move(sample);
  }
}

RemoteQoeSample latestRemoteQoeSample() {
  std::lock_guard<std::mutex> lock(slotMutex());
  return slot();
}

}  // namespace orvan::qoe
