#include "telemetry_service.h"

#include <chrono>
#include <set>

#include "wire/json_limits.h"
#include "wire/qoe_record_id.h"

namespace orvan::internal {
namespace {

constexpr char kIngestPath[] = "/v2/qoe/batch";
constexpr char kSessionsPath[] = "/_dev/qoe/sessions";
constexpr char kRecordsPath[] = "/_dev/qoe/records";
constexpr char kFaultsPath[] = "/_dev/qoe/faults";
constexpr char kStatsPath[] = "/_dev/qoe/stats";
// The SDK sends at most 64 records a batch.
constexpr size_t kMaxBatchRecords = 64;
constexpr int64_t kMaxDelayMs = 10 * 60 * 1000;
constexpr int64_t kDefaultSessionListLimit = 50;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpResponse Answer(int status, const std::string& message) {
  return HttpResponse::Json(status, {{"code", status}, {"message", message}});
}

bool IsText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

bool IsInteger(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer();
}

bool IsDecimal(const std::string& text) {
  if (text.empty() || text.size() > 19) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string CheckQoeBatch(const nlohmann::json& batch, const std::string& channel,
                          std::vector<StoredQoeRecord>* records) {
  if (!batch.is_object()) return "the batch is not a JSON object";
  if (!IsInteger(batch, "schemaVersion") || batch["schemaVersion"] != 2) return "schemaVersion must be 2";
  for (const char* key : {"batchId", "platform", "appPackage", "appName", "appVersion", "sdkVersion", "installId"}) {
    if (!IsText(batch, key)) return std::string(key) + " must be a string";
  }
  if (batch["batchId"].get<std::string>().empty()) return "batchId must not be empty";
  if (!IsInteger(batch, "sentTs")) return "sentTs must be an integer";
  auto events = batch.find("events");
  if (events == batch.end() || !events->is_array()) return "events must be an array";
  if (events->size() > kMaxBatchRecords) return "more than 64 events";
  static const std::set<std::string> kTypes = {"session_start", "period_report", "event", "session_end"};
  const std::string appPackage = batch["appPackage"].get<std::string>();
  std::set<std::string> ids;
  for (const nlohmann::json& e : *events) {
    if (!e.is_object()) return "an event is not an object";
    if (!IsText(e, "type") || kTypes.count(e["type"].get<std::string>()) == 0) return "unknown record type";
    if (!IsText(e, "sessionId") || e["sessionId"].get<std::string>().empty()) return "sessionId missing";
    if (!IsInteger(e, "seq") || e["seq"].get<int64_t>() < 0) return "seq must be a non-negative integer";
    if (!IsInteger(e, "ts")) return "ts must be an integer";
    if (!IsText(e, "sessionType")) return "sessionType missing";
    const std::string type = e["type"].get<std::string>();
    if (type == "event" && !IsText(e, "eventType")) return "an event without eventType";
    if (!IsText(e, "recordScope")) return "recordScope missing";
    if (!IsText(e, "recordId")) return "recordId missing";
    std::optional<std::string> peer;
    if (IsText(e, "peerUserId")) peer = e["peerUserId"].get<std::string>();
    // Hashed as the SDK hashes it: trimmed, non-ASCII ids in Unicode form C.
    peer = wire::QoeIdentityPeerId(peer);
    const std::string scope = e["recordScope"].get<std::string>();
    if (scope != (peer ? "PEER" : "SESSION")) return "recordScope does not match the peer";
    const std::string id = e["recordId"].get<std::string>();
    const std::optional<std::string> expected =
        wire::QoeRecordId(channel, appPackage, e["sessionId"].get<std::string>(), peer, e["seq"].get<uint64_t>(), type);
    if (expected != id) {
      return "record_id_mismatch";
    }
    if (!ids.insert(id).second) return "a record id twice in one batch";
    StoredQoeRecord r;
    r.recordId = id;
    r.sessionId = e["sessionId"].get<std::string>();
    r.seq = e["seq"].get<int64_t>();
    r.type = type;
    r.eventType = IsText(e, "eventType") ? e["eventType"].get<std::string>() : "";
    r.sessionType = e["sessionType"].get<std::string>();
    r.ts = e["ts"].get<int64_t>();
    r.json = e.dump();
    records->push_back(std::move(r));
  }
  return "";
}

TelemetryService::TelemetryService(TelemetryOptions options, std::unique_ptr<TelemetryStore> store)
    : options_(std::move(options)), store_(std::move(store)) {}

HttpResponse TelemetryService::ingest(const HttpRequest& request) {
  HttpResponse response;
  if (failStatus_ != 0 && failuresLeft_ != 0) {
    if (failuresLeft_ > 0) --failuresLeft_;
    response = failBody_.empty() ? Answer(failStatus_, "scripted failure")
                                 : HttpResponse::Text(failStatus_, failBody_, "application/json");
    if (!retryAfter_.empty()) response.headers.emplace_back("Retry-After", retryAfter_);
  } else if (request.header("Content-Type").rfind("application/json", 0) != 0) {
    response = Answer(415, "unsupported_media_type");
  } else if (request.header("X-QoE-Key").empty() ||
             (!options_.ingestKey.empty() && request.header("X-QoE-Key") != options_.ingestKey)) {
    response = Answer(401, "invalid_key");
  } else if (!IsDecimal(request.header("X-QoE-Client-Now"))) {
    response = Answer(400, "X-QoE-Client-Now must be a decimal time in ms");
  } else {
    const nlohmann::json batch = wire::ParseJsonBounded(request.body);
    std::vector<StoredQoeRecord> records;
    const std::string problem = batch.is_discarded() ? "the body is not JSON" : CheckQoeBatch(batch, options_.channel, &records);
    if (!problem.empty()) {
      ++rejected_;
      response = Answer(400, problem);
    } else {
      const int64_t added = store_->addBatch(batch["batchId"], batch["installId"], batch["appPackage"],
                                             batch["sdkVersion"], nowMs(), records);
      response = HttpResponse::Json(200, {{"code", 0},
                                          {"accepted", static_cast<int64_t>(records.size())},
                                          {"stored", added},
                                          {"serverTime", nowMs()}});
    }
  }
  response.delay = delay_;
  return response;
}

nlohmann::json TelemetryService::faults() const {
  return {{"status", failStatus_},
          {"failures_left", failuresLeft_},
          {"retry_after", retryAfter_},
          {"body", failBody_},
          {"delay_ms", delay_.count()}};
}

HttpResponse TelemetryService::setFaults(const HttpRequest& request) {
  const nlohmann::json json = wire::ParseJsonBounded(request.body);
  if (json.is_discarded()) return HttpResponse::BadJsonBody();
  if (!json.is_object()) return HttpResponse::Error(400, "a JSON object is expected");
  int status = 0;
  int64_t count = -1;
  std::string retryAfter;
  std::string body;
  int64_t delay = 0;
  if (auto it = json.find("status"); it != json.end()) {
    if (!it->is_number_integer() || (it->get<int64_t>() != 0 && (it->get<int64_t>() < 100 || it->get<int64_t>() > 599))) {
      return HttpResponse::Error(400, "\"status\" must be 0 or an integer from 100 to 599");
    }
    status = it->get<int>();
  }
  if (auto it = json.find("count"); it != json.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 1) return HttpResponse::Error(400, "\"count\" must be at least 1");
    count = it->get<int64_t>();
  }
  if (auto it = json.find("retry_after"); it != json.end()) {
    if (!it->is_string() || it->get<std::string>().size() > 64) {
      return HttpResponse::Error(400, "\"retry_after\" must be a short string");
    }
    retryAfter = it->get<std::string>();
  }
  if (auto it = json.find("body"); it != json.end()) {
    if (!it->is_string()) return HttpResponse::Error(400, "\"body\" must be a string");
    body = it->get<std::string>();
  }
  if (auto it = json.find("delay_ms"); it != json.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > kMaxDelayMs) {
      return HttpResponse::Error(400, "\"delay_ms\" must be an integer from 0 to " + std::to_string(kMaxDelayMs));
    }
    delay = it->get<int64_t>();
  }
  failStatus_ = status;
  failuresLeft_ = status == 0 ? 0 : count;
  retryAfter_ = retryAfter;
  failBody_ = body;
  delay_ = std::chrono::milliseconds(delay);
  return HttpResponse::Json(200, faults());
}

void TelemetryService::addRoutes(HttpRouter& router) {
  router.add("POST", kIngestPath, [this](const HttpRequest& request) { return ingest(request); });
  router.add("GET", kSessionsPath, [this](const HttpRequest& request) {
    int64_t limit = kDefaultSessionListLimit;
    if (std::optional<std::string> text = request.queryParam("limit")) {
      if (!IsDecimal(*text) || std::stoll(*text) < 1 || std::stoll(*text) > 10000) {
        return HttpResponse::Error(400, "limit must be 1 to 10000");
      }
      limit = std::stoll(*text);
    }
    return HttpResponse::Json(200, {{"sessions", store_->recentSessions(limit)}});
  });
  router.add("GET", kRecordsPath, [this](const HttpRequest& request) {
    std::optional<std::string> session = request.queryParam("session");
    if (!session || session->empty()) return HttpResponse::Error(400, "the session parameter is required");
    return HttpResponse::Json(200, {{"sessionId", *session}, {"records", store_->sessionRecords(*session)}});
  });
  router.add("GET", kStatsPath, [this](const HttpRequest&) {
    nlohmann::json totals = store_->totals();
    totals["rejectedBatches"] = rejected_;
    return HttpResponse::Json(200, totals);
  });
  router.add("DELETE", kStatsPath, [this](const HttpRequest&) {
    store_->clear();
    rejected_ = 0;
    return HttpResponse::Json(200, {{"ok", true}});
  });
  router.add("GET", kFaultsPath, [this](const HttpRequest&) { return HttpResponse::Json(200, faults()); });
  router.add("POST", kFaultsPath, [this](const HttpRequest& request) { return setFaults(request); });
  router.add("DELETE", kFaultsPath, [this](const HttpRequest&) {
    failStatus_ = 0;
    failuresLeft_ = 0;
    retryAfter_.clear();
    failBody_.clear();
    delay_ = std::chrono::milliseconds(0);
    return HttpResponse::Json(200, faults());
  });
}

}  // namespace orvan::internal
