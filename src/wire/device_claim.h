// A host's proof that it holds its device key, as the account server's live
// channel asks for it: the server opens every channel with
// {"type":"challenge","nonce":N}; a host's hello then carries its Ed25519
// public key and a signature over (context, N, install id). The private key
// never leaves the host; the server keeps the public key of a device's first
// claim and accepts later hellos for that device only with that key.
// Pure functions, free-threaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvan::wire {

inline constexpr char kLiveChallengeType[] = "challenge";
inline constexpr char kLiveChallengeNonceField[] = "nonce";
inline constexpr char kDeviceClaimKeyField[] = "deviceKey";
inline constexpr char kDeviceClaimSignatureField[] = "deviceSignature";

struct DeviceClaim {
  std::string publicKey;  // 32 raw bytes
  std::string signature;  // 64 raw bytes
};

// The bytes a claim signs.
std::string DeviceClaimMessage(std::string_view nonce, std::string_view installId);

// The claim for `nonce` and `installId` by a PEM private key; std::nullopt
// when the text is not an Ed25519 private key.
std::optional<DeviceClaim> SignDeviceClaim(std::string_view nonce, std::string_view installId,
                                           std::string_view privateKeyPem);

// Whether `claim` signs `nonce` and `installId` with its own public key (an
// empty nonce never verifies: each claim answers a fresh challenge).
bool VerifyDeviceClaim(std::string_view nonce, std::string_view installId, const DeviceClaim& claim);

// The install id derived from a device key's 32-byte public half: 32
// lower-case hex digits, as long as a device id. A host names its install by
// it, so the server can tell an install id its claim proves (this one) from
// one that is merely named (a device id every peer has seen).
std::string DeviceKeyInstallId(std::string_view publicKey);

// The claim's fields added to a hello, and read back from one (std::nullopt
// when missing or not base64 of the right sizes).
void AddDeviceClaim(nlohmann::json& hello, const DeviceClaim& claim);
std::optional<DeviceClaim> ReadDeviceClaim(const nlohmann::json& hello);

// The challenge message a server sends, and its nonce as a client reads it
// ("" when `message` is no challenge).
nlohmann::json LiveChallenge(const std::string& nonce);
std::string LiveChallengeNonce(const nlohmann::json& message);

}  // namespace orvan::wire
