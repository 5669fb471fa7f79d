// The latest TURN server handed out by signaling.
#pragma once

#include <string>
#include <vector>

namespace orvan::internal {

// One record per engine; replaced whole when signaling sends a new one.
struct TurnCredentials {
  std::vector<std::string> uris;
  std::string username;
  std::string credential;  // never logged
};

}  // namespace orvan::internal
