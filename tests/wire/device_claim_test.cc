#include "wire/device_claim.h"

#include <gtest/gtest.h>

#include "wire/ed25519_signature.h"

namespace orvan::wire {
namespace {

class DeviceClaimTest : public ::testing::Test {
 protected:
  const std::string key_ = Ed25519GenerateKeyPem();
  const std::string otherKey_ = Ed25519GenerateKeyPem();
};

TEST_F(DeviceClaimTest, AClaimVerifiesOnlyForItsNonceInstallAndKey) {
  std::optional<DeviceClaim> claim = SignDeviceClaim("nonce-1", "inst1", key_);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->publicKey, *Ed25519PublicKeyOf(key_));
  EXPECT_TRUE(VerifyDeviceClaim("nonce-1", "inst1", *claim));

  DeviceClaim otherPublic = *claim;
  otherPublic.publicKey = *Ed25519PublicKeyOf(otherKey_);
  DeviceClaim tampered = *claim;
  tampered.signature[10] ^= 1;
  const struct {
    const char* what;
    std::string nonce;
    std::string installId;
    DeviceClaim claim;
  } refused[] = {
      {"another nonce (a replay)", "nonce-2", "inst1", *claim},
      {"another install", "nonce-1", "inst2", *claim},
      {"the boundary between nonce and install moved", "nonce-1i", "nst1", *claim},
      {"another key named", "nonce-1", "inst1", otherPublic},
      {"a changed signature", "nonce-1", "inst1", tampered},
      {"no nonce", "", "inst1", *SignDeviceClaim("", "inst1", key_)},
  };
  for (const auto& c : refused) EXPECT_FALSE(VerifyDeviceClaim(c.nonce, c.installId, c.claim)) << c.what;
  EXPECT_FALSE(SignDeviceClaim("n", "i", "not a key").has_value());
}

TEST_F(DeviceClaimTest, HelloFieldsRoundTripAndMalformedOnesAreRefused) {
  DeviceClaim claim = *SignDeviceClaim("n", "inst1", key_);
  nlohmann::json hello = {{"type", "hello"}, {"role", "host"}};
  AddDeviceClaim(hello, claim);
  std::optional<DeviceClaim> read = ReadDeviceClaim(hello);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->publicKey, claim.publicKey);
  EXPECT_EQ(read->signature, claim.signature);

  const nlohmann::json bad[] = {
      {{"type", "hello"}},
      {{kDeviceClaimKeyField, hello[kDeviceClaimKeyField]}, {kDeviceClaimSignatureField, 7}},
      {{kDeviceClaimKeyField, "AAAA"}, {kDeviceClaimSignatureField, hello[kDeviceClaimSignatureField]}},
      {{kDeviceClaimKeyField, hello[kDeviceClaimKeyField]}, {kDeviceClaimSignatureField, "not base64!"}},
  };
  for (const nlohmann::json& h : bad) EXPECT_FALSE(ReadDeviceClaim(h).has_value()) << h.dump();
}

TEST(LiveChallengeTest, OnlyAChallengeGivesANonce) {
  EXPECT_EQ(LiveChallengeNonce(LiveChallenge("abc")), "abc");
  EXPECT_EQ(LiveChallengeNonce(nlohmann::json{{"type", "devices"}, {"nonce", "abc"}}), "");
  EXPECT_EQ(LiveChallengeNonce(nlohmann::json{{"type", "challenge"}, {"nonce", std::string(300, 'a')}}), "");
  EXPECT_EQ(LiveChallengeNonce(nlohmann::json::array()), "");
}

}  // namespace
}  // namespace orvan::wire
