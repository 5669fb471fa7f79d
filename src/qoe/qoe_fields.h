// The values, field bags and records every piece of quality telemetry is
// made of, the wire names of the telemetry enumerations, the per-runtime
// counters, and the process-wide set of optional fields the remote
// configuration enables.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvan::qoe {

// none, boolean, integer, double, text (the index is the tag).
using QoeValue = std::variant<std::monostate, bool, int64_t, double, std::string>;

inline bool qoeIsNone(const QoeValue& v) { return v.index() == 0; }

// An ordered bag of named values; a key occurs at most once. A plain value.
class QoeFields {
 public:
  using Entry = std::pair<std::string, QoeValue>;

  // Replaces the value in place, or appends the pair.
  void put(const std::string& key, QoeValue value);
  void put(const std::string& key, const char* text) { put(key, QoeValue(std::string(text))); }
  void put(const std::string& key, int32_t v) { put(key, QoeValue(static_cast<int64_t>(v))); }
  void put(const std::string& key, int64_t v) { put(key, QoeValue(v)); }
  void put(const std::string& key, double v) { put(key, QoeValue(v)); }
  void put(const std::string& key, bool v) { put(key, QoeValue(v)); }
  void put(const std::string& key, std::string v) { put(key, QoeValue(std::move(v))); }
  // put, and marks the key optional (sent only while enabled remotely).
  void putOptional(const std::string& key, QoeValue value);
  bool isOptional(const std::string& key) const;
  // The other bag's entries over this one's, keeping their optional marks.
  void merge(const QoeFields& other);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  std::vector<std::string> optionalKeys_;
};

// The value of the first field named `key`, or null; valid until the bag changes.
const QoeValue* qoeFind(const QoeFields& fields, const std::string& key);
// The field as a number when it is an integer or double, finite and not negative.
std::optional<double> qoeValidMetric(const QoeFields& fields, const std::string& key);

enum class QoeRecordType : int32_t { kSessionStart = 0, kPeriodReport = 1, kEvent = 2, kSessionEnd = 3 };

enum class QoeSessionType : int32_t {
  kLivePush = 0,
  kLivePull = 1,
  kRtmpPush = 2,
  kRtcPush = 3,
  kRtmpPull = 4,
  kRtcPull = 5,
  kVodPlay = 6,
  kRtcPublish = 7,
  kRtcSubscribe = 8,
  kRtcCall = 9,
  kInteractiveCall = 10,
};

enum class QoeNetworkType : int32_t { kUnknown = 0, kWifi = 1, kCellular = 2, kEthernet = 3, kOther = 4 };

enum class QoeDropReason : int32_t {
  kQueueCapacity = 0,
  kSensitiveOrOversized = 1,
  kRecordExpired = 2,
  kRetryExpired = 3,
  kRuntimeReleased = 4,
  kCollectionDisabled = 5,
  kPreparationFailed = 6,
  kPoisonBatch = 7,
  kTerminalFailure = 8,
};
inline constexpr int kQoeDropReasonCount = 9;

const char* toWireName(QoeRecordType type);
const char* toWireName(QoeSessionType type);
const char* toWireName(QoeNetworkType type);
const char* toWireName(QoeDropReason reason);

struct QoeRecord {
  QoeRecordType type = QoeRecordType::kEvent;
  std::string sessionId;
  uint32_t seq = 0;
  int64_t ts = 0;
  QoeSessionType sessionType = QoeSessionType::kRtcCall;
  std::optional<std::string> eventType;
  QoeFields fields;

  // The wire fields: the header, then the own fields (header keys, none
  // values, ids outside calls and disabled optional fields left out).
  QoeFields toFieldMap() const;
  // An event whose type is "ERROR" in any letter case.
  bool isErrorEvent() const;
  // A session end or an error event: worth an early upload.
  bool isImmediateTrigger() const;
};

struct QoeMetricsSnapshot {
  int64_t produced = 0;
  int64_t enqueued = 0;
  std::map<QoeDropReason, int64_t> dropped;
  int64_t batchSuccess = 0;
  int64_t batchRetry = 0;
  int64_t batchRejected = 0;
  int64_t batchDeferred = 0;
  int64_t queueHighWater = 0;
};

// Counters of one runtime; free-threaded.
class QoeMetrics {
 public:
  std::atomic<int64_t> produced{0};
  std::atomic<int64_t> enqueued{0};
  std::atomic<int64_t> dropped[kQoeDropReasonCount] = {};
  std::atomic<int64_t> batchSuccess{0};
  std::atomic<int64_t> batchRetry{0};
  std::atomic<int64_t> batchRejected{0};
  std::atomic<int64_t> batchDeferred{0};
  std::atomic<int64_t> queueHighWater{0};

  void addDropped(QoeDropReason reason, int64_t count);
  void raiseHighWater(int64_t length);
  QoeMetricsSnapshot snapshot() const;
  // The metrics line, at verbose severity.
  std::string describe(const std::string& reason) const;
  void logSnapshot(const std::string& reason) const;
};

// Process-wide optional fields enabled by the remote configuration (a comma
// separated list). Free-threaded.
void setOptionalFields(const std::string& csv);
bool isOptionalFieldEnabled(const std::string& name);
size_t enabledOptionalFieldCount();

}  // namespace orvan::qoe
