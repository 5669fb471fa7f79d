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
};

class IWsListener : public ISignalOutput {
 public:
  // The hub that receives this listener's connections; set before listen().
  virtual void attach(SignalHub* hub) = 0;
  virtual bool listen(const asio::ip::tcp::endpoint& at, std::string* error) = 0;
  virtual uint16_t port() const = 0;
  virtual void stopAccepting() = 0;
  // "ws" or "wss".
  virtual const char* scheme() const = 0;
};

// Null with `error` set when the TLS certificate or key cannot be loaded.
std::unique_ptr<IWsListener> CreateWsListener(asio::io_context& io, const ListenerSettings& settings,
                                              std::string* error);

}  // namespace orvan::internal
