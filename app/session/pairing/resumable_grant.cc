#include "session/pairing/resumable_grant.h"

#include <openssl/crypto.h>

#include "session/pairing/pairing_proof.h"
#include "session/pairing/secure_random.h"
#include "wire/hmac_hex.h"

namespace kestov {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 16;
constexpr size_t kDeviceIdLength = 32;
// How long after its connection ended a grant may be taken back: as long as
// the host remembers a controller that lost its connection.
constexpr double kResumeSeconds = 600;
// How long a challenge may wait for its proof.
constexpr double kChallengeSeconds = 120;

}  // namespace

std::string ResumableGrant::issue(Grant grant) {
  forget();
  if (grant.user.empty() || grant.device.size() != kDeviceIdLength || !orvan::wire::IsLowerHex(grant.device)) {
    return {};
  }
  key_ = RandomHex(kKeyBytes);
  if (key_.empty()) return {};
  grant_ = std::move(grant);
  live_ = true;
  return key_;
}

void ResumableGrant::grantEnded(double now) {
  nonce_.clear();
  if (!live_) return;
  live_ = false;
  endedAt_ = now;
}

void ResumableGrant::forget() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  key_.clear();
  grant_ = {};
  live_ = false;
  endedAt_ = 0;
  nonce_.clear();
}

bool ResumableGrant::resumableBy(const std::string& user, const std::string& device, double now) const {
  return !key_.empty() && !live_ && now - endedAt_ < kResumeSeconds && user == grant_.user &&
         device == grant_.device;
}

std::string ResumableGrant::challenge(double now) {
  if (key_.empty()) return {};
  if (nonce_.empty() || now - nonceIssuedAt_ >= kChallengeSeconds) {
    nonce_ = RandomHex(kNonceBytes);
    nonceIssuedAt_ = now;
  }
  return nonce_;
}

ResumableGrant::ProofCheck ResumableGrant::check(const std::string& user, const std::string& answer,
                                                 const std::string& hostChannel, double now) {
  if (nonce_.empty() || key_.empty() || live_ || user != grant_.user || now - nonceIssuedAt_ >= kChallengeSeconds) {
    return ProofCheck::kNoChallenge;
  }
  const size_t comma = answer.find(',');
  if (comma == std::string::npos || answer.compare(0, comma, nonce_) != 0) return ProofCheck::kNoChallenge;
  const std::string expected = SessionResumeProof(key_, {hostChannel, user, grant_.device, nonce_});
  nonce_.clear();  // answered once
  const bool match = !expected.empty() &&
                     orvan::wire::SignaturesEqual(std::string_view(answer).substr(comma + 1), expected);
  return match ? ProofCheck::kMatch : ProofCheck::kMismatch;
}

}  // namespace kestov
