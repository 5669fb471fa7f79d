// The same-account proof: a controller of the account shows it holds the
// account's pairing key by answering the host's nonce. The MAC covers the
// host's channel, the controller's user id and device id and the nonce, so a
// proof made for one host and one controller is worth nothing anywhere else
// (a host cannot relay another host's challenge to a visiting controller).
// Free-threaded.
#pragma once

#include <string>
#include <string_view>

namespace kestov {

struct AccountProofSubject {
  std::string_view hostChannel;       // the host's device code (channel id)
  std::string_view controllerUserId;  // the controller's user id in that channel
  std::string_view controllerDevice;  // the device id the controller's hello named
  std::string_view nonce;             // the host's challenge
};

// 64 lower-case hex; "" when the key is empty or a field is empty or holds a
// line break (which would let two subjects print alike).
std::string SameAccountProof(std::string_view pairKey, const AccountProofSubject& subject);

}  // namespace kestov
