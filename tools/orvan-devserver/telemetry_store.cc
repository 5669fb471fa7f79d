#include "telemetry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvan::internal {
namespace {

constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS qoe_batches (
  batch_id TEXT PRIMARY KEY, install_id TEXT NOT NULL, app_package TEXT NOT NULL,
  sdk_version TEXT NOT NULL, received_at INTEGER NOT NULL, records INTEGER NOT NULL, deliveries INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS qoe_records (
  record_id TEXT PRIMARY KEY, batch_id TEXT NOT NULL, install_id TEXT NOT NULL, session_id TEXT NOT NULL,
  seq INTEGER NOT NULL, type TEXT NOT NULL, event_type TEXT NOT NULL, session_type TEXT NOT NULL,
  ts INTEGER NOT NULL, received_at INTEGER NOT NULL, copies INTEGER NOT NULL DEFAULT 1, json TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS qoe_records_session ON qoe_records(session_id, seq);
CREATE INDEX IF NOT EXISTS qoe_records_received ON qoe_records(received_at);
)sql";

// One prepared statement, finalized on scope exit. A failing call throws:
// the request answers 500.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, const std::string& text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(sqlite3_errmsg(db_));
  }
  std::string text(int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  int64_t integer(int i) { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

std::unique_ptr<TelemetryStore> TelemetryStore::Open(const std::string& path, int64_t maxRecords,
                                                     std::string* error) {
  if (path != ":memory:") {
    // User-only before SQLite sees it: records carry user and room ids.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = "cannot open " + path + ": " + std::strerror(errno);
      return nullptr;
    }
    ::close(fd);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<TelemetryStore> store(new TelemetryStore(db, maxRecords));
  try {
    store->exec(kSchema);
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return nullptr;
  }
  return store;
}

TelemetryStore::~TelemetryStore() { sqlite3_close(db_); }

void TelemetryStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "error";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

int64_t TelemetryStore::addBatch(const std::string& batchId, const std::string& installId,
                                 const std::string& appPackage, const std::string& sdkVersion, int64_t receivedAtMs,
                                 const std::vector<StoredQoeRecord>& records) {
  exec("BEGIN");
  int64_t added = 0;
  try {
    Statement(db_,
              "INSERT INTO qoe_batches VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1) "
              "ON CONFLICT(batch_id) DO UPDATE SET deliveries = deliveries + 1")
        .bind(1, batchId)
        .bind(2, installId)
        .bind(3, appPackage)
        .bind(4, sdkVersion)
        .bind(5, receivedAtMs)
        .bind(6, static_cast<int64_t>(records.size()))
        .step();
    for (const StoredQoeRecord& r : records) {
      Statement insert(db_,
                       "INSERT INTO qoe_records (record_id, batch_id, install_id, session_id, seq, type, event_type, "
                       "session_type, ts, received_at, json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                       "ON CONFLICT(record_id) DO UPDATE SET copies = copies + 1");
      insert.bind(1, r.recordId).bind(2, batchId).bind(3, installId).bind(4, r.sessionId).bind(5, r.seq);
      insert.bind(6, r.type).bind(7, r.eventType).bind(8, r.sessionType).bind(9, r.ts).bind(10, receivedAtMs);
      insert.bind(11, r.json).step();
      if (sqlite3_changes(db_) > 0) {
        Statement copies(db_, "SELECT copies FROM qoe_records WHERE record_id = ?1");
        copies.bind(1, r.recordId);
        if (copies.step() && copies.integer(0) == 1) ++added;
      }
    }
    // The bound: the oldest records go first.
    Statement(db_,
              "DELETE FROM qoe_records WHERE rowid IN (SELECT rowid FROM qoe_records ORDER BY received_at, rowid "
              "LIMIT max(0, (SELECT count(*) FROM qoe_records) - ?1))")
        .bind(1, maxRecords_)
        .step();
    // Batch rows are held to the same bound: without it they grew for as
    // long as the server ran.
    Statement(db_,
              "DELETE FROM qoe_batches WHERE rowid IN (SELECT rowid FROM qoe_batches ORDER BY received_at, rowid "
              "LIMIT max(0, (SELECT count(*) FROM qoe_batches) - ?1))")
        .bind(1, maxRecords_)
        .step();
    exec("COMMIT");
  } catch (...) {
    exec("ROLLBACK");
    throw;
  }
  return added;
}

nlohmann::json TelemetryStore::recentSessions(int64_t limit) {
  Statement s(db_,
              "SELECT session_id, session_type, count(*), min(ts), max(ts), sum(type = 'session_end'), "
              "max(install_id), max(received_at) AS last FROM qoe_records GROUP BY session_id "
              "ORDER BY last DESC LIMIT ?1");
  s.bind(1, limit);
  nlohmann::json sessions = nlohmann::json::array();
  while (s.step()) {
    sessions.push_back({{"sessionId", s.text(0)},
                        {"sessionType", s.text(1)},
                        {"records", s.integer(2)},
                        {"firstTs", s.integer(3)},
                        {"lastTs", s.integer(4)},
                        {"ended", s.integer(5) > 0},
                        {"installId", s.text(6)}});
  }
  return sessions;
}

nlohmann::json TelemetryStore::sessionRecords(const std::string& sessionId) {
  Statement s(db_, "SELECT json, copies, batch_id FROM qoe_records WHERE session_id = ?1 ORDER BY seq");
  s.bind(1, sessionId);
  nlohmann::json records = nlohmann::json::array();
  while (s.step()) {
    nlohmann::json record = nlohmann::json::parse(s.text(0), nullptr, false);
    if (!record.is_object()) continue;
    record["copies"] = s.integer(1);
    record["batchId"] = s.text(2);
    records.push_back(std::move(record));
  }
  return records;
}

nlohmann::json TelemetryStore::totals() {
  Statement batches(db_, "SELECT count(*), coalesce(sum(deliveries), 0) FROM qoe_batches");
  batches.step();
  Statement records(db_, "SELECT count(*), coalesce(sum(copies > 1), 0) FROM qoe_records");
  records.step();
  return {{"batches", batches.integer(0)},
          {"batchDeliveries", batches.integer(1)},
          {"records", records.integer(0)},
          {"recordsReceivedMoreThanOnce", records.integer(1)}};
}

void TelemetryStore::clear() { exec("DELETE FROM qoe_records; DELETE FROM qoe_batches;"); }

}  // namespace orvan::internal
