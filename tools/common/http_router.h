// Routes requests to handlers by method and exact path.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http_message.h"

namespace orvan::internal {

// Runs on the server's thread; may throw (the server answers 500).
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Thread contract: built before the server starts, then only read.
class HttpRouter {
 public:
  void add(std::string method, std::string path, HttpHandler handler);
  // The handler of the request's method and path; 404 for an unknown path,
  // 405 (with Allow) for a known path asked with another method.
  HttpResponse dispatch(const HttpRequest& request) const;
  // The 404 or 405 that dispatch() would answer, or std::nullopt when a
  // handler takes the request: usable before the body is read.
  std::optional<HttpResponse> refusal(const HttpRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace orvan::internal
