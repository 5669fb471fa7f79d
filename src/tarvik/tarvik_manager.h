// The Tarvik proxy: the HTTP component beside the application that names the
// node (signaling, RTC or RTMP) serving a resource, and the base address of
// the SDK's other proxy requests.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "internal/proxy_address_source.h"

namespace orvan::internal {

// Media types of the node lookup.
inline constexpr char kTarvikMediaSignaling[] = "SIGNALING";
inline constexpr char kTarvikMediaRtc[] = "RTC";
inline constexpr char kTarvikMediaRtmp[] = "RTMP";

// Limit of one whole node lookup.
inline constexpr std::chrono::milliseconds kTarvikLookupTimeout{5000};

// Process-wide, created on first use, never destroyed. Holds the proxy address
// set by the application and performs the node lookup. Free-threaded: the
// address is guarded by a mutex, and a lookup works on its own copy of it.
class TarvikManager : public IProxyAddressSource {
 public:
  static TarvikManager& getInstance();

  // Stored as given; logs when it changes.
  void setProxyAddress(const std::string& address);
  // The stored address, or the internal configuration's proxy.addr when none
  // is stored (which may be empty too).
  std::string getProxyAddress() override;
  // True when the application stored an address; the configuration's does not count.
  bool isInitialized();

  // Asks the proxy (GET <address>/live/sdk/node-ip) which node serves `rsName`
  // for `mediaType`. On success stores the node's host[:port] in `address`,
  // and its source in `*nodeSource` when given, and returns true. Failures
  // return false with `address` unchanged (empty when the proxy answered an
  // empty address); `*nodeSource` is changed only on success. `vhost` is sent
  // only when not empty. Blocks the calling thread for up to the lookup
  // timeout (5 s).
  bool getPusherIP(const std::string& rsName, const std::string& mediaType, std::string& address,
                   std::string* nodeSource = nullptr, const std::string& vhost = std::string());

  // For tests: a shorter limit for the whole lookup.
  void setLookupTimeoutForTesting(std::chrono::milliseconds timeout);

  // For tests: a manager that is not the process one.
  TarvikManager() = default;
  TarvikManager(const TarvikManager&) = delete;
  TarvikManager& operator=(const TarvikManager&) = delete;

 private:
  std::mutex mutex_;
  std::string proxyAddress_;
  std::chrono::milliseconds lookupTimeout_ = kTarvikLookupTimeout;
};

// The signaling URL of a node named by the lookup: "ws://" + node +
// "/ws/signaling", or "wss://" when `configuredUrl` (the deployment's own
// signaling URL) is wss://: the node is reached as securely as configured.
std::string SignalingUrlForNode(const std::string& nodeAddress, const std::string& configuredUrl = {});

}  // namespace orvan::internal
