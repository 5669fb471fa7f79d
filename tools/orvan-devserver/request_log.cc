#include "request_log.h"

namespace orvan::internal {
namespace {

constexpr size_t kMaxRecordedBodyBytes = 64 * 1024;
// What an entry and each of its header fields cost beyond their text.
constexpr size_t kEntryOverheadBytes = 256;
constexpr size_t kFieldOverheadBytes = 96;

}  // namespace

void RequestLog::record(const HttpRequest& request) {
  const std::string body = request.body.substr(0, kMaxRecordedBodyBytes);
  size_t bytes = kEntryOverheadBytes + request.method.size() + request.path.size() + request.query.size() + body.size();
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) {
    headers.push_back({{"name", name}, {"value", value}});
    bytes += kFieldOverheadBytes + name.size() + value.size();
  }
  nlohmann::json entry = {{"method", request.method}, {"path", request.path}, {"query", request.query},
                          {"headers", std::move(headers)}, {"body", body}, {"bodyBytes", request.body.size()}};
  entries_.push_back(Entry{std::move(entry), bytes});
  bytes_ += bytes;
  while (entries_.size() > capacity_ || (bytes_ > maxBytes_ && entries_.size() > 1)) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
  allAnswer_.reset();
}

HttpResponse RequestLog::list(const HttpRequest& request) {
  const std::optional<std::string> path = request.queryParam("path");
  if (!path) {
    return HttpResponse::SharedJson(allAnswer_, [this] {
      nlohmann::json list = nlohmann::json::array();
      for (const Entry& entry : entries_) list.push_back(entry.json);
      return nlohmann::json{{"requests", std::move(list)}};
    });
  }
  nlohmann::json list = nlohmann::json::array();
  for (const Entry& entry : entries_) {
    if (entry.json["path"] == *path) list.push_back(entry.json);
  }
  return HttpResponse::Json(200, {{"requests", std::move(list)}});
}

void RequestLog::addRoutes(HttpRouter& router) {
  router.add("GET", "/_dev/requests", [this](const HttpRequest& request) { return list(request); });
  router.add("DELETE", "/_dev/requests", [this](const HttpRequest&) {
    const size_t cleared = entries_.size();
    entries_.clear();
    bytes_ = 0;
    allAnswer_.reset();
    return HttpResponse::Json(200, {{"cleared", cleared}});
  });
}

}  // namespace orvan::internal
