// WebSocket client connection of the signaling client (ws:// and wss://).
// Deliberately free of websocketpp and libwebrtc headers: the implementation
// is compiled as C++17, everything that includes this header may be C++20.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace orvan::internal {

enum class WsLogLevel { kVerbose, kInfo, kWarning, kError };

// Set once before the first connect. onOpen, onClose, onMessage and the
// "connection failed" close run on the I/O thread; onError runs on the thread
// that called connect(); log on any of them.
struct WsTransportHandlers {
  std::function<void()> onOpen;
  std::function<void(int code, const std::string& reason)> onClose;
  std::function<void(int code, const std::string& message)> onError;
  std::function<void(const std::string& text)> onMessage;
  // When set, a connection that never opened calls this (on the I/O thread)
  // instead of onClose(0, "connection failed"): the HTTP status of the
  // refused upgrade (0 when none arrived, e.g. TLS or TCP failed) and why.
  std::function<void(int httpStatus, const std::string& error)> onFail;
  std::function<void(WsLogLevel level, const std::string& line)> log;
};

struct WsTlsOptions {
  // PEM file of extra trusted certificate authorities; empty: the system store only.
  std::string caFile;
  // Incoming messages above this size close the connection (1009); 0 keeps
  // the library's default. Applies to ws:// as well.
  size_t maxMessageBytes = 0;
};

// One connection at a time; every connect() replaces the endpoint and its I/O
// thread. TLS peers are verified against the trust store and the URL's host.
class WsTransport {
 public:
  explicit WsTransport(WsTransportHandlers handlers);
  ~WsTransport();
  WsTransport(const WsTransport&) = delete;
  WsTransport& operator=(const WsTransport&) = delete;

  // Tears down the previous connection, then starts connecting; 0 when the
  // attempt was started, -1 when it could not be. An empty token sends no
  // Authorization header. Not on the I/O thread.
  int connect(const std::string& url, const std::string& token, const WsTlsOptions& tls);
  // Stops the event loop and joins the I/O thread; sends no closing handshake.
  // Not on the I/O thread.
  void disconnect();
  // Sends a close frame with `code` (no reason), waits up to `wait` for the
  // closing handshake, then disconnect(). onClose is not called for it. Not
  // on the I/O thread.
  void closeAndDisconnect(int code, std::chrono::milliseconds wait);
  // One text frame; 0 on success, -1 when not open or the library refused it.
  // Free-threaded.
  int send(const std::string& text);
  bool isOpen() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvan::internal
