#include "session/pairing/access_password.h"

#include <gtest/gtest.h>

#include "pairing_rig.h"
#include "session/pairing/account_proof.h"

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

TEST(AccessPasswordTest, ProofIsNonceAndMacOverLabelSaltAndNonce) {
  // printf '<label>:<salt>:<nonce>' | openssl dgst -sha256 -hmac <key text>
  EXPECT_EQ(VexiPasswordProof(kSalt, kKey, kNonce),
            std::optional<std::string>(std::string(kNonce) +
                                       ",daa51b8cb919f4700cd57c5d26b69ec61b4e5c189724d75205d78bae298ab3ff"));
  EXPECT_FALSE(VexiPasswordProof(kSalt, kKey, "short"));
  EXPECT_FALSE(VexiPasswordProof(kSalt, std::string(kKey).substr(1), kNonce));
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

TEST(AccountProofTest, ProofIsBoundToHostControllerDeviceAndNonce) {
  const AccountProofSubject subject{"host1", "ctlabc", "0123456789abcdef0123456789abcdef", kNonce};
  // printf '<label>\nhost1\nctlabc\n<device>\n<nonce>' | openssl dgst -sha256 -hmac pairkey
  EXPECT_EQ(SameAccountProof("pairkey", subject), "9f659af65d7f43905d38c89f55d9090c22c7ba07eb1ff414433838d61fc477ff");
  const std::string base = SameAccountProof("pairkey", subject);
  AccountProofSubject otherHost = subject, otherUser = subject, otherDevice = subject;
  otherHost.hostChannel = "host2";
  otherUser.controllerUserId = "ctlabd";
  otherDevice.controllerDevice = "1123456789abcdef0123456789abcdef";
  for (const AccountProofSubject& s : {otherHost, otherUser, otherDevice}) {
    EXPECT_NE(SameAccountProof("pairkey", s), base);
  }
  EXPECT_EQ(SameAccountProof("", subject), "");
  AccountProofSubject split = subject;
  split.hostChannel = "host1\nctlabc";
  EXPECT_EQ(SameAccountProof("pairkey", split), "");
}

}  // namespace
}  // namespace kestov
