#include "admin_server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "wire/json_limits.h"

namespace orvan::internal {
namespace {

constexpr size_t kMaxCloseReasonBytes = 120;
// The longest a test may hold a room's thread busy with /stall.
constexpr int kMaxStallSeconds = 60;

bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, SHA256_DIGEST_LENGTH) == 0;
}

HttpResponse Error(int status, const std::string& message) { return HttpResponse::Error(status, message); }

HttpResponse Ok(const nlohmann::json& body) { return HttpResponse::Json(200, body); }

bool ReadString(const nlohmann::json& body, const char* key, bool required, std::string* out,
                std::string* problem) {
  auto it = body.find(key);
  if (it == body.end()) {
    if (required) *problem = std::string("missing \"") + key + "\"";
    return !required;
  }
  if (!it->is_string()) {
    *problem = std::string("\"") + key + "\" must be a string";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// vhost, channel and (when `userRequired`) user of the body.
bool ReadTarget(const nlohmann::json& body, bool userRequired, UserKey* target, std::string* problem) {
  if (!ReadString(body, "vhost", true, &target->vhost, problem) ||
      !ReadString(body, "channel", true, &target->channel, problem) ||
      !ReadString(body, "user", userRequired, &target->user, problem)) {
    return false;
  }
  if (userRequired && target->user.empty()) {
    *problem = "\"user\" must not be empty";
    return false;
  }
  return true;
}

HttpResponse TooMany() {
  return Error(429, "at most " + std::to_string(SignalHub::kMaxFaultEntries) + " users per fault table");
}

bool IsSendableCloseCode(int64_t code) { return code == 1000 || (code >= 3000 && code <= 4999); }

// 401 unless the request carries the admin key; checked on the head, before any body byte.
std::optional<HttpResponse> RefuseWithoutAdminKey(const std::string& adminKey, const HttpRequest& http) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string authorization = http.header("Authorization");
  if (authorization.compare(0, kBearer.size(), kBearer) == 0 &&
      SameSecret(authorization.substr(kBearer.size()), adminKey)) {
    return std::nullopt;
  }
  HttpResponse refused = Error(401, "admin key required");
  refused.headers.emplace_back("WWW-Authenticate", "Bearer");
  return refused;
}

}  // namespace

namespace {

// What a hub task's value turns into: `answer(value)` when it ran, else 503
// (the room's thread did not answer in time) or 500.
template <typename ToResponse>
HubShards::Answer Respond(std::shared_ptr<IHttpExchange> exchange, ToResponse answer) {
  return [exchange = std::move(exchange), answer = std::move(answer)](HubOutcome outcome, nlohmann::json value) {
    if (outcome == HubOutcome::kTimedOut) {
      return exchange->respond(Error(503, "the room's thread did not answer in time; the request may still take effect"));
    }
    if (outcome == HubOutcome::kFailed) return exchange->respond(Error(500, "the request failed"));
    exchange->respond(answer(value));
  };
}

// {member: value} as the answer.
HubShards::Answer RespondWith(std::shared_ptr<IHttpExchange> exchange, const char* member) {
  return Respond(std::move(exchange), [member](const nlohmann::json& value) { return Ok({{member, value}}); });
}

// {ok:true}, or 429 when the task said its fault table is full.
HubShards::Answer RespondOkUnlessFull(std::shared_ptr<IHttpExchange> exchange) {
  return Respond(std::move(exchange), [](const nlohmann::json& stored) {
    return stored.get<bool>() ? Ok({{"ok", true}}) : TooMany();
  });
}

// The answer at once, or nothing when a hub task answers later.
std::optional<HttpResponse> Route(HubShards& shards, const std::string& adminKey,
                                  const std::shared_ptr<IHttpExchange>& exchange) {
  const HttpRequest& http = exchange->request();
  if (std::optional<HttpResponse> refused = RefuseWithoutAdminKey(adminKey, http)) return *refused;
  const std::string& method = http.method;
  const std::string& route = http.path;
  bool isGet = route == "/rooms" || route == "/connections";
  bool isPost = route == "/send" || route == "/close" || route == "/withhold" || route == "/release" ||
                route == "/fail-join" || route == "/inject" || route == "/hold-relays" ||
                route == "/release-relays" || route == "/stall";
  if (!isGet && !isPost) return Error(404, "no such endpoint");
  if ((isGet && method != "GET") || (isPost && method != "POST")) {
    return Error(405, "use " + std::string(isGet ? "GET" : "POST"));
  }
  auto passThrough = [](const nlohmann::json& value) { return Ok(value); };
  if (route == "/rooms") {
    shards.listRooms(Respond(exchange, passThrough));
    return std::nullopt;
  }
  if (route == "/connections") {
    shards.listConnections(Respond(exchange, passThrough));
    return std::nullopt;
  }

  // Bounded nesting: the payloads are written again when sent.
  nlohmann::json request = wire::ParseJsonBounded(http.body);
  if (request.is_discarded()) {
    return Error(400, "the body must be JSON nested at most " + std::to_string(wire::kMaxJsonNesting) +
                          " levels deep");
  }
  if (!request.is_object()) return Error(400, "the body must be a JSON object");
  std::string problem;
  UserKey target;
  if (!ReadTarget(request, route != "/send" && route != "/stall", &target, &problem)) return Error(400, problem);
  // Everything below acts on one room, on the thread of its home shard; the
  // task holds copies of what it needs, as the control thread goes on meanwhile.
  auto atHome = [&shards, &target](HubShards::Task task, HubShards::Answer answer) {
    shards.onHome(target.vhost, target.channel, std::move(task), std::move(answer));
    return std::nullopt;
  };

  if (route == "/send") {
    std::string type;
    if (!ReadString(request, "type", true, &type, &problem)) return Error(400, problem);
    if (!SignalHub::IsAdminMessageType(type)) {
      return Error(400, "type must be ADMIN_CONTROL, FORCE_LEAVE, TOKEN_WILL_EXPIRE or TOKEN_EXPIRED");
    }
    nlohmann::json payload = nlohmann::json::object();
    if (auto it = request.find("payload"); it != request.end()) {
      if (!it->is_object()) return Error(400, "\"payload\" must be an object");
      payload = *it;
    }
    return atHome([target, type, payload](SignalHub& hub) { return hub.sendServerMessage(target, type, payload); },
                  RespondWith(exchange, "delivered"));
  }
  if (route == "/close") {
    auto code = request.find("code");
    if (code == request.end() || !code->is_number_integer() || !IsSendableCloseCode(code->get<int64_t>())) {
      return Error(400, "\"code\" must be 1000 or 3000-4999");
    }
    std::string reason;
    if (!ReadString(request, "reason", false, &reason, &problem)) return Error(400, problem);
    if (reason.size() > kMaxCloseReasonBytes) return Error(400, "\"reason\" is longer than 120 bytes");
    const int closeCode = static_cast<int>(code->get<int64_t>());
    return atHome([target, closeCode, reason](SignalHub& hub) { return hub.closeUser(target, closeCode, reason); },
                  RespondWith(exchange, "closed"));
  }
  if (route == "/withhold") {
    std::set<std::string> types;
    if (auto it = request.find("types"); it != request.end()) {
      if (!it->is_array()) return Error(400, "\"types\" must be an array of strings");
      for (const auto& t : *it) {
        if (!t.is_string()) return Error(400, "\"types\" must be an array of strings");
        types.insert(t.get<std::string>());
      }
    }
    return atHome([target, types](SignalHub& hub) { return hub.withholdReplies(target, types); },
                  RespondOkUnlessFull(exchange));
  }
  if (route == "/hold-relays") {
    return atHome([target](SignalHub& hub) { return hub.holdRelays(target); }, RespondOkUnlessFull(exchange));
  }
  if (route == "/release-relays") {
    return atHome([target](SignalHub& hub) { return hub.releaseRelays(target); }, RespondWith(exchange, "released"));
  }
  if (route == "/inject") {
    std::string type;
    std::string from;
    if (!ReadString(request, "type", true, &type, &problem) ||
        !ReadString(request, "from", true, &from, &problem)) {
      return Error(400, problem);
    }
    if (!SignalHub::IsRelayType(type) && !SignalHub::IsAdminMessageType(type)) {
      return Error(400, "type must be a relayed type (OFFER, ANSWER, ICE, BYE, MESSAGE, CONTROL) "
                        "or a server command (ADMIN_CONTROL, FORCE_LEAVE, TOKEN_WILL_EXPIRE, "
                        "TOKEN_EXPIRED)");
    }
    nlohmann::json payload = nlohmann::json::object();
    if (auto it = request.find("payload"); it != request.end()) {
      if (!it->is_object()) return Error(400, "\"payload\" must be an object");
      payload = *it;
    }
    return atHome([target, type, from, payload](SignalHub& hub) { return hub.injectRelay(target, type, from, payload); },
                  RespondWith(exchange, "delivered"));
  }
  if (route == "/fail-join") {
    std::string code;
    std::string message;
    if (!ReadString(request, "code", true, &code, &problem) ||
        !ReadString(request, "message", false, &message, &problem)) {
      return Error(400, problem);
    }
    if (code.empty()) return Error(400, "\"code\" must not be empty");
    return atHome([target, code, message](SignalHub& hub) { return hub.failNextJoin(target, code, message); },
                  RespondOkUnlessFull(exchange));
  }
  if (route == "/stall") {
    auto seconds = request.find("seconds");
    if (seconds == request.end() || !seconds->is_number() || seconds->get<double>() <= 0 ||
        seconds->get<double>() > kMaxStallSeconds) {
      return Error(400, "\"seconds\" must be a number above 0 and at most " + std::to_string(kMaxStallSeconds));
    }
    const auto busy = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(seconds->get<double>()));
    return atHome(
        [busy](SignalHub&) {
          std::this_thread::sleep_for(busy);
          return true;
        },
        Respond(exchange, [](const nlohmann::json&) { return Ok({{"ok", true}}); }));
  }
  return atHome(
      [target](SignalHub& hub) {
        hub.releaseReplies(target);
        return true;
      },
      Respond(exchange, [](const nlohmann::json&) { return Ok({{"ok", true}}); }));
}

}  // namespace

void HandleAdminRequest(HubShards& shards, const std::string& adminKey, const std::shared_ptr<IHttpExchange>& exchange) {
  if (std::optional<HttpResponse> now = Route(shards, adminKey, exchange)) exchange->respond(std::move(*now));
}

namespace {

HttpServerSettings AdminSettings(const std::string& adminKey) {
  HttpServerSettings settings;
  settings.logName = "orvan-signal: admin";
  settings.healthz = true;
  settings.headerCheck = [adminKey](const HttpRequest& request) { return RefuseWithoutAdminKey(adminKey, request); };
  return settings;
}

}  // namespace

AdminServer::AdminServer(asio::io_context& io, HubShards& shards, std::string adminKey)
    : server_(io, AdminSettings(adminKey), [&shards, key = adminKey](const std::shared_ptr<IHttpExchange>& exchange) {
        HandleAdminRequest(shards, key, exchange);
      }) {}

AdminServer::~AdminServer() { stop(); }

bool AdminServer::listen(const asio::ip::tcp::endpoint& at, std::string* error) {
  if (!at.address().is_loopback()) {
    *error = "the admin interface listens on loopback addresses only, not " + at.address().to_string();
    return false;
  }
  return server_.listen(at, error);
}

void AdminServer::stop() { server_.stop(); }

}  // namespace orvan::internal
