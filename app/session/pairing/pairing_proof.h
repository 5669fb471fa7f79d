// Proofs a controller answers a host's nonce with. Each is an HMAC-SHA256 over
// a versioned label and the proof's subject: the host's channel, the
// controller's user id and device id, and the nonce. A proof made for one host
// and one controller is worth nothing anywhere else (a host cannot relay
// another host's challenge to a visiting controller, nor a member reuse
// another member's answer). Free-threaded.
#pragma once

#include <string>
#include <string_view>

namespace kestov {

struct ProofSubject {
  std::string_view hostChannel;       // the host's device code (channel id)
  std::string_view controllerUserId;  // the controller's user id in that channel
  std::string_view controllerDevice;  // the device id the controller's hello named
  std::string_view nonce;             // the host's challenge
};

// HMAC-SHA256 under `key` over `label` and then `extra` (when not empty) and
// the subject's fields, each on a line of its own; 64 lower-case hex. "" when
// the key is empty or a field is empty or holds a line break (which would let
// two subjects print alike).
std::string SubjectProof(std::string_view label, std::string_view key, std::string_view extra,
                         const ProofSubject& subject);

// The same-account proof: keyed with the account's pairing key.
std::string SameAccountProof(std::string_view pairKey, const ProofSubject& subject);

// The session proof: keyed with the session key the host handed the paired
// controller at "pair:ok"; it lets that controller take its grant back after a
// reconnect of either side without a PIN.
std::string SessionResumeProof(std::string_view sessionKey, const ProofSubject& subject);

}  // namespace kestov
