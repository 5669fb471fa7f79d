// One blocking HTTP(S) GET through libcurl, for the proxy's lookups.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace orvan::internal {

struct HttpGetRequest {
  std::string url;
  // Sent in this order; an empty value is sent as an empty field.
  std::vector<std::pair<std::string, std::string>> headers;
  // Limit of the whole exchange, connection included.
  std::chrono::milliseconds timeout{5000};
  // PEM file of extra trusted authorities; the system's store when empty.
  std::string caFile;
  // Larger answers fail as a transport error.
  size_t maxBodyBytes = 64 * 1024;
};

struct HttpGetResult {
  enum class Outcome { kAnswered, kInvalidUrl, kTimedOut, kTransportError };
  Outcome outcome = Outcome::kTransportError;
  // Why a transport error happened.
  std::string error;
  long status = 0;
  std::string body;
};

// Only http and https; certificates and host names are verified; redirects
// are not followed. Blocks the calling thread for up to `timeout`.
HttpGetResult HttpGet(const HttpGetRequest& request);

}  // namespace orvan::internal
