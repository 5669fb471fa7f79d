#include "support/ws_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "wire/base64.h"

namespace orvan::test {
namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxHandshakeBytes = 16 * 1024;

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

struct ParsedUrl {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string path;
};

bool ParseUrl(const std::string& url, ParsedUrl* out) {
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    out->tls = true;
    rest = url.substr(6);
  } else {
    return false;
  }
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out->path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return false;
  out->host = authority.substr(0, colon);
  out->port = std::atoi(authority.c_str() + colon + 1);
  return out->port > 0 && out->port < 65536;
}

}  // namespace

WsTestClient::~WsTestClient() { shutdown(); }

void WsTestClient::shutdown() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool WsTestClient::connect(const std::string& url, const std::string& token,
                           const std::string& caCertPath) {
  Options options;
  if (!token.empty()) options.authorization = "Bearer " + token;
  options.caCertPath = caCertPath;
  return connect(url, options);
}

bool WsTestClient::connect(const std::string& url, const Options& options) {
  shutdown();
  in_.clear();
  close_ = WsCloseInfo{};
  httpStatus_ = 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  ParsedUrl target;
  if (!ParseUrl(url, &target)) {
    error_ = "bad URL " + url;
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(target.port));
  if (inet_pton(AF_INET, target.host.c_str(), &address.sin_addr) != 1) {
    error_ = "host must be an IPv4 literal: " + target.host;
    return false;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && options.receiveBufferBytes > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes, sizeof options.receiveBufferBytes);
  }
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error_ = std::string("connect failed: ") + std::strerror(errno);
    shutdown();
    return false;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (target.tls) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || options.caCertPath.empty() ||
        SSL_CTX_load_verify_locations(ctx_, options.caCertPath.c_str(), nullptr) != 1) {
      error_ = "wss:// needs a readable CA certificate";
      shutdown();
      return false;
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), target.host.c_str());
    SSL_set_fd(ssl_, fd_);
    timeval tv{};
    tv.tv_sec = RemainingMs(deadline) / 1000;
    tv.tv_usec = (RemainingMs(deadline) % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int result = SSL_connect(ssl_);
    timeval none{};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    if (result != 1) {
      error_ = "TLS handshake failed";
      shutdown();
      return false;
    }
  }

  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  std::string key = wire::Base64Encode(nonce, sizeof nonce);
  std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host + ":" +
                        std::to_string(target.port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n";
  if (!options.authorization.empty()) request += "Authorization: " + options.authorization + "\r\n";
  request += "\r\n";
  if (!writeAll(request)) {
    error_ = "cannot send the handshake";
    shutdown();
    return false;
  }
  size_t end = std::string::npos;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (in_.size() > kMaxHandshakeBytes || !fill(RemainingMs(deadline))) {
      error_ = "no handshake answer";
      shutdown();
      return false;
    }
  }
  std::string head = in_.substr(0, end + 2);
  in_.erase(0, end + 4);
  if (head.rfind("HTTP/1.1 ", 0) == 0) httpStatus_ = std::atoi(head.c_str() + 9);
  if (httpStatus_ != 101) {
    error_ = "handshake refused with HTTP " + std::to_string(httpStatus_);
    shutdown();
    return false;
  }
  std::string expected = key + kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), digest);
  std::string accept = wire::Base64Encode(digest, sizeof digest);
  std::string lowerHead = head;
  for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lowerHead.find("sec-websocket-accept:");
  if (at == std::string::npos || head.find(accept, at) == std::string::npos) {
    error_ = "bad Sec-WebSocket-Accept";
    shutdown();
    return false;
  }
  return true;
}

bool WsTestClient::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = 0;
    if (ssl_) {
      n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WsTestClient::sendFrame(int opcode, std::string_view payload) {
  if (fd_ < 0) return false;
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  size_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xffff) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  unsigned char mask[4];
  RAND_bytes(mask, sizeof mask);
  frame.append(reinterpret_cast<const char*>(mask), sizeof mask);
  size_t start = frame.size();
  frame.append(payload);
  for (size_t i = 0; i < size; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
  return writeAll(frame);
}

bool WsTestClient::fill(int timeoutMs) {
  if (fd_ < 0) return false;
  if (!(ssl_ && SSL_pending(ssl_) > 0)) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0) return false;
  }
  char buffer[16384];
  ssize_t n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    if (!ssl_ && n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (ssl_ && n < 0 && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) return true;
    close_.closed = true;
    shutdown();
    return false;
  }
  in_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<WsFrame> WsTestClient::takeFrame() {
  if (in_.size() < 2) return std::nullopt;
  auto byte = [this](size_t i) { return static_cast<unsigned char>(in_[i]); };
  size_t header = 2;
  uint64_t size = byte(1) & 0x7f;
  if (size == 126) {
    if (in_.size() < 4) return std::nullopt;
    size = (uint64_t{byte(2)} << 8) | byte(3);
    header = 4;
  } else if (size == 127) {
    if (in_.size() < 10) return std::nullopt;
    size = 0;
    for (size_t i = 2; i < 10; ++i) size = (size << 8) | byte(i);
    header = 10;
  }
  bool masked = byte(1) & 0x80;
  if (masked) header += 4;
  if (in_.size() < header + size) return std::nullopt;
  WsFrame frame;
  frame.opcode = byte(0) & 0x0f;
  frame.payload = in_.substr(header, size);
  if (masked) {
    for (size_t i = 0; i < size; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ in_[header - 4 + i % 4]);
  }
  bool fin = byte(0) & 0x80;
  in_.erase(0, header + size);
  if (frame.opcode == 0 || !fin) {
    if (frame.opcode != 0) fragmentOpcode_ = frame.opcode;
    fragments_ += frame.payload;
    if (!fin) return WsFrame{-1, {}};
    frame.opcode = fragmentOpcode_;
    frame.payload = std::move(fragments_);
    fragments_.clear();
  }
  return frame;
}

std::optional<WsFrame> WsTestClient::receive(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    while (std::optional<WsFrame> frame = takeFrame()) {
      switch (frame->opcode) {
        case -1:
          continue;
        case kPing:
          sendFrame(kPong, frame->payload);
          continue;
        case kPong:
          continue;
        case kClose:
          close_.closed = true;
          if (frame->payload.size() >= 2) {
            close_.code = (static_cast<unsigned char>(frame->payload[0]) << 8) |
                          static_cast<unsigned char>(frame->payload[1]);
            close_.reason = frame->payload.substr(2);
          }
          sendFrame(kClose, frame->payload.substr(0, 2));
          shutdown();
          return std::nullopt;
        default:
          return frame;
      }
    }
    if (fd_ < 0) return std::nullopt;
    if (!fill(RemainingMs(deadline))) return std::nullopt;
  }
}

std::optional<std::string> WsTestClient::receiveText(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::optional<WsFrame> frame = receive(RemainingMs(deadline))) {
    if (frame->opcode == kText) return std::move(frame->payload);
  }
  return std::nullopt;
}

WsCloseInfo WsTestClient::waitForClose(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd_ >= 0 && !close_.closed && RemainingMs(deadline) > 0) receive(RemainingMs(deadline));
  return close_;
}

void WsTestClient::close(int code) {
  if (fd_ < 0) return;
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  sendFrame(kClose, payload);
  shutdown();
}

}  // namespace orvan::test
