// What the media server reads in an offer before it applies it, and the
// codec order it asks of one: SDP checks that would otherwise leave a peer
// connection refusing every later offer, and the video codecs to answer in.
#pragma once

#include <string>
#include <vector>

#include "api/jsep.h"
#include "api/rtp_parameters.h"
#include "pc/session_description.h"

namespace orvan::media {

// The ICE user fragment of an SDP text (the first one), empty when none.
std::string IceUfrag(const std::string& sdp);

// What in an offer's a=setup this server cannot answer: holdconn, or a
// re-offer asking for the role the server already plays (both sides active,
// or both passive), which would turn the running DTLS association round.
// RFC 8842 lets an offerer pick active or passive instead of actpass, and the
// server answers with the other one; libwebrtc cannot change the role of a
// running association and, once such an offer is applied, takes no further
// offer of the session. Empty when the offer can be answered; no a=setup
// (older peers) is answered as actpass.
std::string UnanswerableDtlsRole(const webrtc::SessionDescriptionInterface& offer,
                                 const webrtc::SessionDescriptionInterface* ourAnswer);

// A BUNDLE group's first m-section rejected in `offer` while another of
// its m-sections is not; empty when not.
std::string RejectedBundleTag(const cricket::SessionDescription& offer, const cricket::ContentGroup& group);

// What in an offer's BUNDLE groups libwebrtc refuses only while it applies
// the offer, which leaves the peer connection taking no further offer (no
// rollback clears it): a mid no m-section has, a mid listed twice (in one
// group or two), and in a re-offer a mid moved out of the group the session
// bundles it in (`ourAnswer`'s groups), or a rejected first (BUNDLE-tagged)
// m-section of a group with m-sections that are not: a group of the offer
// that goes on a bundled one, or a bundled one the offer leaves out (it stays
// bundled). Empty when none.
std::string BundleFault(const cricket::SessionDescription& offer, const webrtc::SessionDescriptionInterface* ourAnswer);

// Whether the offer's video can be carried in `codec` (an rtpmap of it).
// Encoding names are case-insensitive: "vp8/90000" names VP8.
bool OfferHasVideoCodec(const std::string& offer, const std::string& codec);

// `wanted` codecs in their order, then the retransmission and error
// correction formats, from libwebrtc's capabilities: codec preferences for a
// transceiver, so that its m-line is answered in those codecs only.
std::vector<webrtc::RtpCodecCapability> PreferredVideoCodecs(const webrtc::RtpCapabilities& capabilities,
                                                             const std::vector<std::string>& wanted);

// The first forwarded codec of each video m-line of a local description, in
// m-line order and as ForwardedCodecNames spells it (an answer keeps the
// offer's spelling); empty for a rejected one. Signaling thread.
std::vector<std::string> AnsweredVideoCodecs(const webrtc::SessionDescriptionInterface& local);

// Puts the codecs named `codecs[i]` first in the i-th video m-section of
// `offer` (retransmission formats stay where they are).
void PutVideoCodecsFirst(webrtc::SessionDescriptionInterface& offer, const std::vector<std::string>& codecs);

}  // namespace orvan::media
