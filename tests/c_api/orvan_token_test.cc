#include "c_api/orvan_token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::internal {
namespace {

// Standard base64 with padding, written here so the tests do not lean on the
// decoder under test.
std::string Encode(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (bytes.size() - i == 1) {
    const uint32_t v = uint8_t(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(Base64DecodeForgiving, DecodesEveryWrittenForm) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const std::string standard = Encode(binary);
  ASSERT_NE(standard.find('+'), std::string::npos);
  ASSERT_NE(standard.find('/'), std::string::npos);

  std::string unpadded = standard;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string urlSafe = standard;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string mixed = standard;
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = mixed[i] == '+' ? '-' : mixed[i] == '/' ? '_' : mixed[i];
  std::string wrapped;
  for (size_t i = 0; i < standard.size(); i += 76) wrapped += standard.substr(i, 76) + "\r\n";
  const std::string blanks = " \t" + standard.substr(0, 8) + "==" + standard.substr(8) + " \n";

  for (const std::string& text : {standard, unpadded, urlSafe, mixed, wrapped, blanks}) {
    EXPECT_EQ(OrvanBase64DecodeForgiving(text), binary) << text;
  }
}

TEST(Base64DecodeForgiving, HandlesShortAndForeignText) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"TWFu", "Man"},
      {"TQ", "M"},       // two characters give one byte
      {"TWFuT", "Man"},  // a lone trailing character adds nothing
      {"T", ""},
      {"====", ""},
      {"TW.u", ""},  // a foreign character empties the result
      {"TWFu*", ""},
      {std::string("TW\0u", 4), ""},
      {"TWF\xc3\xa9", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OrvanBase64DecodeForgiving(c.text), c.bytes) << c.text;
}

TEST(SplitPipes, KeepsEmptyPieces) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"|", {"", ""}},
      {"a||b|", {"a", "", "b", ""}},
      {"|a", {"", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(OrvanSplitPipes(c.text), c.pieces) << c.text;
}

TEST(ParseSignalingToken, ReadsTheFirstFourFields) {
  struct Case {
    std::string decoded;
    bool valid;
    int64_t expire;
  };
  const std::vector<Case> cases = {
      {"vh|room|alice|42|1|sig", true, 42},
      {"vh|room|alice|42|1|sig|extra", true, 42},
      {"vh|room|alice|  -17x|1|sig", true, -17},
      {"vh|room|alice|+5|1|sig", true, 5},
      {"vh|room|alice|abc|1|sig", true, 0},
      {"vh|room|alice||1|sig", true, 0},
      {"vh|room|alice|9223372036854775807|1|sig", true, INT64_MAX},
      {"vh|room|alice|-9223372036854775808|1|sig", true, INT64_MIN},
      {"vh|room|alice|9223372036854775808|1|sig", true, 0},  // out of range
      {"vh|room|alice|99999999999999999999|1|sig", true, 0},
      {"vh|room|alice|42|1", false, 0},  // five fields
      {"vh|room||42|1|sig", false, 0},
      {"vh||alice|42|1|sig", false, 0},
      {"|room|alice|42|1|sig", false, 0},
  };
  for (const Case& c : cases) {
    const OrvanSignalingTokenInfo info = OrvanParseSignalingToken(Encode(c.decoded));
    EXPECT_EQ(info.valid, c.valid) << c.decoded;
    EXPECT_EQ(info.expire, c.expire) << c.decoded;
    if (c.valid) {
      EXPECT_EQ(info.vhost, "vh");
      EXPECT_EQ(info.channelName, "room");
      EXPECT_EQ(info.userId, "alice");
    } else {
      EXPECT_TRUE(info.vhost.empty() && info.channelName.empty() && info.userId.empty());
    }
  }
}

TEST(ParseSignalingToken, RefusesTextThatDoesNotDecode) {
  for (const std::string token : {"", "*", "a.b", "T", "===="}) {
    const OrvanSignalingTokenInfo info = OrvanParseSignalingToken(token);
    EXPECT_FALSE(info.valid) << token;
    EXPECT_EQ(info.expire, 0);
  }
  // A token with a character outside the alphabet is not cut short into
  // another valid one.
  const std::string token = Encode("vh|room|alice|42|1|sig");
  EXPECT_FALSE(OrvanParseSignalingToken(token + ".").valid);
}

TEST(ExtractVhost, ReturnsTheFirstDecodedField) {
  struct Case {
    std::string token;
    std::string vhost;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a.b", ""},
      {Encode("live.example|x"), "live.example"},
      {Encode("only-vhost"), "only-vhost"},
      {Encode("|room|alice|1|1|s"), ""},
      {Encode("vh|room|alice|42|1|sig"), "vh"},
  };
  for (const Case& c : cases) EXPECT_EQ(OrvanExtractVhost(c.token), c.vhost) << c.token;
}

TEST(HostFromUrl, SkipsSchemeAndUserInformation) {
  struct Case {
    std::string url;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"rtmp://live.example.com:1935/app/stream", "live.example.com"},
      {"https://user:pw@edge.example/path", "edge.example"},
      {"http://edge.example/p@th", "edge.example"},  // '@' after the path is not user info
      {"user@host", "host"},
      {"host.only", "host.only"},
      {"webrtc://h?x=1", "h"},
      {"ws://h#frag", "h"},
      {"ws://[::1]:80/", "[::1]"},
      {"ws://u@[fe80::2]/x", "[fe80::2]"},
      {"http://", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OrvanHostFromUrl(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace orvan::internal
