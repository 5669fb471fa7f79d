#include "offer_candidates.h"

#include <sstream>

#include "absl/strings/match.h"

namespace orvan::media {

namespace {

constexpr char kCandidate[] = "a=candidate:";

// The transport of an a=candidate line; empty for any other line.
std::string CandidateTransport(const std::string& line) {
  if (line.rfind(kCandidate, 0) != 0) return {};
  // a=candidate:FOUNDATION COMPONENT TRANSPORT PRIORITY ADDRESS PORT typ ...
  std::istringstream fields(line.substr(sizeof kCandidate - 1));
  std::string foundation, component, transport;
  if (!(fields >> foundation >> component >> transport)) return {};
  return transport;
}

}  // namespace

bool OfferReachesOnlyOverTcp(const std::string& offer) {
  bool any = false;
  std::istringstream lines(offer);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string transport = CandidateTransport(line);
    if (transport.empty()) continue;
    any = true;
    if (absl::EqualsIgnoreCase(transport, "udp")) return false;
  }
  return any;
}

std::string WithoutTcpCandidates(const std::string& sdp) {
  std::string kept;
  kept.reserve(sdp.size());
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    end = end == std::string::npos ? sdp.size() : end + 1;
    std::string line = sdp.substr(start, end - start);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!absl::EqualsIgnoreCase(CandidateTransport(line), "tcp")) kept.append(sdp, start, end - start);
    start = end;
  }
  return kept;
}

}  // namespace orvan::media
