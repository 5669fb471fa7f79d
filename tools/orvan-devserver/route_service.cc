#include "route_service.h"

#include <cstdint>

#include "wire/json_limits.h"

namespace orvan::internal {
namespace {

constexpr char kRoutePath[] = "/live/sdk/node-ip/external";
constexpr char kControlPath[] = "/_dev/node-ip/external";
constexpr int64_t kMaxDelayMs = 10 * 60 * 1000;

}  // namespace

nlohmann::json RouteAnswer::toJson() const {
  nlohmann::json out = {{"route_mode", routeMode},
                        {"protocol_version", protocolVersion},
                        {"status", status},
                        {"delay_ms", delay.count()}};
  if (connectHost) out["connect_host"] = *connectHost;
  if (connectPort) out["connect_port"] = *connectPort;
  if (requestId) out["request_id"] = *requestId;
  if (body) out["body"] = *body;
  return out;
}

bool ParseRouteAnswer(const nlohmann::json& json, RouteAnswer* out, std::string* error) {
  if (!json.is_object()) {
    *error = "a route answer is a JSON object";
    return false;
  }
  RouteAnswer answer;
  for (const auto& [key, value] : json.items()) {
    if (key == "route_mode" || key == "connect_host" || key == "request_id" || key == "body") {
      if (!value.is_string()) {
        *error = "\"" + key + "\" must be a string";
        return false;
      }
      const std::string text = value.get<std::string>();
      if (key == "route_mode") answer.routeMode = text;
      if (key == "connect_host") answer.connectHost = text;
      if (key == "request_id") answer.requestId = text;
      if (key == "body") answer.body = text;
    } else if (key == "connect_port" || key == "protocol_version" || key == "status" || key == "delay_ms") {
      const int64_t low = key == "status" ? 100 : key == "delay_ms" ? 0 : INT32_MIN;
      const int64_t high = key == "status" ? 599 : key == "delay_ms" ? kMaxDelayMs : INT32_MAX;
      if (!value.is_number_integer() || value.get<int64_t>() < low || value.get<int64_t>() > high) {
        *error = "\"" + key + "\" must be an integer from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
      }
      const int64_t n = value.get<int64_t>();
      if (key == "connect_port") answer.connectPort = n;
      if (key == "protocol_version") answer.protocolVersion = n;
      if (key == "status") answer.status = static_cast<int>(n);
      if (key == "delay_ms") answer.delay = std::chrono::milliseconds(n);
    } else {
      *error = "unknown member \"" + key + "\"";
      return false;
    }
  }
  *out = std::move(answer);
  return true;
}

HttpResponse RouteService::confirm(const HttpRequest& request) const {
  const nlohmann::json json = wire::ParseJsonBounded(request.body);
  if (json.is_discarded()) return HttpResponse::BadJsonBody();
  auto isString = [&](const char* key) { return json.is_object() && json.contains(key) && json[key].is_string(); };
  if (!isString("scheme") || !isString("host") || !isString("resource_path") || !isString("request_id") ||
      !json.contains("protocol_version") || !json["protocol_version"].is_number_integer()) {
    return HttpResponse::Error(400, "a route request needs scheme, host, resource_path, request_id and protocol_version");
  }
  HttpResponse response;
  if (answer_.body) {
    response = HttpResponse::Text(answer_.status, *answer_.body, "application/json");
  } else {
    nlohmann::json body = {{"protocol_version", answer_.protocolVersion},
                           {"request_id", answer_.requestId ? *answer_.requestId : json["request_id"].get<std::string>()},
                           {"route_mode", answer_.routeMode}};
    if (answer_.connectHost) body["connect_host"] = *answer_.connectHost;
    if (answer_.connectPort) body["connect_port"] = *answer_.connectPort;
    response = HttpResponse::Json(answer_.status, body);
  }
  response.delay = answer_.delay;
  return response;
}

void RouteService::addRoutes(HttpRouter& router) {
  router.add("POST", kRoutePath, [this](const HttpRequest& request) { return confirm(request); });
  router.add("GET", kControlPath, [this](const HttpRequest&) { return HttpResponse::Json(200, answer_.toJson()); });
  router.add("POST", kControlPath, [this](const HttpRequest& request) {
    const nlohmann::json json = wire::ParseJsonBounded(request.body);
    if (json.is_discarded()) return HttpResponse::BadJsonBody();
    RouteAnswer answer;
    std::string error;
    if (!ParseRouteAnswer(json, &answer, &error)) return HttpResponse::Error(400, error);
    answer_ = std::move(answer);
    return HttpResponse::Json(200, answer_.toJson());
  });
  router.add("DELETE", kControlPath, [this](const HttpRequest&) {
    answer_ = RouteAnswer();
    return HttpResponse::Json(200, {{"ok", true}});
  });
}

}  // namespace orvan::internal
