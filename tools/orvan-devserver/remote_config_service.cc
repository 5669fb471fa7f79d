#include "remote_config_service.h"

#include "wire/json_limits.h"

namespace orvan::internal {
namespace {

constexpr char kConfigPath[] = "/live/sdk/config";
constexpr char kControlPath[] = "/_dev/remote-config";
constexpr int64_t kMaxDelayMs = 10 * 60 * 1000;

}  // namespace

nlohmann::json RemoteConfigAnswer::toJson() const {
  return {{"status", status}, {"body", body}, {"delay_ms", delay.count()}};
}

bool ParseRemoteConfigAnswer(const nlohmann::json& json, RemoteConfigAnswer* out, std::string* error) {
  if (!json.is_object()) {
    *error = "a remote-configuration answer is a JSON object";
    return false;
  }
  RemoteConfigAnswer answer;
  if (auto it = json.find("status"); it != json.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 100 || it->get<int64_t>() > 599) {
      *error = "\"status\" must be an integer from 100 to 599";
      return false;
    }
    answer.status = it->get<int>();
  }
  if (auto it = json.find("delay_ms"); it != json.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > kMaxDelayMs) {
      *error = "\"delay_ms\" must be an integer from 0 to " + std::to_string(kMaxDelayMs);
      return false;
    }
    answer.delay = std::chrono::milliseconds(it->get<int64_t>());
  }
  const bool hasJson = json.contains("json");
  const bool hasBody = json.contains("body");
  if (hasJson && hasBody) {
    *error = "give \"json\" or \"body\", not both";
    return false;
  }
  if (hasJson) answer.body = json["json"].dump();
  if (hasBody) {
    if (!json["body"].is_string()) {
      *error = "\"body\" must be a string";
      return false;
    }
    answer.body = json["body"].get<std::string>();
  }
  *out = std::move(answer);
  return true;
}

HttpResponse RemoteConfigService::fetch(const HttpRequest& request) const {
  if (!request.queryParam("install_id")) return HttpResponse::Error(400, "the install_id parameter is required");
  HttpResponse response = HttpResponse::Text(answer_.status, answer_.body, "application/json");
  response.delay = answer_.delay;
  return response;
}

void RemoteConfigService::addRoutes(HttpRouter& router) {
  router.add("GET", kConfigPath, [this](const HttpRequest& request) { return fetch(request); });
  router.add("GET", kControlPath, [this](const HttpRequest&) { return HttpResponse::Json(200, answer_.toJson()); });
  router.add("POST", kControlPath, [this](const HttpRequest& request) {
    const nlohmann::json json = wire::ParseJsonBounded(request.body);
    if (json.is_discarded()) return HttpResponse::BadJsonBody();
    RemoteConfigAnswer answer;
    std::string error;
    if (!ParseRemoteConfigAnswer(json, &answer, &error)) return HttpResponse::Error(400, error);
    answer_ = std::move(answer);
    return HttpResponse::Json(200, answer_.toJson());
  });
  router.add("DELETE", kControlPath, [this](const HttpRequest&) {
    answer_ = RemoteConfigAnswer();
    return HttpResponse::Json(200, {{"ok", true}});
  });
}

}  // namespace orvan::internal
