// The configuration service behind the Tarvik proxy: GET /live/sdk/config
// answers one configurable reply (status, body, delay). POST /_dev/remote-config
// sets it, GET /_dev/remote-config shows it, DELETE /_dev/remote-config goes
// back to the default.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "http_router.h"

namespace orvan::internal {

struct RemoteConfigAnswer {
  int status = 200;
  // Sent as is, so that tests can serve malformed answers too.
  std::string body = R"({"version":0})";
  std::chrono::milliseconds delay{0};

  nlohmann::json toJson() const;
};

// `json`: {"status"?, "delay_ms"?, and at most one of "json" (any JSON value,
// sent compact) or "body" (text sent as is)}. Absent members keep the defaults.
bool ParseRemoteConfigAnswer(const nlohmann::json& json, RemoteConfigAnswer* out, std::string* error);

// Thread contract: used on the server's thread only.
class RemoteConfigService {
 public:
  void addRoutes(HttpRouter& router);
  HttpResponse fetch(const HttpRequest& request) const;

 private:
  RemoteConfigAnswer answer_;
};

}  // namespace orvan::internal
