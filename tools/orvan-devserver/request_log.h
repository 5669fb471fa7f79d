// Every request the services received, for tests to check exactly what a
// client sent: GET /_dev/requests[?path=P], DELETE /_dev/requests.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http_router.h"

namespace orvan::internal {

// Thread contract: used on the server's thread only.
class RequestLog {
 public:
  // Keeps the newest `capacity` requests, and no more than about `maxBytes`
  // of them (the oldest go first).
  RequestLog(size_t capacity, size_t maxBytes) : capacity_(capacity), maxBytes_(maxBytes) {}

  void record(const HttpRequest& request);
  void addRoutes(HttpRouter& router);

 private:
  struct Entry {
    nlohmann::json json;
    size_t bytes = 0;
  };

  HttpResponse list(const HttpRequest& request);

  size_t capacity_;
  size_t maxBytes_;
  size_t bytes_ = 0;
  std::deque<Entry> entries_;
  // The unfiltered list, built once per change and shared by every answer
  // that carries it, however many clients ask at once.
  std::shared_ptr<const std::string> allAnswer_;
};

}  // namespace orvan::internal
