// The account server's port: accepts TCP (or TLS) connections, answers plain
// HTTP requests through AccountApi and upgrades /vexi/v1/ws to the live
// channel served by LiveHub. websocketpp stays behind this header (C++17).
// Caps: connections open at once, in total and per client address; a
// deadline for the request (or the live channel's hello); idle live channels
// closed; bounded bodies, frames and send queues. Accepting pauses while the
// process has no descriptor left.
//
// Thread contract: created, used and destroyed on the thread that runs `io`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "account_api.h"
#include "live_hub.h"

namespace orvan::internal {

struct AccountFrontSettings {
  std::string tlsCertFile;  // both set: https and wss
  std::string tlsKeyFile;
  size_t maxBodyBytes = 64 * 1024;
  size_t maxFrameBytes = 64 * 1024;
  size_t maxConnections = 20000;
  size_t maxConnectionsPerAddress = 256;  // 0: none
  size_t maxLivePerAccount = 200;
  // Bytes queued for one live channel past which it is closed.
  size_t sendQueueBytes = 1 << 20;
  std::chrono::milliseconds requestTimeout{10000};
  std::chrono::milliseconds idleTimeout{60000};
  bool logRequests = true;
  std::function<void(const std::string&)> log;
};

class IAccountFront : public ILiveOutput {
 public:
  // Set before listen(); the API answers requests, the hub serves live channels.
  virtual void attach(AccountApi* api, LiveHub* hub) = 0;
  virtual bool listen(const asio::ip::tcp::endpoint& at, std::string* error) = 0;
  virtual uint16_t port() const = 0;
  // "http" or "https".
  virtual const char* scheme() const = 0;
  // Connections open now, HTTP and live.
  virtual size_t connectionCount() const = 0;
  // Deadlines and idle channels; call about every 250 ms.
  virtual void sweep() = 0;
  virtual void stop() = 0;
};

// Null with `error` set when the TLS certificate or key cannot be loaded.
std::unique_ptr<IAccountFront> CreateAccountFront(asio::io_context& io, AccountFrontSettings settings,
                                                  std::string* error);

}  // namespace orvan::internal
