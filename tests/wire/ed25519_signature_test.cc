#include "wire/ed25519_signature.h"

#include <gtest/gtest.h>

#include "wire/hmac_hex.h"

namespace orvan::wire {
namespace {

// RFC 8032, section 7.1, test 1 (the empty message).
constexpr char kRfcPublicKey[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kRfcSignature[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519Signature, VerifiesTheStandardVector) {
  const std::string key = *HexDecode(kRfcPublicKey);
  const std::string signature = *HexDecode(kRfcSignature);
  EXPECT_TRUE(Ed25519Verify("", signature, key));
  EXPECT_FALSE(Ed25519Verify("x", signature, key));
}

TEST(Ed25519Signature, SignedBytesVerifyAndAnyChangeIsRefused) {
  const std::string pem = Ed25519GenerateKeyPem();
  ASSERT_FALSE(pem.empty());
  const std::string key = *Ed25519PublicKeyOf(pem);
  const std::string message = "{\"schema\":1}";
  const std::string signature = *Ed25519Sign(message, pem);
  EXPECT_TRUE(Ed25519Verify(message, signature, key));

  std::string flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(message, flipped, key));
  EXPECT_FALSE(Ed25519Verify(message + " ", signature, key));
  EXPECT_FALSE(Ed25519Verify(message, signature.substr(0, 63), key));
  EXPECT_FALSE(Ed25519Verify(message, signature + "x", key));
  EXPECT_FALSE(Ed25519Verify(message, signature, key.substr(0, 31)));
  EXPECT_FALSE(Ed25519Verify(message, signature, *Ed25519PublicKeyOf(Ed25519GenerateKeyPem())));
  EXPECT_FALSE(Ed25519Sign(message, "not a key").has_value());
}

TEST(HexDecode, ReadsEitherCaseAndRefusesOddOrForeignText) {
  EXPECT_EQ(*HexDecode("00ffA0"), std::string("\x00\xff\xa0", 3));
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvan::wire
