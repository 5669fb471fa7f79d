#include "offer_inspection.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "forwarding_codecs.h"
#include "media/base/media_constants.h"

namespace orvan::media {

// The ICE user fragment of an SDP text (the first one), empty when none.
std::string IceUfrag(const std::string& sdp) {
  const auto at = sdp.find("a=ice-ufrag:");
  if (at == std::string::npos) return {};
  const auto start = at + 12;
  const auto end = sdp.find_first_of("\r\n", start);
  return sdp.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// What in an offer's a=setup this server cannot answer: holdconn, or a
// re-offer asking for the role the server already plays (both sides active,
// or both passive), which would turn the running DTLS association round.
// RFC 8842 lets an offerer pick active or passive instead of actpass, and the
// server answers with the other one; libwebrtc cannot change the role of a
// running association and, once such an offer is applied, takes no further
// offer of the session. Empty when the offer can be answered; no a=setup
// (older peers) is answered as actpass.
std::string UnanswerableDtlsRole(const webrtc::SessionDescriptionInterface& offer,
                                 const webrtc::SessionDescriptionInterface* ourAnswer) {
  for (const auto& content : offer.description()->contents()) {
    if (content.rejected) continue;
    const auto* transport = offer.description()->GetTransportInfoByName(content.name);
    if (transport == nullptr) continue;
    const auto role = transport->description.connection_role;
    if (role == cricket::CONNECTIONROLE_ACTPASS || role == cricket::CONNECTIONROLE_NONE) continue;
    bool refused = role == cricket::CONNECTIONROLE_HOLDCONN;
    if (!refused && ourAnswer != nullptr) {
      const auto& ours = ourAnswer->description()->transport_infos();
      refused = !ours.empty() && ours.front().description.connection_role == role;
    }
    if (!refused) continue;
    std::string name;
    cricket::ConnectionRoleToString(role, &name);
    return name + " (mid " + content.name + ")";
  }
  return {};
}

// A BUNDLE group's first m-section rejected in `offer` while another of
// its m-sections is not; empty when not.
std::string RejectedBundleTag(const cricket::SessionDescription& offer, const cricket::ContentGroup& group) {
  const std::string* tagged = group.FirstContentName();
  const cricket::ContentInfo* first = tagged == nullptr ? nullptr : offer.GetContentByName(*tagged);
  if (first == nullptr || !first->rejected) return {};
  for (const std::string& mid : group.content_names()) {
    const cricket::ContentInfo* content = offer.GetContentByName(mid);
    if (content != nullptr && !content->rejected) {
      return "mid " + *tagged + " tags its group and is rejected, mid " + mid + " is not";
    }
  }
  return {};
}

// What in an offer's BUNDLE groups libwebrtc refuses only while it applies
// the offer, which leaves the peer connection taking no further offer (no
// rollback clears it): a mid no m-section has, a mid listed twice (in one
// group or two), and in a re-offer a mid moved out of the group the session
// bundles it in (`ourAnswer`'s groups), or a rejected first (BUNDLE-tagged)
// m-section of a group with m-sections that are not: a group of the offer
// that goes on a bundled one, or a bundled one the offer leaves out (it stays
// bundled). Empty when none.
std::string BundleFault(const cricket::SessionDescription& offer, const webrtc::SessionDescriptionInterface* ourAnswer) {
  const auto groups = offer.GetGroupsByName(cricket::GROUP_TYPE_BUNDLE);
  std::map<std::string, const cricket::ContentGroup*> groupOf;
  for (const auto* group : groups) {
    for (const std::string& mid : group->content_names()) {
      if (!groupOf.emplace(mid, group).second) return "mid " + mid + " is listed twice";
      if (offer.GetContentByName(mid) == nullptr) return "mid " + mid + " has no m-section";
    }
  }
  if (ourAnswer == nullptr) return {};
  // Each bundled group goes on as one group of the offer, and no two as the same one.
  const auto bundled = ourAnswer->description()->GetGroupsByName(cricket::GROUP_TYPE_BUNDLE);
  std::map<const cricket::ContentGroup*, const cricket::ContentGroup*> newOfOld;
  std::map<const cricket::ContentGroup*, const cricket::ContentGroup*> oldOfNew;
  for (const auto* group : groups) {
    bool goesOn = false;
    for (const std::string& mid : group->content_names()) {
      const auto old = std::find_if(bundled.begin(), bundled.end(), [&](auto* b) { return b->HasContentName(mid); });
      if (old == bundled.end()) continue;
      goesOn = true;
      if (newOfOld.emplace(*old, group).first->second != group || oldOfNew.emplace(group, *old).first->second != *old) {
        return "mid " + mid + " changes its group";
      }
    }
    if (!goesOn) continue;
    if (std::string fault = RejectedBundleTag(offer, *group); !fault.empty()) return fault;
  }
  for (const auto* group : bundled) {
    if (newOfOld.count(group) > 0) continue;
    if (std::string fault = RejectedBundleTag(offer, *group); !fault.empty()) return fault;
  }
  return {};
}

// Whether the offer's video can be carried in `codec` (an rtpmap of it).
// Encoding names are case-insensitive: "vp8/90000" names VP8.
bool OfferHasVideoCodec(const std::string& offer, const std::string& codec) {
  return absl::AsciiStrToLower(offer).find(absl::AsciiStrToLower(" " + codec + "/90000")) != std::string::npos;
}

// `wanted` codecs in their order, then the retransmission and error
// correction formats, from libwebrtc's capabilities: codec preferences for a
// transceiver, so that its m-line is answered in those codecs only.
std::vector<webrtc::RtpCodecCapability> PreferredVideoCodecs(const webrtc::RtpCapabilities& capabilities,
                                                             const std::vector<std::string>& wanted) {
  std::vector<webrtc::RtpCodecCapability> order;
  for (const auto& name : wanted) {
    for (const auto& codec : capabilities.codecs) {
      if (absl::EqualsIgnoreCase(codec.name, name)) order.push_back(codec);
    }
  }
  for (const auto& codec : capabilities.codecs) {
    if (absl::EqualsIgnoreCase(codec.name, cricket::kRtxCodecName) ||
        absl::EqualsIgnoreCase(codec.name, cricket::kRedCodecName) ||
        absl::EqualsIgnoreCase(codec.name, cricket::kUlpfecCodecName)) {
      order.push_back(codec);
    }
  }
  return order;
}

// The first forwarded codec of each video m-line of a local description, in
// m-line order and as ForwardedCodecNames spells it (an answer keeps the
// offer's spelling); empty for a rejected one. Signaling thread.
std::vector<std::string> AnsweredVideoCodecs(const webrtc::SessionDescriptionInterface& local) {
  std::vector<std::string> codecs;
  for (const auto& content : local.description()->contents()) {
    const auto* media = content.media_description();
    if (media == nullptr || media->type() != cricket::MEDIA_TYPE_VIDEO) continue;
    std::string chosen;
    if (!content.rejected) {
      for (const auto& codec : media->as_video()->codecs()) {
        const auto& names = ForwardedCodecNames();
        const auto named = std::find_if(names.begin(), names.end(),
                                        [&](const std::string& name) { return absl::EqualsIgnoreCase(name, codec.name); });
        if (named != names.end()) {
          chosen = *named;
          break;
        }
      }
    }
    codecs.push_back(chosen);
  }
  return codecs;
}

// Puts the codecs named `codecs[i]` first in the i-th video m-section of
// `offer` (retransmission formats stay where they are).
void PutVideoCodecsFirst(webrtc::SessionDescriptionInterface& offer, const std::vector<std::string>& codecs) {
  size_t video = 0;
  for (auto& content : offer.description()->contents()) {
    auto* media = content.media_description();
    if (media == nullptr || media->type() != cricket::MEDIA_TYPE_VIDEO) continue;
    if (video >= codecs.size()) break;
    const std::string& wanted = codecs[video++];
    auto ordered = media->as_video()->codecs();
    std::stable_partition(ordered.begin(), ordered.end(),
                          [&](const cricket::VideoCodec& codec) { return absl::EqualsIgnoreCase(codec.name, wanted); });
    media->as_video()->set_codecs(ordered);
  }
}

}  // namespace orvan::media
