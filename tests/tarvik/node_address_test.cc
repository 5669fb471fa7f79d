// Which node addresses of a proxy answer may reach a URL.
#include "tarvik/node_address.h"

#include <gtest/gtest.h>

namespace orvan::internal {
namespace {

TEST(NodeAddressTest, AcceptsHostOrIpLiteralWithOptionalPort) {
  for (const char* address : {"10.0.0.5", "10.0.0.5:8443", "node-1.example.com", "node-1.example.com.",
                              "localhost:1", "EDGE7:65535", "[::1]", "[::1]:9000", "[2001:db8::7]:443"}) {
    EXPECT_TRUE(IsValidNodeAddress(address)) << address;
  }
}

TEST(NodeAddressTest, RefusesWhatCouldChangeTheUrlAroundIt) {
  for (const char* address :
       {"", ":80", "10.0.0.5:", "10.0.0.5:0", "10.0.0.5:65536", "10.0.0.5:+80", "10.0.0.5:80:81",
        "10.0.0.256", "1.2.3", "::1", "[::1", "[::1]x", "[10.0.0.5]", "[::1]:0", "ws://10.0.0.5",
        "10.0.0.5/evil", "user@10.0.0.5", "10.0.0.5?x=1", "10.0.0.5#frag", "10.0.0.5 ", " 10.0.0.5",
        "a b", "-bad.example", "bad-.example", "a..b", "under_score.example", "10.0.0.5\r\nX: y",
        "h\xc3\xa9.example"}) {
    EXPECT_FALSE(IsValidNodeAddress(address)) << address;
  }
}

}  // namespace
}  // namespace orvan::internal
