#include "peer_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "http_message.h"
#include "peer_name.h"
#include "tool_log.h"
#include "wire/hmac_hex.h"

namespace orvan::internal {
namespace {

constexpr char kLogName[] = "orvan-peerserver";
constexpr size_t kMaxPendingPerPeer = 1024;
// What a queued message costs beyond its body (queue entry, bookkeeping).
constexpr size_t kQueuedMessageOverhead = 64;
constexpr auto kSweepPeriod = std::chrono::seconds(1);
constexpr char kDeviceIdAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

std::string RandomToken() {
  std::array<unsigned char, 32> raw{};
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  return orvan::wire::HexEncode(raw.data(), raw.size());
}

bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A decimal peer id in 1..2^31-1; 0 when the text is anything else.
int ParseId(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  const long long value = std::stoll(text);
  return value > 0 && value <= 0x7fffffff ? static_cast<int>(value) : 0;
}

std::string Entry(const std::string& name, int id, bool connected) {
  return name + "," + std::to_string(id) + "," + (connected ? "1" : "0") + "\n";
}

// The tail of a throttled refusal line.
std::string MoreRefusals(size_t heldBack) {
  return heldBack ? "; " + std::to_string(heldBack) + " more refusals since the last such line" : "";
}

// A text/plain answer; `pragma` (a peer id) when not negative.
HttpResponse Answer(int status, std::string body, int pragma = -1) {
  HttpResponse response = HttpResponse::Text(status, std::move(body));
  if (pragma >= 0) response.headers.emplace_back("Pragma", std::to_string(pragma));
  return response;
}

}  // namespace

PeerServer::PeerServer(asio::io_context& io, PeerServerSettings settings)
    : io_(io),
      settings_(std::move(settings)),
      http_(io, httpSettings(), [this](const std::shared_ptr<IHttpExchange>& exchange) { handle(exchange); }),
      sweepTimer_(io) {}

HttpServerSettings PeerServer::httpSettings() {
  HttpServerSettings http = settings_.http;
  http.logName = kLogName;
  http.healthz = true;
  http.httpVersion = "HTTP/1.0";
  http.headerCheck = [this](const HttpRequest& request) { return checkHead(request); };
  return http;
}

PeerServer::~PeerServer() {
  for (auto& [id, peer] : peers_) {
    if (peer.waiter) peer.waiter->onClientGone(nullptr);
  }
}

bool PeerServer::listen(const asio::ip::tcp::endpoint& at, std::string* error) {
  if (!http_.listen(at, error)) return false;
  sweep();
  return true;
}

std::optional<HttpResponse> PeerServer::checkHead(const HttpRequest& r) {
  const bool signIn = r.path == "/sign_in";
  const bool known = signIn || r.path == "/wait" || r.path == "/message" || r.path == "/sign_out";
  if (!known) return Answer(404, "unknown path\n");
  if (r.method != (r.path == "/message" ? "POST" : "GET")) return Answer(405, "method not allowed\n");
  if (signIn) {
    const std::string key = r.header("X-Api-Key");
    if (!settings_.apiKey.empty() ? !SameSecret(key, settings_.apiKey) : key.empty()) {
      WriteLogLine(kLogName, "sign-in refused: wrong API key, from " + r.remoteAddress);
      return Answer(401, "wrong API key\n");
    }
    return std::nullopt;
  }
  int failure = 0;
  if (!authenticate(r, &failure)) return Answer(failure, failure == 401 ? "not signed in\n" : "bad request\n");
  if (r.path == "/message") {
    const std::string length = r.header("Content-Length");
    if (!messagesFit(length.empty() ? 0 : std::stoull(length))) {
      return Answer(503, "the server's message queues are full\n");
    }
  }
  return std::nullopt;
}

void PeerServer::handle(const std::shared_ptr<IHttpExchange>& exchange) {
  const HttpRequest& r = exchange->request();
  if (r.path == "/sign_in") return exchange->respond(signIn(r));
  int failure = 0;
  Peer* peer = authenticate(r, &failure);  // again: the peer may have gone while its body arrived
  if (!peer) return exchange->respond(Answer(failure, failure == 401 ? "not signed in\n" : "bad request\n"));
  peer->lastSeen = std::chrono::steady_clock::now();
  if (r.path == "/wait") return wait(exchange, *peer);
  if (r.path == "/message") return exchange->respond(message(r, *peer));
  const int id = peer->id;
  removePeer(id, "signed out");
  exchange->respond(Answer(200, "", id));
}

PeerServer::Peer* PeerServer::authenticate(const HttpRequest& r, int* failureStatus) {
  const int id = ParseId(r.queryParam("peer_id").value_or(""));
  if (id == 0) {
    *failureStatus = 400;
    return nullptr;
  }
  *failureStatus = 401;
  const std::string authorization = r.header("Authorization");
  const std::string prefix = "Bearer ";
  const auto it = peers_.find(id);
  if (it == peers_.end() || authorization.rfind(prefix, 0) != 0 ||
      !SameSecret(authorization.substr(prefix.size()), it->second.token)) {
    WriteLogLine(kLogName, "refused " + r.path + " for peer " + std::to_string(id) + " from " + r.remoteAddress);
    return nullptr;
  }
  return &it->second;
}

HttpResponse PeerServer::signIn(const HttpRequest& r) {
  // "?<name>&device_id=<id>": the name is sent as is, not percent-encoded.
  std::string name;
  std::string deviceId;
  size_t start = 0;
  for (bool first = true; start <= r.query.size(); first = false) {
    size_t end = r.query.find('&', start);
    if (end == std::string::npos) end = r.query.size();
    const std::string part = r.query.substr(start, end - start);
    if (first) name = part;
    else if (part.rfind("device_id=", 0) == 0) deviceId = part.substr(10);
    start = end + 1;
  }
  if (!IsValidPeerName(name)) {
    return Answer(400, "name must be 1 to 256 bytes of printable UTF-8 without commas\n");
  }
  if (deviceId.empty() || deviceId.size() > 256 || deviceId.find_first_not_of(kDeviceIdAlphabet) != std::string::npos) {
    return Answer(400, "device_id must be 1 to 256 characters of A-Z a-z 0-9 - _\n");
  }
  int replaced = 0;
  for (const auto& [id, peer] : peers_) {
    if (peer.deviceId == deviceId) replaced = id;
  }
  if (!replaced && peers_.size() >= settings_.maxPeers) {
    size_t heldBack = 0;
    if (refusalLog_.allow(&heldBack)) {
      WriteLogLine(kLogName, "sign-in refused from " + r.remoteAddress + ": " + std::to_string(peers_.size()) +
                                 " peers signed in (--max-peers " + std::to_string(settings_.maxPeers) + ")" +
                                 MoreRefusals(heldBack));
    }
    return Answer(503, "the server has its maximum of " + std::to_string(settings_.maxPeers) + " peers signed in\n");
  }
  if (replaced) removePeer(replaced, "replaced by a new sign-in of its device");
  const int id = nextId_++;
  Peer& peer = peers_[id];
  peer.id = id;
  peer.name = name;
  peer.deviceId = deviceId;
  peer.token = RandomToken();
  peer.lastSeen = std::chrono::steady_clock::now();
  peer.presenceSeen = presence_.signedIn(id, name);
  std::string list;
  for (const auto& [otherId, other] : peers_) list += Entry(other.name, otherId, true);
  WriteLogLine(kLogName, "signed in " + name + " (id " + std::to_string(id) + ", device " + deviceId + ") from " +
                             r.remoteAddress);
  HttpResponse response = Answer(200, std::move(list), id);
  response.headers.emplace_back("X-Session-Token", peer.token);
  presenceChanged();
  return response;
}

void PeerServer::wait(const std::shared_ptr<IHttpExchange>& exchange, Peer& peer) {
  if (peer.waiter) {  // a client keeps one wait open
    peer.waiter->onClientGone(nullptr);
    peer.waiter->close();
  }
  peer.waiter = exchange;
  if (answerWaiter(peer)) return;
  const int id = peer.id;
  exchange->onClientGone([this, id, raw = exchange.get()] { waiterGone(id, raw); });
  peer.waitTimer = std::make_unique<asio::steady_timer>(io_, settings_.waitTimeout);
  peer.waitTimer->async_wait([this, id, raw = exchange.get()](std::error_code ec) {
    if (ec) return;
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second.waiter.get() != raw) return;
    respondToWaiter(it->second, id, "");  // nothing to deliver: the client asks again
  });
}

void PeerServer::waiterGone(int id, const IHttpExchange* exchange) {
  auto it = peers_.find(id);
  if (it == peers_.end() || it->second.waiter.get() != exchange) return;
  it->second.waiter = nullptr;
  it->second.waitTimer.reset();
  it->second.lastSeen = std::chrono::steady_clock::now();
}

bool PeerServer::answerWaiter(Peer& peer) {
  if (!peer.waiter) return false;
  const uint64_t upTo = peer.messages.empty() ? PresenceLog::kLatest : peer.messages.front().presenceMark;
  if (std::optional<PresenceLog::Change> change = presence_.next(&peer.presenceSeen, peer.id, upTo)) {
    respondToWaiter(peer, peer.id, Entry(change->name, change->id, change->connected));
    return true;
  }
  if (peer.messages.empty()) return false;
  QueuedMessage next = std::move(peer.messages.front());
  peer.messages.pop_front();
  queuedBytes_ -= next.body.size() + kQueuedMessageOverhead;
  respondToWaiter(peer, next.from, std::move(next.body));
  return true;
}

void PeerServer::respondToWaiter(Peer& peer, int pragma, std::string body) {
  std::shared_ptr<IHttpExchange> waiter = std::move(peer.waiter);
  peer.waiter = nullptr;
  peer.waitTimer.reset();
  peer.lastSeen = std::chrono::steady_clock::now();
  waiter->respond(Answer(200, std::move(body), pragma));
}

void PeerServer::presenceChanged() {
  for (auto& [id, peer] : peers_) answerWaiter(peer);
}

bool PeerServer::messagesFit(size_t bodyBytes) const {
  return queuedBytes_ + bodyBytes + kQueuedMessageOverhead <= settings_.maxQueuedBytes;
}

HttpResponse PeerServer::message(const HttpRequest& r, Peer& peer) {
  const int to = ParseId(r.queryParam("to").value_or(""));
  auto target = peers_.find(to);
  if (to == 0 || to == peer.id || target == peers_.end()) return Answer(404, "no such peer\n", peer.id);
  const size_t length = r.body.size();
  if (target->second.messages.size() >= kMaxPendingPerPeer) {
    return Answer(503, "peer has too many waiting messages\n", peer.id);
  }
  if (!messagesFit(length)) {
    size_t heldBack = 0;
    if (refusalLog_.allow(&heldBack)) {
      WriteLogLine(kLogName, "message " + std::to_string(peer.id) + " -> " + std::to_string(to) + " refused: " +
                                 std::to_string(queuedBytes_) + " bytes waiting (--max-queued-bytes " +
                                 std::to_string(settings_.maxQueuedBytes) + ")" + MoreRefusals(heldBack));
    }
    return Answer(503, "the server's message queues are full\n", peer.id);
  }
  queuedBytes_ += length + kQueuedMessageOverhead;
  target->second.messages.push_back(QueuedMessage{peer.id, r.body, presence_.head()});
  answerWaiter(target->second);
  WriteLogLine(kLogName, "message " + std::to_string(peer.id) + " -> " + std::to_string(to) + " (" +
                             std::to_string(length) + " bytes)");
  return Answer(200, "", peer.id);
}

void PeerServer::removePeer(int id, const char* why) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  Peer gone = std::move(it->second);
  peers_.erase(it);
  if (gone.waiter) {
    gone.waiter->onClientGone(nullptr);
    gone.waiter->close();
  }
  for (const QueuedMessage& m : gone.messages) queuedBytes_ -= m.body.size() + kQueuedMessageOverhead;
  presence_.signedOut(id);
  WriteLogLine(kLogName, gone.name + " (id " + std::to_string(id) + ") " + why);
  presenceChanged();
}

void PeerServer::sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> stale;
  for (const auto& [id, peer] : peers_) {
    if (!peer.waiter && now - peer.lastSeen > settings_.peerTimeout) stale.push_back(id);
  }
  for (int id : stale) removePeer(id, "timed out");
  trimPresence();
  sweepTimer_.expires_after(kSweepPeriod);
  sweepTimer_.async_wait([this](std::error_code ec) {
    if (!ec) sweep();
  });
}

void PeerServer::trimPresence() {
  uint64_t oldest = presence_.head();
  for (const auto& [id, peer] : peers_) oldest = std::min(oldest, peer.presenceSeen);
  presence_.forgetDeparturesUpTo(oldest);
  const uint64_t forgotten = presence_.keepNewestDepartures(settings_.maxPeers);
  if (forgotten == 0) return;
  std::vector<int> behind;
  for (const auto& [id, peer] : peers_) {
    if (peer.presenceSeen < forgotten) behind.push_back(id);
  }
  // Their next sign-in brings them a fresh list.
  for (int id : behind) removePeer(id, "signed out: fell behind the presence changes");
}

}  // namespace orvan::internal
