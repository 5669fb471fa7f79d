// The media server's HTTP side: WHIP and WHEP endpoints, the resources they
// create (slot requests, PATCH, DELETE), OPTIONS, GET /streams. It reads and
// checks requests and writes answers; the media side (IMediaRouter) runs on
// its own control threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "control_queue.h"
#include "cors_policy.h"
#include "http_server.h"
#include "media_access.h"
#include "media_router.h"

namespace orvan::media {

struct MediaFrontSettings {
  internal::HttpServerSettings http;
  // Who may publish and play (media_access.h); by default nobody publishes.
  MediaAccessSettings access;
  // Which web pages may read the answers (cors_policy.h); by default any.
  CorsSettings cors;
  // Answers as {"code":0,"id":...,"sdp":...} instead of an SDP body; the
  // /index/api/ endpoints always answer so.
  bool jsonAnswers = false;
  // Refusal modes the front itself answers (the router knows them too).
  bool refuseSessions = false;
  bool noSlotApi = false;
  // Players are served only under this virtual host (their Host header,
  // port aside); empty: any. Publishers are not checked.
  std::string playHost;
  // Requests waiting for the media side; beyond, 503.
  size_t maxWaitingRequests = 64;
  // ... of one resource (a session's slot requests and renegotiations),
  // beyond which they are 503 too.
  size_t maxWaitingPerResource = 16;
  // Negotiations of different resources run at once on this many threads;
  // those of one resource one at a time, in the order they came. Each
  // waits on its resource's stack most of the time: twice the router's
  // stacks keeps every stack's signaling thread fed.
  size_t controlThreads = 8;
};

// What a request path names. Pure, for the tests.
struct MediaTarget {
  enum class Kind { kNone, kPublish, kPlay, kResource, kStreams };
  Kind kind = Kind::kNone;
  std::string stream;      // kPublish, kPlay
  std::string resourceId;  // kResource
  bool session = false;    // kPlay with session=1
  bool apiForm = false;    // /index/api/...: JSON answers
  std::string problem;     // kNone: why (for 400) when the path was close
};
MediaTarget ReadMediaTarget(const internal::HttpRequest& request);

// Threads: created, used and destroyed on the thread that runs `io`; takes
// ownership of the router, which it calls on its control threads only.
class MediaFront {
 public:
  MediaFront(asio::io_context& io, MediaFrontSettings settings, std::unique_ptr<IMediaRouter> router);
  ~MediaFront();

  bool listen(const asio::ip::tcp::endpoint& at, std::string* error);
  uint16_t port() const { return http_->port(); }
  const char* scheme() const { return http_->scheme(); }

 private:
  // With the CORS headers of the request's page.
  std::optional<internal::HttpResponse> checkHead(const internal::HttpRequest& request) const;
  std::optional<internal::HttpResponse> refusalOnHead(const internal::HttpRequest& request) const;
  // Sends `response` with the CORS headers of the exchange's page.
  void send(const std::shared_ptr<internal::IHttpExchange>& exchange, internal::HttpResponse response) const;
  // Whether the publish or play `target` names may be done by `request`'s client.
  MediaAccess checkAccess(const internal::HttpRequest& request, const MediaTarget& target) const;
  // The refusal of a slot request that binds a stream its token does not
  // cover, where playing needs a token; nothing else.
  std::optional<internal::HttpResponse> slotBindRefusal(const internal::HttpRequest& request) const;
  void handle(const std::shared_ptr<internal::IHttpExchange>& exchange);
  // Runs `work` on a control thread, after the jobs posted before under the
  // same `key` (empty: after none), and sends what it returns. `quick` work
  // (no libwebrtc step) may also run on the queue's quick thread.
  void runOnControl(const std::shared_ptr<internal::IHttpExchange>& exchange, const std::string& key,
                    std::function<internal::HttpResponse(IMediaRouter&)> work, bool quick = false);
  void scheduleReap();

  asio::io_context& io_;
  MediaFrontSettings settings_;
  std::unique_ptr<IMediaRouter> router_;
  ControlQueue control_;
  std::unique_ptr<internal::HttpServer> http_;
  asio::steady_timer reapTimer_;
  // Exchanges whose requests wait for or run on a control thread, by number.
  std::map<uint64_t, std::shared_ptr<internal::IHttpExchange>> waiting_;
  uint64_t lastWaiting_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvan::media
