#include "session/pairing/account_proof.h"

#include "wire/hmac_hex.h"

namespace kestov {
namespace {

constexpr std::string_view kAccountProofLabel = "kestovvexi-account-proof-v2";

bool UsableField(std::string_view field) {
  return !field.empty() && field.find('\n') == std::string_view::npos;
}

}  // namespace

std::string SameAccountProof(std::string_view pairKey, const AccountProofSubject& subject) {
  if (pairKey.empty() || !UsableField(subject.hostChannel) || !UsableField(subject.controllerUserId) ||
      !UsableField(subject.controllerDevice) || !UsableField(subject.nonce)) {
    return {};
  }
  std::string message(kAccountProofLabel);
  for (std::string_view field :
       {subject.hostChannel, subject.controllerUserId, subject.controllerDevice, subject.nonce}) {
    message.append("\n").append(field);
  }
  return orvan::wire::HmacSha256Hex(pairKey, message);
}

}  // namespace kestov
