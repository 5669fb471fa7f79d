// The SDP offer a WHEP or WHIP client posts, as the media server reads it
// before its WebRTC stack does.
#include "fuzz_target.h"
#include "offer_candidates.h"

ORVAN_FUZZ_TARGET(slot_offer) {
  const std::string offer(orvan::fuzz::AsText(data, size));
  const bool tcpOnly = orvan::media::OfferReachesOnlyOverTcp(offer);
  // Only an offer that names candidates can say anything.
  if (tcpOnly) FUZZ_CHECK(offer.find("a=candidate:") != std::string::npos);
  // Dropping TCP candidates only ever takes lines out.
  const std::string udpOnly = orvan::media::WithoutTcpCandidates(offer);
  FUZZ_CHECK(udpOnly.size() <= offer.size());
  FUZZ_CHECK(orvan::media::WithoutTcpCandidates(udpOnly) == udpOnly);
  return 0;
}
