#include "request_log.h"

namespace orvan::internal {
namespace {

constexpr size_t kMaxRecordedBodyBytes = 64 * 1024;

}  // namespace

void RequestLog::record(const HttpRequest& request) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({{"name", name}, {"value", value}});
  nlohmann::json entry = {{"method", request.method}, {"path", request.path}, {"query", request.query},
                          {"headers", std::move(headers)},
                          {"body", request.body.substr(0, kMaxRecordedBodyBytes)},
                          {"bodyBytes", request.body.size()}};
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_) entries_.pop_front();
}

void RequestLog::addRoutes(HttpRouter& router) {
  router.add("GET", "/_dev/requests", [this](const HttpRequest& request) {
    const std::optional<std::string> path = request.queryParam("path");
    nlohmann::json list = nlohmann::json::array();
    for (const nlohmann::json& entry : entries_) {
      if (!path || entry["path"] == *path) list.push_back(entry);
    }
    return HttpResponse::Json(200, {{"requests", std::move(list)}});
  });
  router.add("DELETE", "/_dev/requests", [this](const HttpRequest&) {
    const size_t cleared = entries_.size();
    entries_.clear();
    return HttpResponse::Json(200, {{"cleared", cleared}});
  });
}

}  // namespace orvan::internal
