// A small blocking WebSocket client for tests and load tools: ws:// and wss://
// (certificate checked against a given CA file), raw frames of any kind, and
// the close code the server sent. Not thread-safe: one thread per client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;

namespace orvan::test {

struct WsFrame {
  int opcode = 0;  // 1 text, 2 binary, 8 close
  std::string payload;
};

struct WsCloseInfo {
  bool closed = false;  // the server sent a close frame or dropped the socket
  int code = 0;         // 0 when the socket dropped without a close frame
  std::string reason;
};

class WsTestClient {
 public:
  static constexpr int kText = 1;
  static constexpr int kBinary = 2;
  static constexpr int kClose = 8;
  static constexpr int kPing = 9;
  static constexpr int kPong = 10;

  struct Options {
    std::string authorization;  // the Authorization header value; none when empty
    std::string caCertPath;     // wss://: the only trusted certificate authority
    int timeoutMs = 5000;       // connect and handshake
    int receiveBufferBytes = 0; // SO_RCVBUF before connecting (a client that reads little); 0: default
  };

  WsTestClient() = default;
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Opens the connection and completes the handshake. False with error() set
  // otherwise; httpStatus() is the handshake's status when one arrived.
  bool connect(const std::string& url, const Options& options);
  // Shorthand: "Authorization: Bearer <token>" (no header for an empty token).
  bool connect(const std::string& url, const std::string& token, const std::string& caCertPath = "");

  int httpStatus() const { return httpStatus_; }
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }

  bool sendText(std::string_view text) { return sendFrame(kText, text); }
  bool sendBinary(std::string_view bytes) { return sendFrame(kBinary, bytes); }
  bool sendFrame(int opcode, std::string_view payload);

  // Next text or binary message (pings are answered, continuations joined).
  // Nothing on timeout, on a close (see closeInfo()) or on a broken socket.
  // A timeout of 0 only reads what has already arrived.
  std::optional<WsFrame> receive(int timeoutMs = 5000);
  std::optional<std::string> receiveText(int timeoutMs = 5000);
  // Reads until the server closes; discards messages on the way.
  WsCloseInfo waitForClose(int timeoutMs = 5000);
  const WsCloseInfo& closeInfo() const { return close_; }

  // Sends a close frame and shuts the socket.
  void close(int code = 1000);

 private:
  bool writeAll(std::string_view bytes);
  // Reads more bytes into in_; false on timeout or a broken socket.
  bool fill(int timeoutMs);
  // One complete frame from in_, if there is one.
  std::optional<WsFrame> takeFrame();
  void shutdown();

  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::string in_;
  std::string fragments_;
  int fragmentOpcode_ = 0;
  int httpStatus_ = 0;
  std::string error_;
  WsCloseInfo close_;
};

}  // namespace orvan::test
