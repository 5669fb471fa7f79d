#include "c_api/orvan_token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/reference_base64.h"

namespace orvan::internal {
namespace {

std::string Encode(const std::string& bytes) { return test::ReferenceBase64(bytes); }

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
