// Every request the services received, for tests to check exactly what a
// client sent: GET /_dev/requests[?path=P], DELETE /_dev/requests.
#pragma once

#include <cstddef>
#include <deque>

#include <nlohmann/json.hpp>

#include "http_router.h"

namespace orvan::internal {

// Thread contract: used on the server's thread only.
class RequestLog {
 public:
  explicit RequestLog(size_t capacity) : capacity_(capacity) {}

  // Keeps the newest `capacity` requests.
  void record(const HttpRequest& request);
  void addRoutes(HttpRouter& router);

 private:
  size_t capacity_;
  std::deque<nlohmann::json> entries_;
};

}  // namespace orvan::internal
