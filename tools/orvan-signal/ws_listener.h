// The WebSocket side of one I/O shard: serves ws:// or wss:// connections on
// /ws/signaling, handed to it once accepted, and feeds them to the shard's
// SignalHub. websocketpp stays behind this header.
//
// Thread contract: created and destroyed before and after its shard's thread
// runs; everything else on that thread (the thread running its io_context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "connection_limits.h"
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
  // Open connections per token identity and per client address, counted over
  // every shard. Further handshakes are refused with HTTP 429.
  std::shared_ptr<ConnectionLimits> limits;
  // This shard's number among shardCount; connection ids carry it.
  size_t shardIndex = 0;
  size_t shardCount = 1;
  // Connections of rooms homed on other shards are served here (wss://:
  // sockets are spread before their token can be read), their hub events
  // posted to the room's home. Otherwise such a handshake is refused (400).
  bool servesOtherShardsRooms = false;
};

struct ShardDirectory;

class IWsListener : public ISignalOutput {
 public:
  // The hubs that receive this listener's connections (this shard's, and the
  // rooms' homes); set before the shard's thread runs.
  virtual void attach(const ShardDirectory* directory) = 0;
  // Serves an accepted connection from its handshake on; the socket is now
  // the listener's.
  virtual void adopt(asio::ip::tcp::socket::native_handle_type socket, const asio::ip::tcp& protocol) = 0;
  // Sockets adopted from now on are closed at once.
  virtual void stopAccepting() = 0;
  // Pings quiet connections and drops dead ones; call about every 250 ms.
  virtual void sweep() = 0;
  // Connections from their accepted handshake until they are gone.
  virtual size_t connectionCount() const = 0;
  // "ws" or "wss".
  virtual const char* scheme() const = 0;
};

// Null with `error` set when the TLS certificate or key cannot be loaded.
std::unique_ptr<IWsListener> CreateWsListener(asio::io_context& io, const ListenerSettings& settings,
                                              std::string* error);

}  // namespace orvan::internal
