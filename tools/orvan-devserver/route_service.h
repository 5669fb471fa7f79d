// The routing service behind the Tarvik proxy: POST /live/sdk/node-ip/external
// confirms a third-party rtmp(s) address with one configurable answer
// (passthrough, or a sink with its connect host and port; or a failure: a
// status, a raw body, another request id, a delay). POST /_dev/node-ip/external
// sets it, GET shows it, DELETE goes back to passthrough.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http_router.h"

namespace orvan::internal {

struct RouteAnswer {
  std::string routeMode = "passthrough";
  std::optional<std::string> connectHost;
  std::optional<int64_t> connectPort;
  int64_t protocolVersion = 1;
  // Sent instead of the request's own id (a mismatch) when set.
  std::optional<std::string> requestId;
  int status = 200;
  std::chrono::milliseconds delay{0};
  // Sent as is instead of the JSON answer (for malformed answers).
  std::optional<std::string> body;

  nlohmann::json toJson() const;
};

// `json`: {"route_mode"?, "connect_host"?, "connect_port"?, "protocol_version"?,
// "request_id"?, "status"?, "delay_ms"?, "body"?}. Absent members keep the defaults.
bool ParseRouteAnswer(const nlohmann::json& json, RouteAnswer* out, std::string* error);

// Thread contract: used on the server's thread only.
class RouteService {
 public:
  void addRoutes(HttpRouter& router);
  // 400 unless the body is a route request: a JSON object with the string
  // "scheme", "host", "resource_path" and "request_id" and the integer "protocol_version".
  HttpResponse confirm(const HttpRequest& request) const;

 private:
  RouteAnswer answer_;
};

}  // namespace orvan::internal
