#include "dev_server.h"

#include <iostream>

namespace orvan::internal {
namespace {

constexpr char kControlPrefix[] = "/_dev/";

}  // namespace

DevServer::DevServer(const DevServerOptions& options, std::vector<NodeIpAnswer> nodeIpAnswers)
    : quiet_(options.quiet), requests_(options.maxRecordedRequests), nodeIp_(std::move(nodeIpAnswers)) {
  requests_.addRoutes(router_);
  nodeIp_.addRoutes(router_);
  remoteConfig_.addRoutes(router_);
}

HttpResponse DevServer::handle(const HttpRequest& request) {
  HttpResponse response;
  if (request.path.rfind(kControlPrefix, 0) == 0) {
    // The control interface changes what every client is told: local users only.
    response = request.fromLoopback ? router_.dispatch(request)
                                    : HttpResponse::Error(403, "the /_dev/ interface answers loopback clients only");
  } else {
    requests_.record(request);
    response = router_.dispatch(request);
  }
  if (!quiet_) {
    std::cerr << "orvan-devserver: " << request.remoteAddress << ' ' << request.method << ' ' << request.path
              << " -> " << response.status << '\n';
  }
  return response;
}

}  // namespace orvan::internal
