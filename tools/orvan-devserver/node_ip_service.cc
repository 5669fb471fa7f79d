#include "node_ip_service.h"

#include "wire/json_limits.h"

namespace orvan::internal {
namespace {

constexpr char kLookupPath[] = "/live/sdk/node-ip";
constexpr char kControlPath[] = "/_dev/node-ip";
constexpr int64_t kMaxDelayMs = 10 * 60 * 1000;

bool ReadOptionalString(const nlohmann::json& json, const char* key, std::optional<std::string>* out,
                        std::string* error) {
  auto it = json.find(key);
  if (it == json.end()) return true;
  if (!it->is_string()) {
    *error = std::string("\"") + key + "\" must be a string";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool ReadOptionalInt(const nlohmann::json& json, const char* key, int64_t low, int64_t high,
                     int64_t* out, std::string* error) {
  auto it = json.find(key);
  if (it == json.end()) return true;
  if (!it->is_number_integer() || it->get<int64_t>() < low || it->get<int64_t>() > high) {
    *error = std::string("\"") + key + "\" must be an integer from " + std::to_string(low) + " to " +
             std::to_string(high);
    return false;
  }
  *out = it->get<int64_t>();
  return true;
}

}  // namespace

nlohmann::json NodeIpAnswer::toJson() const {
  nlohmann::json out = {{"media_type", mediaType}, {"status", status}, {"delay_ms", delay.count()}};
  if (ip) out["ip"] = *ip;
  if (nodeSource) out["node_source"] = *nodeSource;
  if (body) out["body"] = *body;
  return out;
}

bool ParseNodeIpAnswer(const nlohmann::json& json, NodeIpAnswer* out, std::string* error) {
  if (!json.is_object()) {
    *error = "a node answer is a JSON object";
    return false;
  }
  NodeIpAnswer answer;
  std::optional<std::string> mediaType;
  int64_t status = answer.status;
  int64_t delayMs = 0;
  if (!ReadOptionalString(json, "media_type", &mediaType, error) ||
      !ReadOptionalString(json, "ip", &answer.ip, error) ||
      !ReadOptionalString(json, "node_source", &answer.nodeSource, error) ||
      !ReadOptionalString(json, "body", &answer.body, error) ||
      !ReadOptionalInt(json, "status", 100, 599, &status, error) ||
      !ReadOptionalInt(json, "delay_ms", 0, kMaxDelayMs, &delayMs, error)) {
    return false;
  }
  if (mediaType && !mediaType->empty()) answer.mediaType = *mediaType;
  answer.status = static_cast<int>(status);
  answer.delay = std::chrono::milliseconds(delayMs);
  *out = std::move(answer);
  return true;
}

bool ParseNodeIpAnswerSpec(const std::string& spec, NodeIpAnswer* out, std::string* error) {
  if (!spec.empty() && spec.front() == '{') {
    const nlohmann::json json = wire::ParseJsonBounded(spec);
    if (json.is_discarded()) {
      *error = "--node-ip-answer: not JSON (or nested deeper than " + std::to_string(wire::kMaxJsonNesting) +
               " levels): " + spec;
      return false;
    }
    return ParseNodeIpAnswer(json, out, error);
  }
  NodeIpAnswer answer;
  const size_t eq = spec.find('=');
  if (eq != std::string::npos) answer.mediaType = spec.substr(0, eq);
  answer.ip = spec.substr(eq == std::string::npos ? 0 : eq + 1);
  if (answer.mediaType.empty() || answer.ip->empty()) {
    *error = "--node-ip-answer: expected [MEDIA_TYPE=]HOST[:PORT], not " + spec;
    return false;
  }
  *out = std::move(answer);
  return true;
}

NodeIpService::NodeIpService(std::vector<NodeIpAnswer> initial) : initial_(std::move(initial)) { reset(); }

void NodeIpService::reset() {
  answers_.clear();
  for (const NodeIpAnswer& answer : initial_) answers_[answer.mediaType] = answer;
}

HttpResponse NodeIpService::lookup(const HttpRequest& request) const {
  const std::string mediaType = request.header("media_type");
  if (mediaType.empty() || request.header("rs_name").empty()) {
    return HttpResponse::Error(400, "the media_type and rs_name headers are required");
  }
  auto it = answers_.find(mediaType);
  if (it == answers_.end()) it = answers_.find(kAnyMediaType);
  if (it == answers_.end()) return HttpResponse::Error(404, "no node configured for media type " + mediaType);

  const NodeIpAnswer& answer = it->second;
  HttpResponse response;
  if (answer.body) {
    response = HttpResponse::Text(answer.status, *answer.body, "application/json");
  } else {
    nlohmann::json body = nlohmann::json::object();
    if (answer.ip) body["ip"] = *answer.ip;
    if (answer.nodeSource) body["node_source"] = *answer.nodeSource;
    response = HttpResponse::Json(answer.status, body);
  }
  response.delay = answer.delay;
  return response;
}

void NodeIpService::addRoutes(HttpRouter& router) {
  router.add("GET", kLookupPath, [this](const HttpRequest& request) { return lookup(request); });
  router.add("GET", kControlPath, [this](const HttpRequest&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : answers_) list.push_back(entry.second.toJson());
    return HttpResponse::Json(200, {{"answers", std::move(list)}});
  });
  router.add("POST", kControlPath, [this](const HttpRequest& request) {
    const nlohmann::json json = wire::ParseJsonBounded(request.body);
    if (json.is_discarded()) return HttpResponse::BadJsonBody();
    NodeIpAnswer answer;
    std::string error;
    if (!ParseNodeIpAnswer(json, &answer, &error)) return HttpResponse::Error(400, error);
    answers_[answer.mediaType] = answer;
    return HttpResponse::Json(200, answer.toJson());
  });
  router.add("DELETE", kControlPath, [this](const HttpRequest&) {
    reset();
    return HttpResponse::Json(200, {{"ok", true}});
  });
}

}  // namespace orvan::internal
