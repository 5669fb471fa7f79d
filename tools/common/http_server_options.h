// The flags of HttpServer's limits, the same on every server built on it:
// --max-connections, --max-connections-per-address, --request-timeout and
// --write-timeout (seconds). The defaults shown in --help are the settings'
// values when the table is made.
#pragma once

#include <vector>

#include "command_option.h"
#include "http_server.h"

namespace orvan::internal {

// Longer durations are refused: such a figure was meant as milliseconds.
inline constexpr std::chrono::seconds kMaxServerTimeout{3600};
// The largest count or byte size a server's limit takes.
inline constexpr long long kMaxServerCount = 999999999999;

std::vector<CommandOption> HttpLimitOptions(HttpServerSettings* http);

}  // namespace orvan::internal
