#include "peer_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <iostream>
#include <vector>

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "http_message.h"
#include "wire/hmac_hex.h"

namespace orvan::internal {
namespace {

using asio::ip::tcp;

constexpr char kLog[] = "orvan-peerserver: ";
constexpr size_t kMaxHeadBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr size_t kMaxPendingPerPeer = 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(10);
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

}  // namespace

// One HTTP/1.0 exchange: reads the request, hands it to the server, writes
// the answer and closes. A wait request stays parked until answered.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  PeerConnection(tcp::socket socket, PeerServer& server)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), buffer_(kMaxHeadBytes), server_(server) {}

  void start() {
    std::error_code ec;
    const tcp::endpoint remote = socket_.remote_endpoint(ec);
    if (!ec) request_.remoteAddress = remote.address().to_string();
    timer_.expires_after(kRequestTimeout);
    timer_.async_wait([self = shared_from_this()](std::error_code e) {
      if (!e && !self->requestRead_) self->close();
    });
    asio::async_read_until(socket_, buffer_, "\r\n\r\n",
                           [self = shared_from_this()](std::error_code e, size_t n) { self->onHead(e, n); });
  }

  const HttpRequest& request() const { return request_; }

  void respond(int status, const std::string& body = "", int pragma = -1,
               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    if (responded_) return;
    responded_ = true;
    timer_.cancel();
    std::string text = "HTTP/1.0 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
    if (pragma >= 0) text += "Pragma: " + std::to_string(pragma) + "\r\n";
    for (const auto& [name, value] : extra) text += name + ": " + value + "\r\n";
    text += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
    auto out = std::make_shared<std::string>(std::move(text));
    asio::async_write(socket_, asio::buffer(*out), [self = shared_from_this(), out](std::error_code, size_t) {
      std::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->close();
    });
  }

  // Watches a parked wait request: the client going away ends it.
  void park() {
    auto scratch = std::make_shared<std::array<char, 512>>();
    socket_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](std::error_code e, size_t) {
      if (self->responded_) return;
      if (e) {
        self->server_.waiterGone(self.get());
        self->close();
      } else {
        self->park();
      }
    });
  }

  void close() {
    std::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  bool answered() const { return responded_; }

 private:
  void onHead(std::error_code ec, size_t headBytes) {
    if (ec) {
      if (ec == asio::error::not_found) return respond(431, "request header too large\n");
      return close();
    }
    const std::string head(asio::buffers_begin(buffer_.data()),
                           asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(headBytes - 4));
    buffer_.consume(headBytes);
    int failure = 400;
    std::string problem;
    std::optional<HttpRequestHead> parsed = ParseRequestHead(head, kMaxBodyBytes, &failure, &problem);
    if (!parsed) return respond(failure, problem + "\n");
    const std::string remote = request_.remoteAddress;
    request_ = std::move(parsed->request);
    request_.remoteAddress = remote;
    body_.resize(parsed->contentLength);
    const size_t buffered = std::min(buffer_.size(), body_.size());
    asio::buffer_copy(asio::buffer(body_), buffer_.data(), buffered);
    buffer_.consume(buffered);
    if (buffered == body_.size()) return onBody();
    asio::async_read(socket_, asio::buffer(body_.data() + buffered, body_.size() - buffered),
                     [self = shared_from_this()](std::error_code e, size_t) {
                       if (e) return self->close();
                       self->onBody();
                     });
  }

  void onBody() {
    requestRead_ = true;
    timer_.cancel();
    request_.body = std::move(body_);
    server_.handle(shared_from_this());
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::streambuf buffer_;
  std::string body_;
  HttpRequest request_;
  PeerServer& server_;
  bool requestRead_ = false;
  bool responded_ = false;
};

PeerServer::PeerServer(asio::io_context& io, PeerServerSettings settings)
    : io_(io), settings_(std::move(settings)), acceptor_(io), sweepTimer_(io) {}

PeerServer::~PeerServer() = default;

bool PeerServer::listen(const tcp::endpoint& at, std::string* error) {
  std::error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  port_ = acceptor_.local_endpoint().port();
  accept();
  sweep();
  return true;
}

void PeerServer::accept() {
  acceptor_.async_accept([this](std::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<PeerConnection>(std::move(socket), *this)->start();
    if (acceptor_.is_open()) accept();
  });
}

void PeerServer::sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> stale;
  for (const auto& [id, peer] : peers_) {
    if (!peer.waiter && now - peer.lastSeen > settings_.peerTimeout) stale.push_back(id);
  }
  for (int id : stale) removePeer(id, "timed out");
  sweepTimer_.expires_after(kSweepPeriod);
  sweepTimer_.async_wait([this](std::error_code ec) {
    if (!ec) sweep();
  });
}

void PeerServer::handle(const std::shared_ptr<PeerConnection>& c) {
  const HttpRequest& r = c->request();
  if (r.path == "/sign_in" && r.method == "GET") return signIn(c);
  const bool known = r.path == "/wait" || r.path == "/message" || r.path == "/sign_out";
  if (!known) return c->respond(404, "unknown path\n");
  if ((r.path == "/message") != (r.method == "POST")) return c->respond(405, "method not allowed\n");
  int failure = 0;
  Peer* peer = authenticate(*c, &failure);
  if (!peer) return c->respond(failure, failure == 401 ? "not signed in\n" : "bad request\n");
  peer->lastSeen = std::chrono::steady_clock::now();
  if (r.path == "/wait") return wait(c, *peer);
  if (r.path == "/message") return message(c, *peer);
  signOut(c, *peer);
}

PeerServer::Peer* PeerServer::authenticate(const PeerConnection& c, int* failureStatus) {
  const HttpRequest& r = c.request();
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
    std::cerr << kLog << "refused " << r.path << " for peer " << id << " from " << r.remoteAddress << '\n';
    return nullptr;
  }
  return &it->second;
}

void PeerServer::signIn(const std::shared_ptr<PeerConnection>& c) {
  const HttpRequest& r = c->request();
  if (!settings_.apiKey.empty() ? !SameSecret(r.header("X-Api-Key"), settings_.apiKey)
                                : r.header("X-Api-Key").empty()) {
    std::cerr << kLog << "sign-in refused: wrong API key, from " << r.remoteAddress << '\n';
    return c->respond(401, "wrong API key\n");
  }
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
  if (name.empty() || name.find_first_of(",\r\n") != std::string::npos || name.size() > 256) {
    return c->respond(400, "name must be 1 to 256 bytes without commas or line breaks\n");
  }
  if (deviceId.empty() || deviceId.size() > 256 || deviceId.find_first_not_of(kDeviceIdAlphabet) != std::string::npos) {
    return c->respond(400, "device_id must be 1 to 256 characters of A-Z a-z 0-9 - _\n");
  }
  for (const auto& [id, peer] : peers_) {
    if (peer.deviceId == deviceId) {
      removePeer(id, "replaced by a new sign-in of its device");
      break;
    }
  }
  const int id = nextId_++;
  Peer& peer = peers_[id];
  peer.id = id;
  peer.name = name;
  peer.deviceId = deviceId;
  peer.token = RandomToken();
  peer.lastSeen = std::chrono::steady_clock::now();
  std::string list;
  for (const auto& [otherId, other] : peers_) list += Entry(other.name, otherId, true);
  std::cerr << kLog << "signed in " << name << " (id " << id << ", device " << deviceId << ") from "
            << r.remoteAddress << '\n';
  broadcastPresence(peer, true);
  c->respond(200, list, id, {{"X-Session-Token", peer.token}});
}

void PeerServer::wait(const std::shared_ptr<PeerConnection>& c, Peer& peer) {
  if (peer.waiter) peer.waiter->close();  // a client keeps one wait open
  peer.waiter = c;
  if (!peer.pending.empty()) return answerWaiter(peer);
  c->park();
  peer.waitTimer = std::make_unique<asio::steady_timer>(io_, settings_.waitTimeout);
  const int id = peer.id;
  peer.waitTimer->async_wait([this, id, c](std::error_code ec) {
    if (ec) return;
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second.waiter != c) return;
    it->second.waiter = nullptr;
    it->second.lastSeen = std::chrono::steady_clock::now();
    c->respond(200, "", id);  // nothing to deliver: the client asks again
  });
}

void PeerServer::waiterGone(const PeerConnection* connection) {
  for (auto& [id, peer] : peers_) {
    if (peer.waiter.get() == connection) {
      peer.waiter = nullptr;
      peer.waitTimer.reset();
      peer.lastSeen = std::chrono::steady_clock::now();
    }
  }
}

void PeerServer::answerWaiter(Peer& peer) {
  if (!peer.waiter || peer.pending.empty()) return;
  auto [pragma, body] = std::move(peer.pending.front());
  peer.pending.pop_front();
  std::shared_ptr<PeerConnection> waiter = std::move(peer.waiter);
  peer.waiter = nullptr;
  peer.waitTimer.reset();
  peer.lastSeen = std::chrono::steady_clock::now();
  waiter->respond(200, body, pragma);
}

bool PeerServer::deliver(Peer& to, int pragma, std::string body) {
  if (to.pending.size() >= kMaxPendingPerPeer) return false;
  to.pending.emplace_back(pragma, std::move(body));
  answerWaiter(to);
  return true;
}

void PeerServer::message(const std::shared_ptr<PeerConnection>& c, Peer& peer) {
  const HttpRequest& r = c->request();
  const int to = ParseId(r.queryParam("to").value_or(""));
  auto target = peers_.find(to);
  if (to == 0 || to == peer.id || target == peers_.end()) return c->respond(404, "no such peer\n", peer.id);
  const size_t length = r.body.size();
  if (!deliver(target->second, peer.id, r.body)) return c->respond(503, "peer has too many waiting messages\n", peer.id);
  std::cerr << kLog << "message " << peer.id << " -> " << to << " (" << length << " bytes)\n";
  c->respond(200, "", peer.id);
}

void PeerServer::signOut(const std::shared_ptr<PeerConnection>& c, Peer& peer) {
  const int id = peer.id;
  removePeer(id, "signed out");
  c->respond(200, "", id);
}

void PeerServer::removePeer(int id, const char* why) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  Peer gone = std::move(it->second);
  peers_.erase(it);
  if (gone.waiter) gone.waiter->close();
  std::cerr << kLog << gone.name << " (id " << id << ") " << why << '\n';
  broadcastPresence(gone, false);
}

void PeerServer::broadcastPresence(const Peer& about, bool connected) {
  for (auto& [id, peer] : peers_) {
    if (id != about.id) deliver(peer, id, Entry(about.name, about.id, connected));
  }
}

}  // namespace orvan::internal
