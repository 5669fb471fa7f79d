#include "wire/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "support/reference_base64.h"

namespace orvan::wire {
namespace {

std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string ReferenceEncode(const std::string& bytes) { return test::ReferenceBase64(bytes); }

std::string AllByteValues() {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  return all;
}

constexpr Base64Form kBothForms[] = {Base64Form::kStandardPadded,
                                     Base64Form::kAnyAlphabetPaddingOptional};

TEST(Base64Test, MatchesTheStandardVectorsBothWays) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), encoded);
    for (Base64Form form : kBothForms) {
      std::vector<uint8_t> decoded = {9};
      ASSERT_TRUE(Base64Decode(encoded, &decoded, form)) << encoded;
      EXPECT_EQ(decoded, Bytes(plain));
      std::string text = "x";
      ASSERT_TRUE(Base64Decode(encoded, &text, form)) << encoded;
      EXPECT_EQ(text, plain);
    }
  }
  EXPECT_EQ(Base64Encode(nullptr, 3), "");
}

TEST(Base64Test, EveryByteValueSurvivesARoundTrip) {
  const std::string all = AllByteValues();
  const std::string text = Base64Encode(all);
  EXPECT_EQ(text, ReferenceEncode(all));
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  for (Base64Form form : kBothForms) {
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(Base64Decode(text, &decoded, form));
    EXPECT_EQ(decoded, Bytes(all));
  }
}

// Refused by both forms; the output is left as it was.
TEST(Base64Test, StrictDecodeRefusesAndLeavesTheOutputUnchanged) {
  const std::vector<std::string> refused = {
      "Zg=",       // padding that does not complete the group
      "Zm9vY",     // a lone trailing character
      "TWFuT",     //
      "T",         //
      "Zm 9",      // whitespace
      "Zm9v\n",    //
      " Zm9vYg=",  //
      "Zm9v\r\nYmFy",
      "Z=g=",      // padding in the middle
      "=Zg=",      //
      "Zm=v",      //
      "Zm9v==Zm9v",
      "Z===",      // three padding characters
      "====",      //
      "Zg======",  //
      "Zh==",      // non-zero leftover bits
      "Zm9=",      //
      "Zh",        //
      "TW.u",      // foreign characters
      "TWFu*",     //
      std::string("TW\0u", 4),
      "Zm9v\xc3\xa9",
  };
  for (Base64Form form : kBothForms) {
    for (const std::string& text : refused) {
      std::vector<uint8_t> out = {7, 7};
      EXPECT_FALSE(Base64Decode(text, &out, form)) << text;
      EXPECT_EQ(out, (std::vector<uint8_t>{7, 7})) << text;
      std::string outText = "keep";
      EXPECT_FALSE(Base64Decode(text, &outText, form)) << text;
      EXPECT_EQ(outText, "keep") << text;
    }
    EXPECT_FALSE(Base64Decode("Zm9v", static_cast<std::vector<uint8_t>*>(nullptr), form));
    EXPECT_FALSE(Base64Decode("Zm9v", static_cast<std::string*>(nullptr), form));

    std::vector<uint8_t> out = {7, 7};
    ASSERT_TRUE(Base64Decode("", &out, form));
    EXPECT_TRUE(out.empty());
  }
}

// Data channels take one written form only.
TEST(Base64Test, StandardPaddedRefusesTheTokenForms) {
  for (const std::string text : {"Zg", "Zm8", "Zm9vYg", "Zm-_", "Zm9v_w==", "-w=="}) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(Base64Decode(text, &out, Base64Form::kStandardPadded)) << text;
    EXPECT_TRUE(Base64Decode(text, &out, Base64Form::kAnyAlphabetPaddingOptional)) << text;
  }
}

// Join tokens are read in the forms people paste them in: URL-safe, padding
// dropped, or both alphabets mixed.
TEST(Base64Test, AnyAlphabetFormReadsEveryTokenSpelling) {
  const std::string binary = AllByteValues();
  const std::string standard = ReferenceEncode(binary);
  std::string unpadded = standard;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string urlSafe = standard;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string urlSafeUnpadded = urlSafe;
  while (!urlSafeUnpadded.empty() && urlSafeUnpadded.back() == '=') urlSafeUnpadded.pop_back();
  std::string mixed = standard;
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = mixed[i] == '+' ? '-' : mixed[i] == '/' ? '_' : mixed[i];
  ASSERT_NE(mixed.find('+'), std::string::npos);
  ASSERT_NE(mixed.find('-'), std::string::npos);

  for (const std::string& text : {standard, unpadded, urlSafe, urlSafeUnpadded, mixed}) {
    std::string decoded;
    ASSERT_TRUE(Base64Decode(text, &decoded, Base64Form::kAnyAlphabetPaddingOptional)) << text;
    EXPECT_EQ(decoded, binary) << text;
  }

  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> shortCases = {
      {"", ""}, {"TWFu", "Man"}, {"TQ", "M"}, {"TQ==", "M"}, {"TWE", "Ma"}, {"TWE=", "Ma"},
  };
  for (const Case& c : shortCases) {
    std::string decoded;
    ASSERT_TRUE(Base64Decode(c.text, &decoded, Base64Form::kAnyAlphabetPaddingOptional)) << c.text;
    EXPECT_EQ(decoded, c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace orvan::wire
