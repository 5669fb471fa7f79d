#include "offer_candidates.h"

#include <sstream>

#include "absl/strings/match.h"

namespace orvan::media {

bool OfferReachesOnlyOverTcp(const std::string& offer) {
  constexpr char kCandidate[] = "a=candidate:";
  bool any = false;
  std::istringstream lines(offer);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kCandidate, 0) != 0) continue;
    // a=candidate:FOUNDATION COMPONENT TRANSPORT PRIORITY ADDRESS PORT typ ...
    std::istringstream fields(line.substr(sizeof kCandidate - 1));
    std::string foundation, component, transport;
    if (!(fields >> foundation >> component >> transport)) continue;
    any = true;
    if (absl::EqualsIgnoreCase(transport, "udp")) return false;
  }
  return any;
}

}  // namespace orvan::media
