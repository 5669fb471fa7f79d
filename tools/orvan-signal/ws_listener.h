// The WebSocket side of the server: accepts ws:// or wss:// connections on
// /ws/signaling and feeds them to the SignalHub. websocketpp stays behind this
// header.
//
// Thread contract: created, used and destroyed on the thread that runs the
// io_context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "signal_hub.h"

namespace orvan::internal {

struct ListenerSettings {
  size_t maxFrameBytes = 1 << 20;
  std::string tlsCertFile;  // both set: wss://
  std::string tlsKeyFile;
  // Bytes queued for one connection past which it is closed (1008) and, a
  // short grace later, dropped.
  size_t sendQueueBytes = 8 << 20;
  // A WebSocket ping after this long without a frame from the client; a
  // connection silent for deadTimeoutMs (no frame, no pong) is dropped as if
  // its socket had closed. 0: neither.
  int64_t pingIntervalMs = 20000;
  int64_t deadTimeoutMs = 60000;
  // Open connections per token identity and per client address; 0: no limit.
  // Further handshakes are refused with HTTP 429.
  int maxPerToken = 8;
  int maxPerAddress = 256;
};

class IWsListener : public ISignalOutput {
 public:
  // The hub that receives this listener's connections; set before listen().
  virtual void attach(SignalHub* hub) = 0;
  virtual bool listen(const asio::ip::tcp::endpoint& at, std::string* error) = 0;
  virtual uint16_t port() const = 0;
  virtual void stopAccepting() = 0;
  // Pings quiet connections and drops dead ones; call about every 250 ms.
  virtual void sweep() = 0;
  // "ws" or "wss".
  virtual const char* scheme() const = 0;
};

// Null with `error` set when the TLS certificate or key cannot be loaded.
std::unique_ptr<IWsListener> CreateWsListener(asio::io_context& io, const ListenerSettings& settings,
                                              std::string* error);

}  // namespace orvan::internal
