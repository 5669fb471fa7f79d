#include "load_connection.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wire/base64.h"

namespace orvan::bench {
namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxHandshakeBytes = 16 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Server frames beyond this are a fault of the run, not load to absorb.
constexpr uint64_t kMaxFrameBytes = 64 * 1024 * 1024;
constexpr int kText = 1;
constexpr int kContinuation = 0;
constexpr int kClose = 8;
constexpr int kPing = 9;
constexpr int kPong = 10;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

LoadConnection::~LoadConnection() { close(); }

void LoadConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (state_ != State::kIdle) state_ = State::kClosed;
}

bool LoadConnection::fail(const std::string& why) {
  if (error_.empty()) error_ = why;
  close();
  return false;
}

bool LoadConnection::start(const sockaddr_in& server, uint32_t sourceAddress, const std::string& path,
                           const std::string& bearerToken) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  state_ = State::kConnecting;
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (sourceAddress != 0) {
    // The port is picked at connect time, per (source, destination): many
    // source addresses then give far more than one range of ephemeral ports.
    setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = sourceAddress;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      return fail(std::string("bind: ") + std::strerror(errno));
    }
  }
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
      errno != EINPROGRESS) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  RAND_bytes(reinterpret_cast<unsigned char*>(&maskState_), sizeof maskState_);
  maskState_ |= 1;  // xorshift never leaves 0
  std::string key = wire::Base64Encode(nonce, sizeof nonce);
  std::string expected = key + kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), digest);
  acceptKey_ = wire::Base64Encode(digest, sizeof digest);
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &server.sin_addr, host, sizeof host);
  out_ = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(ntohs(server.sin_port)) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " + bearerToken + "\r\n\r\n";
  outPos_ = 0;
  return true;
}

bool LoadConnection::onWritable() {
  if (state_ == State::kConnecting) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return fail(std::string("connect: ") + std::strerror(error));
    state_ = State::kHandshaking;
  }
  return flush();
}

bool LoadConnection::flush() {
  if (state_ == State::kConnecting) return true;  // the connect completes on writable
  while (outPos_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      outPos_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return fail(std::string("send: ") + std::strerror(errno));
  }
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  } else if (outPos_ > out_.size() / 2) {
    out_.erase(0, outPos_);
    outPos_ = 0;
  }
  return true;
}

void LoadConnection::queueFrame(int opcode, std::string_view payload) {
  // xorshift32: a fresh mask key per frame without a system call.
  maskState_ ^= maskState_ << 13;
  maskState_ ^= maskState_ >> 17;
  maskState_ ^= maskState_ << 5;
  unsigned char mask[4];
  std::memcpy(mask, &maskState_, sizeof mask);
  out_.push_back(static_cast<char>(0x80 | opcode));
  size_t size = payload.size();
  if (size < 126) {
    out_.push_back(static_cast<char>(0x80 | size));
  } else if (size < 65536) {
    out_.push_back(static_cast<char>(0x80 | 126));
    out_.push_back(static_cast<char>(size >> 8));
    out_.push_back(static_cast<char>(size & 0xff));
  } else {
    out_.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  out_.append(reinterpret_cast<const char*>(mask), sizeof mask);
  size_t at = out_.size();
  out_.append(payload);
  for (size_t i = 0; i < size; ++i) out_[at + i] = static_cast<char>(out_[at + i] ^ mask[i & 3]);
}

bool LoadConnection::sendText(std::string_view text) {
  if (state_ != State::kOpen) return false;
  bool wasIdle = outPos_ == out_.size();
  queueFrame(kText, text);
  return wasIdle ? flush() : true;  // a backlog is written when the socket says writable
}

bool LoadConnection::onReadable(ITextSink& sink) {
  char buffer[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buffer, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buffer) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n == 0) {
      // Frames that arrived before the end are still delivered.
      if (state_ == State::kOpen) parseFrames(sink);
      return fail("the server closed the socket");
    }
    return fail(std::string("recv: ") + std::strerror(errno));
  }
  if (state_ == State::kHandshaking && !parseHandshake()) return false;
  if (state_ == State::kOpen && !parseFrames(sink)) return false;
  if (inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  } else if (inPos_ > 0) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
  return state_ != State::kClosed && flush();
}

bool LoadConnection::parseHandshake() {
  size_t end = in_.find("\r\n\r\n");
  if (end == std::string::npos) {
    return in_.size() <= kMaxHandshakeBytes || fail("handshake answer too long");
  }
  std::string head = in_.substr(0, end + 2);
  inPos_ = end + 4;
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    return fail("handshake refused: " + head.substr(0, head.find('\r')));
  }
  size_t at = Lower(head).find("sec-websocket-accept:");
  if (at == std::string::npos || head.find(acceptKey_, at) == std::string::npos) {
    return fail("bad Sec-WebSocket-Accept");
  }
  state_ = State::kOpen;
  return true;
}

bool LoadConnection::parseFrames(ITextSink& sink) {
  while (state_ == State::kOpen) {
    size_t available = in_.size() - inPos_;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in_.data()) + inPos_;
    if (available < 2) return true;
    bool fin = (p[0] & 0x80) != 0;
    int opcode = p[0] & 0x0f;
    bool masked = (p[1] & 0x80) != 0;
    uint64_t size = p[1] & 0x7f;
    size_t header = 2;
    if (size == 126) {
      if (available < 4) return true;
      size = (static_cast<uint64_t>(p[2]) << 8) | p[3];
      header = 4;
    } else if (size == 127) {
      if (available < 10) return true;
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | p[2 + i];
      header = 10;
    }
    if (masked) return fail("the server masked a frame");
    if (size > kMaxFrameBytes) return fail("frame of " + std::to_string(size) + " bytes");
    if (available < header + size) return true;
    std::string_view payload(in_.data() + inPos_ + header, static_cast<size_t>(size));
    inPos_ += header + static_cast<size_t>(size);
    switch (opcode) {
      case kPing:
        queueFrame(kPong, payload);
        break;
      case kPong:
        break;
      case kClose:
        closeCode_ = payload.size() >= 2
                         ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                         : 0;
        return fail("closed by the server with " + std::to_string(closeCode_));
      case kText:
      case kContinuation:
        if (!fin || !fragments_.empty() || opcode == kContinuation) {
          fragments_.append(payload);
          if (!fin) break;
          std::string whole = std::move(fragments_);
          fragments_.clear();
          sink.onText(*this, whole);
        } else {
          sink.onText(*this, payload);
        }
        break;
      default:
        break;  // binary: nothing the server sends to clients
    }
  }
  return state_ == State::kOpen;
}

}  // namespace orvan::bench
