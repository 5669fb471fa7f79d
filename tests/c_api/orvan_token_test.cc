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

// The reading rules are wire::ReadJoinToken's (tests/wire/join_token_test.cc);
// this checks that the engine's view of the result carries them over.
TEST(ParseSignalingToken, CarriesTheClaimsOrNothing) {
  const OrvanSignalingTokenInfo info = OrvanParseSignalingToken(Encode("vh|room|alice|  -17x|1|sig"));
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.vhost, "vh");
  EXPECT_EQ(info.channelName, "room");
  EXPECT_EQ(info.userId, "alice");
  EXPECT_EQ(info.expire, -17);

  for (const std::string& token : {std::string(), std::string("*"), Encode("vh|room||42|1|sig"),
                                  Encode("vh|room|alice|42|1")}) {
    const OrvanSignalingTokenInfo refused = OrvanParseSignalingToken(token);
    EXPECT_FALSE(refused.valid) << token;
    EXPECT_EQ(refused.expire, 0);
    EXPECT_TRUE(refused.vhost.empty() && refused.channelName.empty() && refused.userId.empty());
  }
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
