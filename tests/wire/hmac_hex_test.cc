#include "wire/hmac_hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orvan::wire {
namespace {

TEST(HexTest, WritesTwoLowerCaseDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0x08, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes, sizeof bytes), "00087f80abff");
  EXPECT_EQ(HexEncode(std::string("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(HexEncode(nullptr, 4), "");
  EXPECT_EQ(HexEncode(std::string()), "");
}

TEST(HexTest, LowerHexMeansDigitsAndLowerCaseLettersOnly) {
  for (const char* text : {"", "0123456789abcdef", "00"}) EXPECT_TRUE(IsLowerHex(text)) << text;
  for (const char* text : {"A", "0x1", "abcdeg", " 0", "f\n"}) EXPECT_FALSE(IsLowerHex(text)) << text;
}

// Expected values computed once with `openssl dgst -sha256 -hmac KEY`.
TEST(HmacSha256HexTest, MatchesKnownAnswers) {
  struct Case {
    std::string key;
    std::string data;
    std::string hex;
  };
  const Case cases[] = {
      {"key", "The quick brown fox jumps over the lazy dog",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
      // Empty key and data; byte 4 (0x08) needs its leading zero.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"secret", "app1user1call117000000001700003600",
       "8941624e881266129eebb80975b7d67e2321e55c69a04edad5ff4da4a20be69a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.hex) << "key '" << c.key << "'";
    EXPECT_EQ(c.hex.size(), kHmacSha256HexLength);
  }
  // A default view holds a null pointer, which OpenSSL would refuse.
  EXPECT_EQ(HmacSha256Hex(std::string_view(), std::string_view()), cases[1].hex);
}

TEST(HmacSha256HexTest, SignaturesCompareByContentAndLength) {
  const std::string mac = HmacSha256Hex("k", "data");
  std::string other = mac;
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_TRUE(SignaturesEqual(mac, std::string(mac)));
  EXPECT_FALSE(SignaturesEqual(mac, other));
  EXPECT_FALSE(SignaturesEqual(mac, mac.substr(0, 63)));
  EXPECT_FALSE(SignaturesEqual("", mac));
  EXPECT_TRUE(SignaturesEqual("", ""));
}

}  // namespace
}  // namespace orvan::wire
