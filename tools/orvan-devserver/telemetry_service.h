// The quality-telemetry collector: POST /v2/qoe/batch takes the SDK's batch
// documents (checked against the format, record ids recomputed) into a
// TelemetryStore; the control interface lists sessions and their records and
// scripts failures for retry tests (refuse, delay, fail the next N batches).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http_router.h"
#include "telemetry_store.h"

namespace orvan::internal {

struct TelemetryOptions {
  // SQLite file; ":memory:" keeps nothing across a restart.
  std::string dbPath = ":memory:";
  // The channel record ids are hashed with.
  std::string channel = "orvanstaging";
  // When set, the X-QoE-Key every batch must carry (else any non-empty key).
  std::string ingestKey;
  int64_t maxRecords = 100000;
};

// The problem of a batch document, or empty when it is well-formed; fills
// `records` for storing.
std::string CheckQoeBatch(const nlohmann::json& batch, const std::string& channel,
                          std::vector<StoredQoeRecord>* records);

// Thread contract: used on the server's thread only.
class TelemetryService {
 public:
  TelemetryService(TelemetryOptions options, std::unique_ptr<TelemetryStore> store);
  void addRoutes(HttpRouter& router);

 private:
  HttpResponse ingest(const HttpRequest& request);
  HttpResponse setFaults(const HttpRequest& request);
  nlohmann::json faults() const;

  const TelemetryOptions options_;
  std::unique_ptr<TelemetryStore> store_;
  int64_t rejected_ = 0;
  // Scripted failures: the next `failuresLeft_` batches (all while negative)
  // are answered `failStatus_`; every answer waits `delay_`.
  int failStatus_ = 0;
  int64_t failuresLeft_ = 0;
  std::string retryAfter_;
  std::string failBody_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace orvan::internal
