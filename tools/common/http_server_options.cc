#include "http_server_options.h"

namespace orvan::internal {
namespace {

std::string Default(const std::string& value) { return " (default " + value + ")"; }

}  // namespace

std::vector<CommandOption> HttpLimitOptions(HttpServerSettings* http) {
  const std::chrono::milliseconds shortest(1);
  return {IntegerOption("max-connections", "N",
                        "connections open at once; beyond, a new one is closed" +
                            Default(std::to_string(http->maxConnections)),
                        1, kMaxServerCount, &http->maxConnections),
          IntegerOption("max-connections-per-address", "N",
                        "the same from one client address (an IPv6 /64 is one)" + Default(std::to_string(http->maxConnectionsPerAddress)), 1,
                        kMaxServerCount, &http->maxConnectionsPerAddress),
          SecondsOption("request-timeout",
                        "time a client has to send its request" + Default(FormatSeconds(http->requestTimeout)),
                        shortest, kMaxServerTimeout, &http->requestTimeout),
          SecondsOption("write-timeout",
                        "close a connection whose client has not taken its answer\nafter this long" +
                            Default(FormatSeconds(http->writeTimeout)),
                        shortest, kMaxServerTimeout, &http->writeTimeout)};
}

}  // namespace orvan::internal
