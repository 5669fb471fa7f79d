#include "session/pairing/access_password.h"

#include <gtest/gtest.h>

#include "pairing_rig.h"
#include "session/pairing/pairing_proof.h"

namespace kestov {
namespace {

using testing::kKey;
using testing::kPassword;
using testing::kSalt;
constexpr char kNonce[] = "ffeeddccbbaa99887766554433221100";

// kKey is `openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:'correct horse'
//  -kdfopt salt:<kSalt> -kdfopt iter:600000 PBKDF2`.
TEST(AccessPasswordTest, DerivedKeyMatchesAnIndependentPbkdf2) {
  EXPECT_EQ(VexiDerivePasswordKey(kPassword, kSalt), std::optional<std::string>(kKey));
}

TEST(AccessPasswordTest, DerivationRefusesUnusableInput) {
  const std::string longest(kPasswordMaxBytes + 1, 'x');
  EXPECT_FALSE(VexiDerivePasswordKey(longest, kSalt));
  EXPECT_FALSE(VexiDerivePasswordKey("", kSalt));
  EXPECT_FALSE(VexiDerivePasswordKey("pw", "00112233445566778899AABBCCDDEEFF"));
  EXPECT_FALSE(VexiDerivePasswordKey("pw", "0011"));
}

TEST(AccessPasswordTest, ProofIsNonceAndMacOverLabelSaltAndItsSubject) {
  const ProofSubject subject{"host1", "ctlabc", "0123456789abcdef0123456789abcdef", kNonce};
  // printf '<label>\n<salt>\nhost1\nctlabc\n<device>\n<nonce>' | openssl dgst -sha256 -hmac <key text>
  EXPECT_EQ(VexiPasswordProof(kSalt, kKey, subject),
            std::optional<std::string>(std::string(kNonce) +
                                       ",663de9c22be28d55e5487676065fde7b5c310a80e2d205964b1758ae6898d5c8"));
  ProofSubject shortNonce = subject, otherUser = subject, noDevice = subject;
  shortNonce.nonce = "short";
  otherUser.controllerUserId = "ctlabd";
  noDevice.controllerDevice = "";
  EXPECT_FALSE(VexiPasswordProof(kSalt, kKey, shortNonce));
  EXPECT_FALSE(VexiPasswordProof(kSalt, std::string(kKey).substr(1), subject));
  EXPECT_FALSE(VexiPasswordProof(kSalt, kKey, noDevice));
  EXPECT_NE(VexiPasswordProof(kSalt, kKey, otherUser), VexiPasswordProof(kSalt, kKey, subject));
}

TEST(AccessPasswordTest, RememberedKeyReadsOnlyItsOwnShape) {
  const PasswordKey key{kSalt, kKey};
  EXPECT_EQ(DecodeRememberedKey(EncodeRememberedKey(key)), std::optional<PasswordKey>(key));
  for (const std::string& bad : {std::string("v2:") + kSalt + ":" + kKey, std::string("v1:") + kSalt,
                                std::string("v1:") + kSalt + ":" + kKey + ":x", std::string("v1::") + kKey,
                                std::string("")}) {
    EXPECT_FALSE(DecodeRememberedKey(bad)) << bad;
  }
}

TEST(PairingProofTest, ProofsAreBoundToHostControllerDeviceAndNonce) {
  const ProofSubject subject{"host1", "ctlabc", "0123456789abcdef0123456789abcdef", kNonce};
  // printf '<label>\nhost1\nctlabc\n<device>\n<nonce>' | openssl dgst -sha256 -hmac <key>
  EXPECT_EQ(SameAccountProof("pairkey", subject), "9f659af65d7f43905d38c89f55d9090c22c7ba07eb1ff414433838d61fc477ff");
  EXPECT_EQ(SessionResumeProof("sessionkey", subject),
            "7cc9b3113f21627de54b1f0d3babacc2fd930befc2043d15c489b0c5807e0358");
  EXPECT_NE(SessionResumeProof("pairkey", subject), SameAccountProof("pairkey", subject));
  const std::string base = SameAccountProof("pairkey", subject);
  ProofSubject otherHost = subject, otherUser = subject, otherDevice = subject;
  otherHost.hostChannel = "host2";
  otherUser.controllerUserId = "ctlabd";
  otherDevice.controllerDevice = "1123456789abcdef0123456789abcdef";
  for (const ProofSubject& s : {otherHost, otherUser, otherDevice}) {
    EXPECT_NE(SameAccountProof("pairkey", s), base);
  }
  EXPECT_EQ(SameAccountProof("", subject), "");
  ProofSubject split = subject;
  split.hostChannel = "host1\nctlabc";
  EXPECT_EQ(SameAccountProof("pairkey", split), "");
}

}  // namespace
}  // namespace kestov
