// Checks the node address of a proxy answer before it is spliced into URLs.
#pragma once

#include <string>

namespace orvan::internal {

// True for a host name or IPv4 literal, or a bracketed IPv6 literal, with an
// optional ":port" (1-65535). Anything that could change the URL around it
// (scheme, user info, path, query, fragment, spaces) is refused.
bool IsValidNodeAddress(const std::string& address);

}  // namespace orvan::internal
