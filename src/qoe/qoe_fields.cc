#include "qoe/qoe_fields.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "internal/webrtc_compat.h"

namespace orvan::qoe {

void QoeFields::put(const std::string& key, QoeValue value) {
  for (Entry& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(key, std::move(value));
}

void QoeFields::putOptional(const std::string& key, QoeValue value) {
  put(key, std::move(value));
  if (!isOptional(key)) optionalKeys_.push_back(key);
}

bool QoeFields::isOptional(const std::string& key) const {
  for (const std::string& k : optionalKeys_) {
    if (k == key) return true;
  }
  return false;
}

void QoeFields::merge(const QoeFields& other) {
  for (const Entry& entry : other.entries_) {
    if (other.isOptional(entry.first)) {
      putOptional(entry.first, entry.second);
    } else {
      put(entry.first, entry.second);
    }
  }
}

const QoeValue* qoeFind(const QoeFields& fields, const std::string& key) {
  for (const auto& entry : fields.entries()) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

std::optional<double> qoeValidMetric(const QoeFields& fields, const std::string& key) {
  const QoeValue* v = qoeFind(fields, key);
  if (v == nullptr) return std::nullopt;
  double d = 0;
  if (const auto* i = std::get_if<int64_t>(v)) {
    d = static_cast<double>(*i);
  } else if (const auto* f = std::get_if<double>(v)) {
    d = *f;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

const char* toWireName(QoeRecordType type) {
  switch (type) {
    case QoeRecordType::kSessionStart: return "session_start";
    case QoeRecordType::kPeriodReport: return "period_report";
    case QoeRecordType::kEvent: return "event";
    case QoeRecordType::kSessionEnd: return "session_end";
  }
  return "";
}

const char* toWireName(QoeSessionType type) {
  static const char* const kNames[] = {"LIVE_PUSH", "LIVE_PULL", "RTMP_PUSH",     "RTC_PUSH",
                                       "RTMP_PULL", "RTC_PULL",  "VOD_PLAY",      "RTC_PUBLISH",
                                       "RTC_SUBSCRIBE", "RTC_CALL", "INTERACTIVE_CALL"};
  const auto i = static_cast<int32_t>(type);
  if (i < 0 || i > 10) return "UNKNOWN";
  return kNames[i];
}

const char* toWireName(QoeNetworkType type) {
  switch (type) {
    case QoeNetworkType::kWifi: return "WIFI";
    case QoeNetworkType::kCellular: return "CELLULAR";
    case QoeNetworkType::kEthernet: return "ETHERNET";
    case QoeNetworkType::kOther: return "OTHER";
    default: return "UNKNOWN";
  }
}

const char* toWireName(QoeDropReason reason) {
  static const char* const kNames[] = {"QUEUE_CAPACITY",      "SENSITIVE_OR_OVERSIZED", "RECORD_EXPIRED",
                                       "RETRY_EXPIRED",       "RUNTIME_RELEASED",       "COLLECTION_DISABLED",
                                       "PREPARATION_FAILED",  "POISON_BATCH",           "TERMINAL_FAILURE"};
  const auto i = static_cast<int32_t>(reason);
  if (i < 0 || i >= kQoeDropReasonCount) return "UNKNOWN";
  return kNames[i];
}

QoeFields QoeRecord::toFieldMap() const {
  QoeFields map;
  map.put("type", toWireName(type));
  map.put("sessionId", sessionId);
  map.put("seq", static_cast<int64_t>(seq));
  map.put("ts", ts);
  map.put("sessionType", toWireName(sessionType));
  if (eventType && !eventType->empty()) map.put("eventType", *eventType);
  for (const auto& [key, value] : fields.entries()) {
    if (key == "type" || key == "sessionId" || key == "seq" || key == "ts" || key == "sessionType" ||
        key == "eventType") {
      continue;
    }
    if (qoeIsNone(value)) continue;
    if (sessionType != QoeSessionType::kRtcCall && (key == "userId" || key == "roomId" || key == "peerUserId")) {
      continue;
    }
    if (fields.isOptional(key) && !isOptionalFieldEnabled(key)) continue;
    map.put(key, value);
  }
  return map;
}

bool QoeRecord::isErrorEvent() const {
  if (type != QoeRecordType::kEvent || !eventType || eventType->size() != 5) return false;
  static const char kError[] = "ERROR";
  for (size_t i = 0; i < 5; ++i) {
    char c = (*eventType)[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kError[i]) return false;
  }
  return true;
}

bool QoeRecord::isImmediateTrigger() const { return type == QoeRecordType::kSessionEnd || isErrorEvent(); }

void QoeMetrics::addDropped(QoeDropReason reason, int64_t count) {
  const auto i = static_cast<int32_t>(reason);
  if (count > 0 && i >= 0 && i < kQoeDropReasonCount) dropped[i].fetch_add(count);
}

void QoeMetrics::raiseHighWater(int64_t length) {
  int64_t seen = queueHighWater.load();
  while (length > seen && !queueHighWater.compare_exchange_weak(seen, length)) {
  }
}

QoeMetricsSnapshot QoeMetrics::snapshot() const {
  QoeMetricsSnapshot s;
  s.produced = produced.load(std::memory_order_acquire);
  s.enqueued = enqueued.load(std::memory_order_acquire);
  for (int i = 0; i < kQoeDropReasonCount; ++i) {
    s.dropped[static_cast<QoeDropReason>(i)] = dropped[i].load(std::memory_order_acquire);
  }
  s.batchSuccess = batchSuccess.load(std::memory_order_acquire);
  s.batchRetry = batchRetry.load(std::memory_order_acquire);
  s.batchRejected = batchRejected.load(std::memory_order_acquire);
  s.batchDeferred = batchDeferred.load(std::memory_order_acquire);
  s.queueHighWater = queueHighWater.load(std::memory_order_acquire);
  return s;
}

std::string QoeMetrics::describe(const std::string& reason) const {
  const QoeMetricsSnapshot s = snapshot();
  std::string drops;
  for (const auto& [why, count] : s.dropped) {
    if (count == 0) continue;
    if (!drops.empty()) drops += ",";
    drops += std::string(toWireName(why)) + "=" + std::to_string(count);
  }
  std::ostringstream line;
  line << "[QoE] metrics reason=" << reason << " produced=" << s.produced << " enqueued=" << s.enqueued
       << " dropped={" << drops << "} batchSuccess=" << s.batchSuccess << " batchRetry=" << s.batchRetry
       << " batchRejected=" << s.batchRejected << " batchDeferred=" << s.batchDeferred
       << " queueHighWater=" << s.queueHighWater;
  return line.str();
}

void QoeMetrics::logSnapshot(const std::string& reason) const {
  const std::string line = describe(reason);
  RTC_LOG(LS_VERBOSE) << line;
}

namespace {

using FieldSet = std::set<std::string>;

std::mutex& snapshotMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<const FieldSet>& snapshotRef() {
  static auto* ref = new std::shared_ptr<const FieldSet>(std::make_shared<FieldSet>());
  return *ref;
}

std::shared_ptr<const FieldSet> loadSnapshot() {
  std::lock_guard<std::mutex> lock(snapshotMutex());
  return snapshotRef();
}

std::string trimmed(const std::string& text) {
  const char* const kBlank = "\t\n\r ";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

void setOptionalFields(const std::string& csv) {
  auto next = std::make_shared<FieldSet>();
  size_t start = 0;
  while (start <= csv.size()) {
    size_t comma = csv.find(',', start);
    if (comma == std::string::npos) comma = csv.size();
    const std::string piece = trimmed(csv.substr(start, comma - start));
    if (!piece.empty()) next->insert(piece);
    start = comma + 1;
  }
  std::shared_ptr<const FieldSet> previous;
  {
    std::lock_guard<std::mutex> lock(snapshotMutex());
    previous = std::move(snapshotRef());
    snapshotRef() = std::move(next);
  }
}

bool isOptionalFieldEnabled(const std::string& name) { return loadSnapshot()->count(name) > 0; }

size_t enabledOptionalFieldCount() { return loadSnapshot()->size(); }

}  // namespace orvan::qoe
