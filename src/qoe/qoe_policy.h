// The QoE policy in force (periods, upload pacing, retries, grading), its
// parser from the remote configuration's "qoeSample" object, and the
// process-wide slot through which the refresher publishes that object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qoe/qoe_batch_json.h"
#include "qoe/qoe_quality.h"

namespace orvan::qoe {

struct OrvanQoEConfig {
  std::string uploadUrl;
  int64_t sampleIntervalMs = 5000;
  int64_t uploadIntervalMs = 2000;
  int32_t queueCapacity = 100;
  bool enabled = true;
};

struct QoeUploadPolicy {
  int64_t uploadIntervalMs = 2000;
  int32_t batchSize = 20;
  int32_t maxAttempts = 3;
  int64_t batchMaxAgeMs = 60000;
  int64_t retryMaxDelayMs = 30000;
};

struct QoePolicySnapshot {
  int64_t livePeriodMs = 60000;
  int64_t uploadIntervalMs = 2000;
  int32_t batchSize = 20;
  int32_t maxAttempts = 3;
  int64_t batchMaxAgeMs = 60000;
  int64_t retryMaxDelayMs = 30000;
  QoeSampleMode sampleMode = QoeSampleMode::kFull;
  int64_t liveJitterMs = 10000;
  int64_t vodCheckpointMs = 300000;
  QoeQualityPolicy qualityPolicy;

  static QoePolicySnapshot defaults(const OrvanQoEConfig& config);
  QoeUploadPolicy uploadPolicy() const;
};

// None: the object is rejected whole.
std::optional<QoePolicySnapshot> parseQoePolicySnapshot(const nlohmann::json& json,
                                                        const QoePolicySnapshot& fallback, int64_t nowMs);

// The collection switch of a published object: its "qoe_enabled" member when
// that is a boolean, else on.
bool qoeCollectionEnabledBy(const nlohmann::json* sample);

struct RemoteQoeSample {
  uint64_t generation = 0;
  std::shared_ptr<const nlohmann::json> sample;
};

// Free-threaded.
void publishRemoteQoeSample(std::shared_ptr<const nlohmann::json> sample);
RemoteQoeSample latestRemoteQoeSample();

}  // namespace orvan::qoe
