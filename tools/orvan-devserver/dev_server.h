// The services of orvan-devserver behind one handler: each service adds its
// routes; requests outside /_dev/ are recorded; /_dev/ answers loopback peers only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "devserver_options.h"
#include "http_router.h"
#include "node_ip_service.h"
#include "publish_auth_service.h"
#include "remote_config_service.h"
#include "request_log.h"
#include "route_service.h"
#include "telemetry_service.h"
#include "update_service.h"
#include "upload_service.h"

namespace orvan::internal {

// Thread contract: used on the server's thread only.
class DevServer {
 public:
  // Null `telemetry`: the collector keeps its records in memory.
  DevServer(const DevServerOptions& options, std::vector<NodeIpAnswer> nodeIpAnswers,
            std::string publishSigningKey = {}, std::unique_ptr<TelemetryService> telemetry = nullptr);
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Before the body is read: /_dev/ for loopback clients only, and its 404/405.
  std::optional<HttpResponse> checkHead(const HttpRequest& request) const;
  HttpResponse handle(const HttpRequest& request);
  // The pace at which a request's body is read (0: as it comes): the
  // uploads' slow-link switch.
  size_t bodyPace(const HttpRequest& request) const;

 private:
  void logAnswer(const HttpRequest& request, const HttpResponse& response) const;

  bool quiet_;
  RequestLog requests_;
  NodeIpService nodeIp_;
  RemoteConfigService remoteConfig_;
  RouteService routes_;
  UploadService uploads_;
  UpdateService updates_;
  PublishAuthService publishAuth_;
  std::unique_ptr<TelemetryService> telemetry_;
  HttpRouter router_;
};

}  // namespace orvan::internal
