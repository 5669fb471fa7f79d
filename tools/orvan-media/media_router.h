// What the HTTP front asks of the media side: publish a stream (WHIP), play
// one or open a multi-slot session (WHEP), control a session's slots,
// renegotiate, trickle candidates, end a resource. No libwebrtc here.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "slot_request.h"

namespace orvan::media {

struct MediaLimits {
  size_t maxResources = 200;       // publishers, players and sessions together
  size_t maxStreams = 100;         // streams published at once
  size_t maxPublishersPerStream = 1;
  size_t maxViewersPerStream = 100;  // players and session slots bound to one stream
  int maxSlotsPerSession = kMaxSlots;
  // Resources whose connection is not up yet, in total and made for one
  // client address: a client that never connects holds one for the connect
  // timeout, and must not fill the server for everyone else meanwhile.
  size_t maxUnconnected = 100;
  size_t maxUnconnectedPerAddress = 32;
};

// Who asks for a resource: the client's IP address, and the subject of the
// token it showed (empty: none).
struct MediaClient {
  std::string address;
  std::string subject;
};

// The most libwebrtc stacks a server runs.
inline constexpr size_t kMaxStacks = 16;

struct MediaRouterSettings {
  MediaLimits limits;
  // The preferred of the forwarded video codecs (forwarding_codecs.h).
  std::string videoCodec = "H264";
  // libwebrtc stacks, each with its own signaling, worker and network
  // threads; resources are spread over them. One stack's signaling thread
  // applies every offer placed on it one after another (tens of ms for a
  // session's), so with one, a member joining a room of sixteen waits for the
  // others' offers.
  size_t stacks = 4;
  // Gather candidates on the loopback interface only (tests, one machine).
  bool loopbackOnly = false;
  // Refusal modes, for clients that must fall back: sessions answered 404,
  // slot requests 405, renegotiation 405.
  bool refuseSessions = false;
  bool noSlotApi = false;
  bool noRenegotiation = false;
  // Every answer waits for the server's TCP candidates (about 100 ms more),
  // not only answers to offers that can reach it only over TCP; for
  // deployments whose players often have no UDP path (offer_candidates.h).
  bool tcpCandidatesAlways = false;
  // A resource that has not connected after this long, or whose connection
  // failed, is ended.
  std::chrono::milliseconds connectTimeout{30000};
  std::string logName = "orvan-media";
};

// An HTTP answer's substance: status, SDP and resource, or an error text.
struct MediaAnswer {
  int status = 201;
  std::string sdp;
  std::string resourceId;
  std::string error;
  std::string etag;
};

struct SlotAnswer {
  int status = 200;
  std::string error;
  // "X-Webrtc-Slot-*" values; empty ones are not sent.
  std::string source;
  std::string state;
  std::string codecs;
  std::string reject;
};

// Threads: methods are called on the front's control threads, several at
// once; none on a libwebrtc thread. Requests about one resource run one at a
// time (a later one waits for the one running), others at the same time.
// Methods block while libwebrtc negotiates (bounded by its own time limits).
class IMediaRouter {
 public:
  virtual ~IMediaRouter() = default;

  // A stream's publisher is replaced, while its connection is not up, only
  // by a publish of the same subject; a live one never.
  virtual MediaAnswer publish(const MediaClient& client, const std::string& stream, const std::string& offer) = 0;
  virtual MediaAnswer play(const MediaClient& client, const std::string& stream, const std::string& offer) = 0;
  virtual MediaAnswer openSession(const MediaClient& client, const std::string& offer) = 0;
  virtual SlotAnswer controlSlot(const std::string& resourceId, const SlotRequest& request) = 0;
  // The new answer (200) for a renegotiation offer.
  virtual MediaAnswer renegotiate(const std::string& resourceId, const std::string& offer) = 0;
  // RFC 8840 fragment; the status to answer (204, 400, 404, 422).
  virtual int trickle(const std::string& resourceId, const std::string& fragment, std::string* error) = 0;
  virtual bool remove(const std::string& resourceId) = 0;
  // Ends resources that never connected or whose connection failed.
  virtual void reap() = 0;
  // Streams, resources and counters, for GET /streams.
  virtual nlohmann::json describe() = 0;
};

// Builds the libwebrtc side; null when the stack cannot start.
std::unique_ptr<IMediaRouter> CreateRtcMediaRouter(const MediaRouterSettings& settings);

}  // namespace orvan::media
