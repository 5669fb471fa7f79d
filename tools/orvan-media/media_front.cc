#include "media_front.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include <asio/post.hpp>

#include "tool_log.h"

namespace orvan::media {
namespace {

using internal::HttpRequest;
using internal::HttpResponse;

constexpr auto kReapInterval = std::chrono::seconds(2);
constexpr char kResourcePrefixWhip[] = "/whip/resource/";
constexpr char kResourcePrefixWhep[] = "/whep/resource/";
// Requests that take longer than this, waiting included, are logged with
// their times: clients give up after a few seconds (WHIP offers after 3).
constexpr auto kSlowRequest = std::chrono::seconds(1);

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  // One trailing slash is tolerated ("/whep/live/cam1/").
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool IsHexId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The name of a Host header value without its port ("[v6]:port" too).
std::string HostName(const std::string& host) {
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

bool IsPlayerRequest(const MediaTarget& target, const HttpRequest& request) {
  return target.kind == MediaTarget::Kind::kPlay ||
         (target.kind == MediaTarget::Kind::kResource && StartsWith(request.path, kResourcePrefixWhep));
}

// Offers come as application/sdp (WHIP, RFC 9725), or as text/plain from
// players that send them so; no content type is taken too.
bool IsOfferContentType(const std::string& type) {
  return type.empty() || StartsWith(type, "application/sdp") || StartsWith(type, "text/plain");
}

HttpResponse SdpAnswer(const MediaAnswer& answer, const std::string& location, bool json) {
  HttpResponse response;
  response.status = answer.status;
  if (json) {
    response.contentType = "application/json";
    response.body = nlohmann::json{{"code", 0}, {"id", answer.resourceId}, {"sdp", answer.sdp}}.dump();
  } else {
    response.contentType = "application/sdp";
    response.body = answer.sdp;
  }
  if (!location.empty()) response.headers.push_back({"Location", location});
  if (!answer.etag.empty()) response.headers.push_back({"ETag", answer.etag});
  response.headers.push_back({"Accept-Patch", "application/trickle-ice-sdpfrag"});
  return response;
}

// A request path for the log: a resource's ID is what lets a client control
// it, so only its start is shown.
std::string LoggablePath(const std::string& path) {
  for (const char* prefix : {kResourcePrefixWhip, kResourcePrefixWhep}) {
    if (StartsWith(path, prefix)) return path.substr(0, std::strlen(prefix) + 6) + "...";
  }
  return path;
}

// The resource ID in a created resource's Location; empty when none.
std::string ResourceIdOf(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (name != "Location") continue;
    const auto slash = value.rfind('/');
    return slash == std::string::npos ? std::string() : value.substr(slash + 1);
  }
  return {};
}

HttpResponse AccessRefusal(const MediaAccess& refusal) {
  HttpResponse response = HttpResponse::Error(refusal.status, refusal.problem);
  response.headers.push_back({"WWW-Authenticate", BearerChallenge(refusal)});
  return response;
}

HttpResponse Options(bool resource) {
  HttpResponse response = HttpResponse::Text(204, "");
  response.headers.push_back({"Allow", resource ? "OPTIONS, POST, PATCH, DELETE" : "OPTIONS, POST"});
  response.headers.push_back({"Accept-Post", "application/sdp"});
  if (resource) response.headers.push_back({"Accept-Patch", "application/sdp, application/trickle-ice-sdpfrag"});
  return response;
}

}  // namespace

MediaTarget ReadMediaTarget(const HttpRequest& request) {
  MediaTarget target;
  const auto parts = Segments(request.path);
  if (request.path == "/streams") {
    target.kind = MediaTarget::Kind::kStreams;
    return target;
  }
  if (parts.size() == 3 && parts[1] == "resource" && (parts[0] == "whip" || parts[0] == "whep")) {
    if (!IsHexId(parts[2])) {
      return target;
    }
    target.kind = MediaTarget::Kind::kResource;
    target.resourceId = parts[2];
    return target;
  }
  std::string app;
  std::string stream;
  bool publish = false;
  if (parts.size() == 3 && (parts[0] == "whip" || parts[0] == "whep")) {
    publish = parts[0] == "whip";
    app = parts[1];
    stream = parts[2];
  } else if (parts.size() == 3 && parts[0] == "index" && parts[1] == "api" && (parts[2] == "whip" || parts[2] == "whep")) {
    publish = parts[2] == "whip";
    app = request.queryParam("app").value_or("");
    stream = request.queryParam("stream").value_or("");
    target.apiForm = true;
  } else {
    return target;
  }
  const bool session = !publish && request.queryParam("session").value_or("") == "1";
  if (!IsValidName(app) || (!session && !IsValidName(stream))) {
    target.problem = "app and stream must be 1 to 128 of A-Z a-z 0-9 . _ -";
    return target;
  }
  target.kind = publish ? MediaTarget::Kind::kPublish : MediaTarget::Kind::kPlay;
  target.stream = stream;
  target.session = session;
  return target;
}

MediaFront::MediaFront(asio::io_context& io, MediaFrontSettings settings, std::unique_ptr<IMediaRouter> router)
    : io_(io),
      settings_(std::move(settings)),
      router_(std::move(router)),
      control_(settings_.controlThreads, settings_.maxWaitingRequests,
               std::min(settings_.maxWaitingPerResource, settings_.maxWaitingRequests)),
      reapTimer_(io) {
  internal::HttpServerSettings http = settings_.http;
  http.headerCheck = [this](const HttpRequest& request) { return checkHead(request); };
  http_ = std::make_unique<internal::HttpServer>(
      io, http, [this](const std::shared_ptr<internal::IHttpExchange>& exchange) { handle(exchange); });
}

MediaFront::~MediaFront() {
  *alive_ = false;
  reapTimer_.cancel();
  http_->stop();
  control_.stop();
}

bool MediaFront::listen(const asio::ip::tcp::endpoint& at, std::string* error) {
  if (!http_->listen(at, error)) return false;
  scheduleReap();
  return true;
}

void MediaFront::scheduleReap() {
  reapTimer_.expires_after(kReapInterval);
  reapTimer_.async_wait([this, alive = alive_](std::error_code ec) {
    if (ec || !*alive) return;
    control_.post("reap", [this] { router_->reap(); });
    scheduleReap();
  });
}

MediaAccess MediaFront::checkAccess(const HttpRequest& request, const MediaTarget& target) const {
  const MediaAction action = target.kind == MediaTarget::Kind::kPublish ? MediaAction::kPublish
                             : target.session                          ? MediaAction::kSession
                                                                       : MediaAction::kPlay;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return CheckMediaAccess(settings_.access, request, action, target.session ? std::string() : target.stream,
                          now.count());
}

std::optional<HttpResponse> MediaFront::slotBindRefusal(const HttpRequest& request) const {
  if (!settings_.access.playNeedsToken) return std::nullopt;
  std::string problem;
  const auto slot = ParseSlotRequest(internal::ParseQuery(request.query), kMaxSlots, &problem);
  // Unbinding and switching what a bound slot forwards add no stream; a
  // request that does not parse is answered 400 after the head.
  if (!slot || slot->kind != SlotRequest::Kind::kBind || slot->stream.empty()) return std::nullopt;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const MediaAccess access = CheckSlotBindAccess(settings_.access, request, slot->stream, now.count());
  if (access.allowed()) return std::nullopt;
  // The stream's name and the reason; never the token, nor the whole resource ID.
  internal::WriteLogLine(settings_.http.logName, "slot bind of " + slot->stream + " on " + LoggablePath(request.path) +
                                                     " from " + request.remoteAddress + " refused: " + access.problem);
  HttpResponse refusal = AccessRefusal(access);
  refusal.headers.push_back({"X-Webrtc-Slot-Reject", access.problem});
  return refusal;
}

std::optional<HttpResponse> MediaFront::checkHead(const HttpRequest& request) const {
  std::optional<HttpResponse> refusal = refusalOnHead(request);
  if (refusal) {
    for (auto& field : CorsHeaders(settings_.cors, request)) refusal->headers.push_back(std::move(field));
  }
  return refusal;
}

void MediaFront::send(const std::shared_ptr<internal::IHttpExchange>& exchange, HttpResponse response) const {
  for (auto& field : CorsHeaders(settings_.cors, exchange->request())) response.headers.push_back(std::move(field));
  exchange->respond(std::move(response));
}

// Refuses before the body is read: unknown paths, wrong methods, refusal
// modes, publishers and players without the token they need.
std::optional<HttpResponse> MediaFront::refusalOnHead(const HttpRequest& request) const {
  const MediaTarget target = ReadMediaTarget(request);
  const std::string& method = request.method;
  if (!settings_.playHost.empty() && IsPlayerRequest(target, request) &&
      HostName(request.header("Host")) != settings_.playHost) {
    internal::WriteLogLine(settings_.http.logName, "player turned away: Host \"" + request.header("Host").substr(0, 256) +
                                             "\" is not " + settings_.playHost);
    return HttpResponse::Error(421, "players are served under another host name here");
  }
  switch (target.kind) {
    case MediaTarget::Kind::kNone:
      if (!target.problem.empty()) return HttpResponse::Error(400, target.problem);
      return HttpResponse::Error(404, "no such endpoint");
    case MediaTarget::Kind::kStreams:
      if (method != "GET") return HttpResponse::Error(405, "use GET");
      // The list names every stream: where playing needs a token, only a
      // token for every stream ("*") may read it.
      if (settings_.access.playNeedsToken) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        const MediaAccess access = CheckMediaAccess(settings_.access, request, MediaAction::kSession, "", now.count());
        if (!access.allowed()) {
          internal::WriteLogLine(settings_.http.logName,
                                 "stream list for " + request.remoteAddress + " refused: " + access.problem);
          return AccessRefusal(access);
        }
      }
      return std::nullopt;
    case MediaTarget::Kind::kPublish:
    case MediaTarget::Kind::kPlay:
      if (method == "OPTIONS") return std::nullopt;
      if (method != "POST") return HttpResponse::Error(405, "use POST with an SDP offer");
      if (!IsOfferContentType(request.header("Content-Type"))) {
        return HttpResponse::Error(415, "send the offer as application/sdp");
      }
      if (target.session && settings_.refuseSessions) return HttpResponse::Error(404, "sessions are not offered here");
      if (const MediaAccess access = checkAccess(request, target); !access.allowed()) {
        // The stream's name and the reason; never the token.
        internal::WriteLogLine(settings_.http.logName,
                               std::string(target.kind == MediaTarget::Kind::kPublish ? "publish" : "play") +
                                   (target.session ? " session" : " of " + target.stream) + " from " +
                                   request.remoteAddress + " refused: " + access.problem);
        return AccessRefusal(access);
      }
      return std::nullopt;
    case MediaTarget::Kind::kResource:
      if (method == "POST") {
        if (settings_.noSlotApi) return HttpResponse::Error(405, "slot requests are not offered here");
        if (auto refusal = slotBindRefusal(request)) return refusal;
        return std::nullopt;
      }
      if (method == "PATCH" || method == "DELETE" || method == "OPTIONS") return std::nullopt;
      return HttpResponse::Error(405, "use POST, PATCH or DELETE");
  }
  return std::nullopt;
}

void MediaFront::handle(const std::shared_ptr<internal::IHttpExchange>& exchange) {
  const HttpRequest& request = exchange->request();
  const MediaTarget target = ReadMediaTarget(request);
  const bool json = settings_.jsonAnswers || target.apiForm;
  if (request.method == "OPTIONS") {
    send(exchange, Options(target.kind == MediaTarget::Kind::kResource));
    return;
  }
  switch (target.kind) {
    case MediaTarget::Kind::kStreams:
      runOnControl(
          exchange, "", [](IMediaRouter& router) { return HttpResponse::Json(200, router.describe()); },
          /*quick=*/true);
      return;
    case MediaTarget::Kind::kPublish:
    case MediaTarget::Kind::kPlay: {
      if (request.body.rfind("v=0", 0) != 0) {
        send(exchange, HttpResponse::Error(400, "the body is not an SDP offer"));
        return;
      }
      const MediaAccess access = checkAccess(request, target);
      if (!access.allowed()) {
        // Checked on the head already; a token may have expired since.
        send(exchange, AccessRefusal(access));
        return;
      }
      const MediaClient client{request.remoteAddress, access.subject};
      const bool publish = target.kind == MediaTarget::Kind::kPublish;
      const std::string prefix = publish ? kResourcePrefixWhip : kResourcePrefixWhep;
      // Publishes of one stream in turn: the second finds the first's stream.
      // New players and sessions wait for nobody.
      const std::string key = publish ? "publish " + target.stream : std::string();
      runOnControl(exchange, key, [target, client, publish, prefix, json, offer = request.body](IMediaRouter& router) {
        const MediaAnswer answer = publish         ? router.publish(client, target.stream, offer)
                                   : target.session ? router.openSession(client, offer)
                                                    : router.play(client, target.stream, offer);
        if (answer.status >= 300) return HttpResponse::Error(answer.status, answer.error);
        return SdpAnswer(answer, prefix + answer.resourceId, json);
      });
      return;
    }
    case MediaTarget::Kind::kResource:
      break;
    case MediaTarget::Kind::kNone:
      send(exchange, HttpResponse::Error(404, "no such endpoint"));
      return;
  }
  const std::string id = target.resourceId;
  if (request.method == "DELETE") {
    runOnControl(exchange, id, [id](IMediaRouter& router) {
      return router.remove(id) ? HttpResponse::Text(200, "") : HttpResponse::Error(404, "no such resource");
    });
    return;
  }
  if (request.method == "PATCH") {
    const std::string type = request.header("Content-Type");
    if (StartsWith(type, "application/trickle-ice-sdpfrag")) {
      runOnControl(exchange, id, [id, fragment = request.body](IMediaRouter& router) {
        std::string error;
        const int status = router.trickle(id, fragment, &error);
        return status == 204 ? HttpResponse::Text(204, "") : HttpResponse::Error(status, error);
      });
    } else if (StartsWith(type, "application/sdp")) {
      if (request.body.rfind("v=0", 0) != 0) {
        send(exchange, HttpResponse::Error(400, "the body is not an SDP offer"));
        return;
      }
      runOnControl(exchange, id, [id, json, offer = request.body](IMediaRouter& router) {
        const MediaAnswer answer = router.renegotiate(id, offer);
        if (answer.status >= 300) return HttpResponse::Error(answer.status, answer.error);
        return SdpAnswer(answer, "", json);
      });
    } else {
      send(exchange, HttpResponse::Error(415, "PATCH takes application/sdp or application/trickle-ice-sdpfrag"));
    }
    return;
  }
  // POST on a resource: a slot request.
  std::string problem;
  const auto slot = ParseSlotRequest(internal::ParseQuery(request.query), kMaxSlots, &problem);
  if (!slot) {
    HttpResponse refusal = HttpResponse::Error(400, problem);
    refusal.headers.push_back({"X-Webrtc-Slot-Reject", problem});
    send(exchange, refusal);
    return;
  }
  if (auto refusal = slotBindRefusal(request)) {
    // Checked on the head already; a token may have expired since.
    send(exchange, std::move(*refusal));
    return;
  }
  // A slot request is a few map changes under the router's lock: quick.
  runOnControl(
      exchange, id,
      [id, request = *slot](IMediaRouter& router) {
        const SlotAnswer answer = router.controlSlot(id, request);
        HttpResponse response = answer.status >= 300 ? HttpResponse::Error(answer.status, answer.error)
                                                     : HttpResponse::Text(answer.status, "ok\n");
        if (!answer.source.empty()) response.headers.push_back({"X-Webrtc-Slot-Source", answer.source});
        if (!answer.state.empty()) response.headers.push_back({"X-Webrtc-Slot-State", answer.state});
        if (!answer.codecs.empty()) response.headers.push_back({"X-Webrtc-Slot-Codecs", answer.codecs});
        if (!answer.reject.empty()) response.headers.push_back({"X-Webrtc-Slot-Reject", answer.reject});
        return response;
      },
      /*quick=*/true);
}

void MediaFront::runOnControl(const std::shared_ptr<internal::IHttpExchange>& exchange, const std::string& key,
                              std::function<HttpResponse(IMediaRouter&)> work, bool quick) {
  // A client that gave up waiting (its time limit ran out while earlier
  // negotiations ran) is not served: under a burst of joins, negotiating for
  // clients already gone only delays those still waiting until they give up
  // too, and each retry adds another negotiation. A DELETE still runs: it
  // frees what its client no longer wants.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  exchange->onClientGone([gone] { *gone = true; });
  const bool servedForItsClientOnly = exchange->request().method != "DELETE";
  const std::string what = exchange->request().method + " " + LoggablePath(exchange->request().path);
  const auto queuedAt = std::chrono::steady_clock::now();
  // The exchange stays on the thread that runs `io_` (ending it updates the
  // server's connection counts): the job names it by number.
  const uint64_t number = ++lastWaiting_;
  waiting_[number] = exchange;
  const bool queued = control_.post(key, [this, number, work = std::move(work), alive = alive_, gone,
                                     servedForItsClientOnly, what, queuedAt] {
    if (servedForItsClientOnly && *gone) {
      internal::WriteLogLine(settings_.http.logName, what + ": the client left before its turn");
      asio::post(io_, [this, number, alive] {
        if (*alive) waiting_.erase(number);
      });
      return;
    }
    const auto startedAt = std::chrono::steady_clock::now();
    HttpResponse response;
    try {
      response = work(*router_);
    } catch (const std::exception& e) {
      internal::WriteLogLine(settings_.http.logName, std::string("request failed: ") + e.what());
      response = HttpResponse::Error(500, "internal error");
    }
    const auto ms = [](auto from, auto to) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
    };
    if (const auto doneAt = std::chrono::steady_clock::now(); doneAt - queuedAt >= kSlowRequest) {
      internal::WriteLogLine(settings_.http.logName, what + ": slow, waited " + ms(queuedAt, startedAt) +
                                                         " ms for its turn, took " + ms(startedAt, doneAt) + " ms");
    }
    if (servedForItsClientOnly && *gone && response.status == 201) {
      // Made for a client that left meanwhile: nobody will connect to it.
      const std::string id = ResourceIdOf(response);
      if (!id.empty() && router_->remove(id)) {
        internal::WriteLogLine(settings_.http.logName, what + ": the client left during its answer, resource ended");
      }
    }
    asio::post(io_, [this, number, alive, response = std::move(response)]() mutable {
      if (!*alive) return;
      const auto it = waiting_.find(number);
      if (it == waiting_.end()) return;
      const auto answered = std::move(it->second);
      waiting_.erase(it);
      send(answered, std::move(response));
    });
  }, quick);
  if (!queued) {
    waiting_.erase(number);
    send(exchange, HttpResponse::Error(503, "busy: too many requests waiting"));
  }
}

}  // namespace orvan::media
