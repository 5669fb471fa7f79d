#include "signaling/pc_server_client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "api/task_queue/pending_task_safety_flag.h"
#include "api/units/time_delta.h"
#include "internal/thread_signal_stack.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_server.h"
#include "rtc_base/time_utils.h"
#include "signaling/tls_client_socket.h"

namespace orvan {
namespace {

constexpr char kThreadName[] = "pc_signaling";
constexpr char kHttpScheme[] = "http://";
constexpr char kHttpsScheme[] = "https://";
constexpr int kDefaultPort = 8888;
constexpr int kDefaultHttpsPort = 443;
constexpr char kDeviceIdAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
constexpr int64_t kWatchdogPeriodMs = 5000;
constexpr int64_t kActivityTimeoutMs = 45000;
constexpr int32_t kMaxBackoffExponent = 6;
constexpr int64_t kMaxBackoffMs = 60000;
constexpr size_t kMaxOutbox = 256;
constexpr size_t kReadChunkBytes = 65535;
constexpr size_t kMaxBufferBytes = 1064960;
constexpr long long kMaxContentLength = 1048576;
constexpr char kRejected[] = "Peer server request rejected";
constexpr char kPeerUnavailable[] = "Peer unavailable";
constexpr char kNeedsProtocolV2[] = "Server requires protocol v2";

// Optional white space, an optional sign and the digits that follow; 0 without digits.
long long LeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 40);
  }
  return negative ? -value : value;
}

// Value of "\r\n" + name + ": " within `head` (which ends with its last CR LF).
std::optional<std::string> FindHeader(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + key.size();
  const size_t end = head.find("\r\n", start);
  return std::string(head.substr(start, end == std::string_view::npos ? head.size() - start : end - start));
}

struct Response {
  enum Kind { kIncomplete, kComplete, kTooLarge, kMalformed } kind = kIncomplete;
  int status = -1;
  std::string head;  // up to and including the last header's CR LF
  std::string body;
};

Response ExamineResponse(const std::string& buffer) {
  Response r;
  const size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  r.head = buffer.substr(0, headEnd + 2);
  const std::optional<std::string> length = FindHeader(r.head, "Content-Length");
  if (!length) {
    RTC_LOG(LS_ERROR) << "PcServerClient: no Content-Length in response";
    return r;
  }
  // A negative or digit-less length would make the body range invalid.
  const std::string_view digits = std::string_view(*length).substr(
      std::min(length->find_first_not_of(" \t"), length->size()));
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0]))) {
    RTC_LOG(LS_ERROR) << "PcServerClient: invalid Content-Length in response";
    r.kind = Response::kMalformed;
    return r;
  }
  const long long contentLength = LeadingInt(digits);
  if (contentLength > kMaxContentLength) {
    RTC_LOG(LS_ERROR) << "PcServerClient: response too large";
    r.kind = Response::kTooLarge;
    return r;
  }
  const size_t total = headEnd + 4 + static_cast<size_t>(contentLength);
  if (buffer.size() < total) return r;
  const size_t space = r.head.find(' ');
  r.status = space == std::string::npos ? -1 : static_cast<int>(LeadingInt(std::string_view(r.head).substr(space + 1)));
  r.body = buffer.substr(headEnd + 4, static_cast<size_t>(contentLength));
  r.kind = Response::kComplete;
  return r;
}

int32_t PragmaOf(const Response& r) {
  const std::optional<std::string> value = FindHeader(r.head, "Pragma");
  return value ? static_cast<int32_t>(LeadingInt(*value)) : -1;
}

std::optional<PeerInfo> ParseEntry(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t comma = line.find(',');
  if (comma == std::string::npos || comma == 0) return std::nullopt;
  PeerInfo peer;
  peer.name = line.substr(0, comma);
  peer.id = static_cast<int32_t>(LeadingInt(std::string_view(line).substr(comma + 1)));
  const size_t second = line.find(',', comma + 1);
  peer.connected = second != std::string::npos && LeadingInt(std::string_view(line).substr(second + 1)) != 0;
  return peer;
}

std::string CleanName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x21 || c == '?' || c == '&' || c == '#') c = '_';
  }
  return out;
}

bool ValidArguments(const std::string& apiKey, const std::string& deviceId) {
  if (apiKey.empty() || apiKey.find_first_of("\r\n") != std::string::npos) return false;
  return !deviceId.empty() && deviceId.find_first_not_of(kDeviceIdAlphabet) == std::string::npos;
}

bool SocketClosed(const std::unique_ptr<rtc::Socket>& socket) {
  return !socket || socket->GetState() == rtc::Socket::CS_CLOSED;
}

uint32_t RandomU32() {
  static thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

}  // namespace

int64_t PcServerReconnectDelayMs(int32_t attempt, uint32_t randomValue) {
  const int32_t exponent = std::clamp(attempt, 0, kMaxBackoffExponent);
  return std::min<int64_t>(int64_t{1000} << exponent, kMaxBackoffMs) + randomValue % 1000;
}

PcServerClient::PcServerClient(double timeScale)
    : timeScale_(timeScale > 0 ? timeScale : 1.0),
      thread_(rtc::Thread::CreateWithSocketServer()),
      readBuffer_(kReadChunkBytes) {
  thread_->SetName(kThreadName, nullptr);
  thread_->Start();
  internal::GiveSignalStack(*thread_);
  thread_->BlockingCall([this] { taskSafety_ = webrtc::PendingTaskSafetyFlag::Create(); });
}

PcServerClient::~PcServerClient() {
  thread_->BlockingCall([this] {
    wantSignedIn_ = false;
    ++generation_;
    teardown();
    taskSafety_->SetNotAlive();
    taskSafety_ = nullptr;
    controlSocket_.reset();
    hangingGetSocket_.reset();
    retiredSockets_.clear();
  });
  thread_->Stop();
}

void PcServerClient::setCallbacks(OnSignedIn onSignedIn, OnDisconnected onDisconnected, OnPeerList onPeerList,
                                  OnPeerMessage onPeerMessage, OnPeerUpdate onPeerUpdate, OnError onError) {
  onSignedIn_ = std::move(onSignedIn);
  onDisconnected_ = std::move(onDisconnected);
  onPeerList_ = std::move(onPeerList);
  onPeerMessage_ = std::move(onPeerMessage);
  onPeerUpdate_ = std::move(onPeerUpdate);
  onError_ = std::move(onError);
}

int PcServerClient::signIn(const std::string& serverUrl, const std::string& name, const std::string& apiKey,
                           const std::string& deviceId) {
  if (!ValidArguments(apiKey, deviceId)) return -1;
  std::string rest = serverUrl;
  const bool tls = rest.rfind(kHttpsScheme, 0) == 0;
  if (rest.find("://") != std::string::npos && !tls && rest.rfind(kHttpScheme, 0) != 0) return -1;
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (tls) {
    rest.erase(0, sizeof(kHttpsScheme) - 1);
  } else if (rest.rfind(kHttpScheme, 0) == 0) {
    rest.erase(0, sizeof(kHttpScheme) - 1);
  }
  std::string host = rest;
  long long port = tls ? kDefaultHttpsPort : kDefaultPort;
  if (const size_t colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = LeadingInt(std::string_view(rest).substr(colon + 1));
  }
  if (host.empty() || port < 1 || port > 65535) return -1;

  rtc::IPAddress ip;
  if (!rtc::IPFromString(host, &ip)) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
      if (onError_) onError_(-1, "DNS resolution failed for " + host);
      return -1;
    }
    ip = rtc::IPAddress(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
    ::freeaddrinfo(found);
  }
  const rtc::SocketAddress address(ip, static_cast<int>(port));
  std::shared_ptr<SSL_CTX> tlsContext;
  if (tls) {
    std::string error;
    tlsContext = NewTlsClientContext(trustedCaFile_, &error);
    if (!tlsContext) {
      RTC_LOG(LS_ERROR) << "PcServerClient: " << error;
      return -1;
    }
  }

  return thread_->BlockingCall([&]() -> int {
    if (state_ != IDLE || !taskSafety_->alive()) return -1;
    serverAddress_ = address;
    tlsContext_ = std::move(tlsContext);
    tlsHost_ = host;
    name_ = name;
    apiKey_ = apiKey;
    deviceId_ = deviceId;
    wantSignedIn_ = true;
    connect();
    return (state_ != SIGNING_IN && !wantSignedIn_) ? -1 : 0;
  });
}

void PcServerClient::signOut() {
  thread_->PostTask(webrtc::SafeTask(taskSafety_, [this] {
    wantSignedIn_ = false;
    ++generation_;
    startSignOut();
  }));
}

void PcServerClient::close() {
  thread_->BlockingCall([this] {
    wantSignedIn_ = false;
    ++generation_;
    taskSafety_->SetNotAlive();
    teardown();
  });
}

void PcServerClient::sendToPeer(int32_t peerId, const std::string& message) {
  thread_->PostTask(webrtc::SafeTask(taskSafety_, [this, peerId, message] {
    if (state_ != SIGNED_IN || myId_.load() == -1) return;
    std::string request = messageRequest(peerId, message);
    if (SocketClosed(controlSocket_)) {
      pendingRequest_ = std::move(request);
      if (!connectControl()) failConnection(true);
    } else if (outbox_.size() >= kMaxOutbox) {
      RTC_LOG(LS_WARNING) << "PcServerClient: outbox full, reconnecting";
      failConnection(true);
    } else {
      outbox_.push_back(std::move(request));
    }
  }));
}

std::string PcServerClient::messageRequest(int32_t to, const std::string& message) const {
  // Built whole, so a long token cannot cut the header.
  return "POST /message?peer_id=" + std::to_string(myId_.load()) + "&to=" + std::to_string(to) +
         " HTTP/1.0\r\nAuthorization: Bearer " + bearerToken_ + "\r\nContent-Length: " +
         std::to_string(message.size()) + "\r\nContent-Type: text/plain\r\n\r\n" + message;
}

int64_t PcServerClient::scaled(int64_t ms) const {
  return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(ms) * timeScale_));
}

std::unique_ptr<rtc::Socket> PcServerClient::newSocket(bool control) {
  std::unique_ptr<rtc::Socket> socket(
      thread_->socketserver()->CreateSocket(serverAddress_.family(), SOCK_STREAM));
  if (!socket) return nullptr;
  if (tlsContext_) socket = std::make_unique<TlsClientSocket>(socket.release(), tlsContext_, tlsHost_);
  socket->SignalCloseEvent.connect(this, &PcServerClient::onClose);
  if (control) {
    socket->SignalConnectEvent.connect(this, &PcServerClient::onControlConnected);
    socket->SignalWriteEvent.connect(this, &PcServerClient::onControlConnected);
    socket->SignalReadEvent.connect(this, &PcServerClient::onControlRead);
  } else {
    socket->SignalConnectEvent.connect(this, &PcServerClient::onHangingGetConnected);
    socket->SignalReadEvent.connect(this, &PcServerClient::onHangingGetRead);
  }
  return socket;
}

void PcServerClient::retire(std::unique_ptr<rtc::Socket> socket) {
  if (!socket) return;
  socket->Close();
  retiredSockets_.push_back(std::move(socket));
  thread_->PostTask(webrtc::SafeTask(taskSafety_, [this] { retiredSockets_.clear(); }));
}

bool PcServerClient::connectControl() {
  retire(std::move(controlSocket_));
  controlSocket_ = newSocket(true);
  return controlSocket_ && (controlSocket_->Connect(serverAddress_) == 0 || controlSocket_->IsBlocking());
}

bool PcServerClient::connectHangingGet() {
  retire(std::move(hangingGetSocket_));
  hangingGetSocket_ = newSocket(false);
  return hangingGetSocket_ &&
         (hangingGetSocket_->Connect(serverAddress_) == 0 || hangingGetSocket_->IsBlocking());
}

void PcServerClient::connect() {
  retire(std::move(hangingGetSocket_));
  hangingGetSocket_ = newSocket(false);
  pendingRequest_ = "GET /sign_in?" + CleanName(name_) + "&device_id=" + deviceId_ +
                    " HTTP/1.0\r\nX-Api-Key: " + apiKey_ + "\r\n\r\n";
  state_ = SIGNING_IN;
  lastActivityMs_ = rtc::TimeMillis();
  ++generation_;
  if (!connectControl()) {
    failConnection(true);
    return;
  }
  scheduleWatchdog(generation_);
}

void PcServerClient::scheduleWatchdog(uint64_t generation) {
  thread_->PostDelayedTask(webrtc::SafeTask(taskSafety_,
                                            [this, generation] {
                                              if (generation != generation_ || !wantSignedIn_) return;
                                              if (rtc::TimeMillis() - lastActivityMs_ > scaled(kActivityTimeoutMs)) {
                                                RTC_LOG(LS_WARNING) << "PcServerClient: no answer from the peer server, reconnecting";
                                                failConnection(true);
                                                return;
                                              }
                                              scheduleWatchdog(generation);
                                            }),
                           webrtc::TimeDelta::Millis(scaled(kWatchdogPeriodMs)));
}

void PcServerClient::failConnection(bool retry) {
  const int32_t previous = state_;
  teardown();
  ++generation_;
  if (previous != IDLE && onDisconnected_) onDisconnected_();
  if (!retry) {
    wantSignedIn_ = false;
    return;
  }
  if (!wantSignedIn_) return;
  const int64_t delayMs = PcServerReconnectDelayMs(reconnectAttempts_++, RandomU32());
  const uint64_t generation = generation_;
  thread_->PostDelayedTask(webrtc::SafeTask(taskSafety_,
                                            [this, generation] {
                                              if (wantSignedIn_ && generation == generation_) connect();
                                            }),
                           webrtc::TimeDelta::Millis(scaled(delayMs)));
}

void PcServerClient::teardown() {
  state_ = IDLE;
  if (controlSocket_) controlSocket_->Close();
  if (hangingGetSocket_) hangingGetSocket_->Close();
  pendingRequest_.clear();
  controlBuffer_.clear();
  notificationBuffer_.clear();
  outbox_.clear();
  myId_.store(-1);
  bearerToken_.clear();
}

void PcServerClient::startSignOut() {
  if (state_ == IDLE || state_ == SIGNING_OUT) return;
  if (!SocketClosed(hangingGetSocket_)) hangingGetSocket_->Close();
  if (!controlSocket_ || !SocketClosed(controlSocket_)) {
    state_ = SIGN_OUT_PENDING;
    return;
  }
  state_ = SIGNING_OUT;
  if (myId_.load() == -1) {
    teardown();
    if (onDisconnected_) onDisconnected_();
    return;
  }
  pendingRequest_ = "GET /sign_out?peer_id=" + std::to_string(myId_.load()) +
                    " HTTP/1.0\r\nAuthorization: Bearer " + bearerToken_ + "\r\n\r\n";
  if (!connectControl()) failConnection(true);
}

void PcServerClient::sendNextQueued() {
  if (state_ != SIGNED_IN || outbox_.empty()) return;
  pendingRequest_ = std::move(outbox_.front());
  outbox_.pop_front();
  if (!connectControl()) failConnection(true);
}

void PcServerClient::onControlConnected(rtc::Socket* socket) {
  if (socket != controlSocket_.get() || pendingRequest_.empty()) return;
  const int sent = socket->Send(pendingRequest_.data(), pendingRequest_.size());
  if (sent > 0) {
    pendingRequest_.erase(0, static_cast<size_t>(sent));
  } else if (!socket->IsBlocking()) {
    failConnection(true);
  }
}

void PcServerClient::onHangingGetConnected(rtc::Socket* socket) {
  if (socket != hangingGetSocket_.get()) return;
  const std::string request = "GET /wait?peer_id=" + std::to_string(myId_.load()) +
                              " HTTP/1.0\r\nAuthorization: Bearer " + bearerToken_ + "\r\n\r\n";
  if (socket->Send(request.data(), request.size()) != static_cast<int>(request.size())) failConnection(true);
}

bool PcServerClient::readInto(rtc::Socket* socket, std::string* buffer) {
  for (;;) {
    const int n = socket->Recv(readBuffer_.data(), readBuffer_.size(), nullptr);
    if (n <= 0) break;
    buffer->append(readBuffer_.data(), static_cast<size_t>(n));
    if (buffer->size() > kMaxBufferBytes) {
      RTC_LOG(LS_ERROR) << "PcServerClient: response too large";
      failConnection(false);
      return false;
    }
  }
  return true;
}

bool PcServerClient::handleStatusFailure(int status) {
  RTC_LOG(LS_ERROR) << "PcServerClient: server returned status " << status;
  const bool signedIn = state_ == SIGNED_IN;
  if (status == 401) {
    failConnection(signedIn);
    if (!signedIn && onError_) onError_(401, kRejected);
    return true;
  }
  if (status == 404) {
    if (!signedIn) {
      failConnection(true);
      return true;
    }
    if (onError_) onError_(404, kPeerUnavailable);
    return false;
  }
  if (status == 400 || status == 403) {
    failConnection(false);
    if (onError_) onError_(status, kRejected);
    return true;
  }
  failConnection(true);
  return true;
}

bool PcServerClient::handleSignInResponse(const std::string& head, const std::string& body, int32_t pragma) {
  const std::optional<std::string> token = FindHeader(head, "X-Session-Token");
  if (!token || token->empty()) {
    failConnection(false);
    if (onError_) onError_(400, kNeedsProtocolV2);
    return false;
  }
  bearerToken_ = *token;
  reconnectAttempts_ = 0;
  myId_.store(pragma);
  RTC_LOG(LS_INFO) << "PcServerClient: signed in, my_id=" << pragma;
  if (!body.empty()) {
    std::vector<PeerInfo> peers;
    size_t start = 0;
    for (size_t eol = body.find('\n'); eol != std::string::npos; eol = body.find('\n', start)) {
      std::optional<PeerInfo> peer = ParseEntry(body.substr(start, eol - start));
      if (peer && peer->id != pragma) peers.push_back(std::move(*peer));
      start = eol + 1;
    }
    if (onPeerList_) onPeerList_(peers);
  }
  if (onSignedIn_) onSignedIn_(pragma);
  return true;
}

void PcServerClient::afterControlResponse() {
  controlBuffer_.clear();
  if (state_ == SIGNED_IN) {
    sendNextQueued();
  } else if (state_ == SIGNING_IN) {
    state_ = SIGNED_IN;
    if (!connectHangingGet()) failConnection(true);
  }
}

void PcServerClient::onControlRead(rtc::Socket* socket) {
  if (socket != controlSocket_.get() || state_ == IDLE) return;
  if (!readInto(socket, &controlBuffer_)) return;
  const Response r = ExamineResponse(controlBuffer_);
  if (r.kind == Response::kTooLarge || r.kind == Response::kMalformed) {
    failConnection(false);
    return;
  }
  if (r.kind != Response::kComplete) return;
  // One request per connection: the next request needs a fresh one.
  socket->Close();
  controlBuffer_.clear();
  if (r.status != 200) {
    if (!handleStatusFailure(r.status)) afterControlResponse();
    return;
  }
  lastActivityMs_ = rtc::TimeMillis();
  const int32_t pragma = PragmaOf(r);
  if (myId_.load() == -1) {
    if (!handleSignInResponse(r.head, r.body, pragma)) return;
    // A sign-out asked for during the sign-in is sent now rather than lost.
    if (state_ == SIGN_OUT_PENDING) startSignOut();
  } else if (state_ == SIGN_OUT_PENDING) {
    startSignOut();
  } else if (state_ == SIGNING_OUT) {
    teardown();
    if (onDisconnected_) onDisconnected_();
    return;
  }
  afterControlResponse();
}

void PcServerClient::onHangingGetRead(rtc::Socket* socket) {
  if (socket != hangingGetSocket_.get() || state_ == IDLE) return;
  if (!readInto(socket, &notificationBuffer_)) return;
  const Response r = ExamineResponse(notificationBuffer_);
  if (r.kind == Response::kTooLarge || r.kind == Response::kMalformed) {
    failConnection(false);
    return;
  }
  if (r.kind != Response::kComplete) return;
  socket->Close();
  notificationBuffer_.clear();
  if (r.status != 200) {
    if (handleStatusFailure(r.status)) return;
  } else {
    lastActivityMs_ = rtc::TimeMillis();
    const int32_t pragma = PragmaOf(r);
    if (pragma == myId_.load()) {
      std::string line = r.body;
      if (const size_t eol = line.find('\n'); eol != std::string::npos) line.resize(eol);
      if (std::optional<PeerInfo> peer = ParseEntry(line); peer && onPeerUpdate_) {
        onPeerUpdate_(peer->id, peer->name, peer->connected);
      }
    } else if (!r.body.empty() && onPeerMessage_) {
      onPeerMessage_(pragma, r.body);
    }
  }
  if (state_ == SIGNED_IN && SocketClosed(hangingGetSocket_) && !connectHangingGet()) failConnection(true);
}

void PcServerClient::onClose(rtc::Socket* socket, int error) {
  socket->Close();
  if (state_ == IDLE) return;
  if (socket != controlSocket_.get() && socket != hangingGetSocket_.get()) return;
  if (error != 0) {
    if (!refusedCertificate(socket)) failConnection(true);
    return;
  }
  if (socket == hangingGetSocket_.get()) {
    if (state_ == SIGNED_IN) {
      notificationBuffer_.clear();
      if (!connectHangingGet()) failConnection(true);
    }
    return;
  }
  if (state_ == SIGNING_IN) {
    failConnection(true);
  } else if (state_ == SIGN_OUT_PENDING) {
    startSignOut();
  } else {
    sendNextQueued();
  }
}

bool PcServerClient::refusedCertificate(rtc::Socket* socket) {
  if (!tlsContext_) return false;
  const std::string& reason = static_cast<TlsClientSocket*>(socket)->certificateError();
  if (reason.empty()) return false;
  // Another try would meet the same certificate.
  RTC_LOG(LS_ERROR) << "PcServerClient: certificate of " << tlsHost_ << " refused: " << reason;
  const std::string message = "TLS certificate of " + tlsHost_ + " not trusted: " + reason;
  failConnection(false);
  if (onError_) onError_(-1, message);
  return true;
}

}  // namespace orvan
