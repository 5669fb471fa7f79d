#include "engine/peerserver/peer_call_messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvan {
namespace {

// The other engine may compare texts: members in name order, no spaces.
TEST(PeerCallMessages, AreCompactWithMembersInNameOrder) {
  EXPECT_EQ(PeerOfferMessage("v=0\r\n", "S1"), R"({"sdp":"v=0\r\n","session_id":"S1","type":"offer"})");
  EXPECT_EQ(PeerAnswerMessage("v=0", "S1"), R"({"sdp":"v=0","session_id":"S1","type":"answer"})");
  EXPECT_EQ(PeerIceMessage("candidate:1 1 udp 1 127.0.0.1 5000 typ host", "1", 1, "S1"),
            R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMLineIndex":1,)"
            R"("sdpMid":"1","session_id":"S1","type":"ice"})");
  EXPECT_EQ(PeerByeMessage("S1", false), R"({"session_id":"S1","type":"bye"})");
  EXPECT_EQ(PeerByeMessage("S1", true), R"({"reason":"busy","session_id":"S1","type":"bye"})");
}

TEST(PeerCallMessages, ParseReadsMissingOrMistypedMembersAsDefaults) {
  struct Case {
    const char* text;
    std::string sdpMid;
    int32_t index;
    std::string candidate;
  } cases[] = {
      {R"({"type":"ice","session_id":"s","candidate":"c"})", "0", 0, "c"},
      {R"({"type":"ice","session_id":"s","sdpMid":"2","sdpMLineIndex":2})", "2", 2, ""},
      {R"({"type":"ice","session_id":"s","sdpMid":7,"sdpMLineIndex":"2"})", "0", 0, ""},
      {R"({"type":"ice","session_id":"s","sdpMLineIndex":-3})", "0", 0, ""},
      {R"({"type":"ice","session_id":"s","sdpMLineIndex":4294967297})", "0", 0, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto message = ParsePeerCallMessage(c.text, &error);
    ASSERT_TRUE(message) << c.text << ": " << error;
    EXPECT_EQ(message->type, "ice");
    EXPECT_EQ(message->sessionId, "s");
    EXPECT_EQ(message->sdpMid, c.sdpMid) << c.text;
    EXPECT_EQ(message->sdpMLineIndex, c.index) << c.text;
    EXPECT_EQ(message->candidate, c.candidate) << c.text;
  }
  // The last: an offer with a member nested 100,000 levels deep.
  const std::string deep = R"({"type":"offer","session_id":"s","sdp":"v=0","x":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  for (const std::string& bad : {std::string(), std::string("not json"), std::string("[1,2]"),
                                 std::string("\"offer\""), std::string("{\"type\":"), deep}) {
    std::string error;
    EXPECT_FALSE(ParsePeerCallMessage(bad, &error)) << bad.substr(0, 64);
    EXPECT_FALSE(error.empty()) << bad.substr(0, 64);
  }
}

TEST(PeerCallMessages, SessionIdsAreFreshBase64OfThirtyTwo) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewCallSessionId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos)
        << id;
    EXPECT_TRUE(UsableCallSessionId(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_FALSE(UsableCallSessionId(""));
  EXPECT_TRUE(UsableCallSessionId(std::string(128, 'a')));
  EXPECT_FALSE(UsableCallSessionId(std::string(129, 'a')));
}

TEST(PeerCallMessages, DeviceIdsAreShortWordsOfTheUrlSafeAlphabet) {
  EXPECT_TRUE(ValidPeerDeviceId("a"));
  EXPECT_TRUE(ValidPeerDeviceId("Mac-mini_2"));
  EXPECT_TRUE(ValidPeerDeviceId(std::string(128, 'x')));
  for (const std::string& bad : {std::string(), std::string("my pc"), std::string("a.b"),
                                 std::string("a/b"), std::string("a&b"), std::string(129, 'x'),
                                 std::string("caf\xc3\xa9")}) {
    EXPECT_FALSE(ValidPeerDeviceId(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvan
