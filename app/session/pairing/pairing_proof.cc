#include "session/pairing/pairing_proof.h"

#include "wire/hmac_hex.h"

namespace kestov {
namespace {

constexpr std::string_view kAccountProofLabel = "kestovvexi-account-proof-v2";
constexpr std::string_view kSessionProofLabel = "kestovvexi-session-proof-v1";

bool UsableField(std::string_view field) {
  return !field.empty() && field.find('\n') == std::string_view::npos;
}

}  // namespace

std::string SubjectProof(std::string_view label, std::string_view key, std::string_view extra,
                         const ProofSubject& subject) {
  if (key.empty() || extra.find('\n') != std::string_view::npos || !UsableField(subject.hostChannel) ||
      !UsableField(subject.controllerUserId) || !UsableField(subject.controllerDevice) ||
      !UsableField(subject.nonce)) {
    return {};
  }
  std::string message(label);
  if (!extra.empty()) message.append("\n").append(extra);
  for (std::string_view field :
       {subject.hostChannel, subject.controllerUserId, subject.controllerDevice, subject.nonce}) {
    message.append("\n").append(field);
  }
  return orvan::wire::HmacSha256Hex(key, message);
}

std::string SameAccountProof(std::string_view pairKey, const ProofSubject& subject) {
  return SubjectProof(kAccountProofLabel, pairKey, {}, subject);
}

std::string SessionResumeProof(std::string_view sessionKey, const ProofSubject& subject) {
  return SubjectProof(kSessionProofLabel, sessionKey, {}, subject);
}

}  // namespace kestov
