#include "dev_server.h"

#include "tool_log.h"

namespace orvan::internal {
namespace {

constexpr char kControlPrefix[] = "/_dev/";

// The control interface changes what every client is told: local users only.
std::optional<HttpResponse> ControlRefusal(const HttpRequest& request) {
  if (request.fromLoopback) return std::nullopt;
  return HttpResponse::Error(403, "the /_dev/ interface answers loopback clients only");
}

}  // namespace

DevServer::DevServer(const DevServerOptions& options, std::vector<NodeIpAnswer> nodeIpAnswers,
                     std::string publishSigningKey, std::unique_ptr<TelemetryService> telemetry)
    : quiet_(options.quiet),
      requests_(options.maxRecordedRequests, options.maxRecordedBytes),
      nodeIp_(std::move(nodeIpAnswers)),
      updates_(options.updateDir),
      publishAuth_(std::move(publishSigningKey)),
      telemetry_(std::move(telemetry)) {
  if (!telemetry_) {
    std::string error;
    telemetry_ = std::make_unique<TelemetryService>(TelemetryOptions(), TelemetryStore::Open(":memory:", 100000, &error));
  }
  requests_.addRoutes(router_);
  nodeIp_.addRoutes(router_);
  remoteConfig_.addRoutes(router_);
  routes_.addRoutes(router_);
  uploads_.addRoutes(router_);
  updates_.addRoutes(router_);
  publishAuth_.addRoutes(router_);
  telemetry_->addRoutes(router_);
}

std::optional<HttpResponse> DevServer::checkHead(const HttpRequest& request) const {
  if (request.path.rfind(kControlPrefix, 0) != 0) return std::nullopt;  // recorded, whatever it is
  std::optional<HttpResponse> refusal = ControlRefusal(request);
  if (!refusal) refusal = router_.refusal(request);
  if (refusal) logAnswer(request, *refusal);
  return refusal;
}

HttpResponse DevServer::handle(const HttpRequest& request) {
  HttpResponse response;
  if (request.path.rfind(kControlPrefix, 0) == 0) {
    // Checked again: a server built without checkHead still keeps /_dev/ local.
    std::optional<HttpResponse> refusal = ControlRefusal(request);
    response = refusal ? std::move(*refusal) : router_.dispatch(request);
  } else {
    requests_.record(request);
    response = updates_.serves(request.path) ? updates_.serve(request) : router_.dispatch(request);
  }
  logAnswer(request, response);
  return response;
}

size_t DevServer::bodyPace(const HttpRequest& request) const { return uploads_.bodyPace(request); }

void DevServer::logAnswer(const HttpRequest& request, const HttpResponse& response) const {
  if (quiet_) return;
  WriteLogLine("orvan-devserver", request.remoteAddress + ' ' + request.method + ' ' + request.path + " -> " +
                                      std::to_string(response.status));
}

}  // namespace orvan::internal
