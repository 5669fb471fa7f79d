// The batch document posted to the QoE ingest service, written by hand so
// that it is byte-exact, the record id that lets the service drop a record
// sent twice, and the scanner of the service's replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qoe/qoe_fields.h"

namespace orvan::qoe {

// One record waiting for upload: the record and when it was accepted
// (monotonic ms).
struct QoeQueuedRecord {
  QoeRecord record;
  int64_t enqueuedAtMs = 0;
};

struct QoeBatch {
  int32_t schemaVersion = 2;
  std::string batchId;
  std::string platform = "mac";
  std::string appPackage;
  std::string appName;
  std::string appVersion;
  std::string sdkVersion;
  std::string installId;
  int64_t sentTs = 0;
  std::vector<QoeQueuedRecord> records;
};

enum class QoeSampleMode : int32_t { kFull = 0, kSummaryOnly = 1 };

struct QoeUploadResponse {
  std::optional<int32_t> code;
  std::optional<std::string> message;
  std::optional<int32_t> accepted;
  std::optional<int64_t> serverTime;
  std::optional<int64_t> sampleIntervalMs;
  std::optional<QoeSampleMode> sampleMode;
};

class QoePayloadEncoder {
 public:
  virtual ~QoePayloadEncoder() = default;
  virtual std::string encode(const QoeBatch& batch) const = 0;
};

class QoeResponseParser {
 public:
  virtual ~QoeResponseParser() = default;
  virtual QoeUploadResponse parse(const std::string& body) const = 0;
};

class QoeJsonPayloadEncoder final : public QoePayloadEncoder {
 public:
  std::string encode(const QoeBatch& batch) const override;
};

class QoeJsonResponseParser final : public QoeResponseParser {
 public:
  QoeUploadResponse parse(const std::string& body) const override;
};

// The process's SDK channel that record ids are hashed with; "orvanstaging"
// until the QoE entry sets the configured one. Guarded by its own mutex.
std::string qoeSdkChannel();
void setQoeSdkChannel(const std::string& channel);

// SHA-256 (lower-case hex) over the record's identity; none for a seq that
// does not fit 32 bits.
std::optional<std::string> computeRecordId(const std::string& channel, const std::string& appPackage,
                                           const std::string& sessionId,
                                           const std::optional<std::string>& peerUserId, uint64_t seq,
                                           const std::string& recordType);
// Blanks and control bytes cut at both ends; non-ASCII brought to NFC; none
// when nothing is left.
std::optional<std::string> qoeIdentityPeerUserId(const std::optional<std::string>& peerUserId);

// Pieces of the writer, shared with tests and the collector's checks.
std::string qoeJsonString(const std::string& text);
// `text` with each byte that belongs to no well-formed UTF-8 sequence replaced
// by U+FFFD, as qoeJsonString writes it: identity texts are hashed in this
// form so that the record id matches the document.
std::string qoeWellFormedUtf8(const std::string& text);
// "%.6f" with trailing zeros cut; none when not finite.
std::optional<std::string> qoeJsonDouble(double value);

}  // namespace orvan::qoe
