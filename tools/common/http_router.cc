#include "http_router.h"

namespace orvan::internal {

void HttpRouter::add(std::string method, std::string path, HttpHandler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

HttpResponse HttpRouter::dispatch(const HttpRequest& request) const {
  for (const Route& route : routes_) {
    if (route.path == request.path && route.method == request.method) return route.handler(request);
  }
  return *refusal(request);
}

std::optional<HttpResponse> HttpRouter::refusal(const HttpRequest& request) const {
  std::string allowed;
  for (const Route& route : routes_) {
    if (route.path != request.path) continue;
    if (route.method == request.method) return std::nullopt;
    allowed += (allowed.empty() ? "" : ", ") + route.method;
  }
  if (allowed.empty()) return HttpResponse::Error(404, "no such endpoint");
  HttpResponse response = HttpResponse::Error(405, "use " + allowed);
  response.headers.emplace_back("Allow", allowed);
  return response;
}

}  // namespace orvan::internal
