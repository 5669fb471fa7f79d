// The Tarvik proxy's node lookup: GET /live/sdk/node-ip answers the node
// configured for the request's media_type header. Answers are set on the
// command line and through POST /_dev/node-ip; GET /_dev/node-ip lists them,
// DELETE /_dev/node-ip goes back to the command line's.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_router.h"

namespace orvan::internal {

// Media type that stands for every type without an answer of its own.
inline constexpr char kAnyMediaType[] = "*";

struct NodeIpAnswer {
  std::string mediaType = kAnyMediaType;
  // Left out of the answer when absent.
  std::optional<std::string> ip;
  std::optional<std::string> nodeSource;
  int status = 200;
  std::chrono::milliseconds delay{0};
  // Sent as is instead of the JSON answer (for malformed answers).
  std::optional<std::string> body;

  nlohmann::json toJson() const;
};

// `json`: {"media_type"?, "ip"?, "node_source"?, "status"?, "delay_ms"?, "body"?}.
bool ParseNodeIpAnswer(const nlohmann::json& json, NodeIpAnswer* out, std::string* error);
// [MEDIA_TYPE=]HOST[:PORT], or a JSON object as above.
bool ParseNodeIpAnswerSpec(const std::string& spec, NodeIpAnswer* out, std::string* error);

// Thread contract: used on the server's thread only.
class NodeIpService {
 public:
  explicit NodeIpService(std::vector<NodeIpAnswer> initial);

  void addRoutes(HttpRouter& router);
  HttpResponse lookup(const HttpRequest& request) const;

 private:
  void reset();

  std::vector<NodeIpAnswer> initial_;
  std::map<std::string, NodeIpAnswer> answers_;
};

}  // namespace orvan::internal
