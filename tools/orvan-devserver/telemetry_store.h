// Where the collector keeps the quality-telemetry records it accepted: one
// SQLite file (or memory), one row per record id, so a batch sent twice
// stores each record once and counts the copies.
//
// Thread contract: one thread (the server's) uses an instance.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace orvan::internal {

struct StoredQoeRecord {
  std::string recordId;
  std::string sessionId;
  int64_t seq = 0;
  std::string type;
  std::string eventType;
  std::string sessionType;
  int64_t ts = 0;
  std::string json;  // the record object as sent
};

class TelemetryStore {
 public:
  // ":memory:" or a file (created 0600); null with `error` set.
  static std::unique_ptr<TelemetryStore> Open(const std::string& path, int64_t maxRecords, std::string* error);
  ~TelemetryStore();
  TelemetryStore(const TelemetryStore&) = delete;
  TelemetryStore& operator=(const TelemetryStore&) = delete;

  // Stores a batch's records in one transaction; the number new to the store.
  int64_t addBatch(const std::string& batchId, const std::string& installId, const std::string& appPackage,
                   const std::string& sdkVersion, int64_t receivedAtMs, const std::vector<StoredQoeRecord>& records);
  // Newest first: {"sessionId","sessionType","records","firstTs","lastTs","ended","installId"}.
  nlohmann::json recentSessions(int64_t limit);
  // A session's records in seq order, each the object as sent plus "copies".
  nlohmann::json sessionRecords(const std::string& sessionId);
  // {"batches","records","copies"}: copies counts records received more than once.
  nlohmann::json totals();
  void clear();

 private:
  explicit TelemetryStore(sqlite3* db, int64_t maxRecords) : db_(db), maxRecords_(maxRecords) {}
  void exec(const char* sql);

  sqlite3* db_;
  const int64_t maxRecords_;
};

}  // namespace orvan::internal
