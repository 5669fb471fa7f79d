#include "signaling/message_codec.h"

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"

namespace orvan {
namespace {

EnvelopeContext TestContext() {
  EnvelopeContext ctx;
  ctx.vhost = "vh";
  ctx.channelName = "room1";
  ctx.userId = "alice";
  ctx.callType = GROUP;
  ctx.sdkVersion = "3.0.3.3";
  return ctx;
}

// The wall-clock timestamp is the only member that changes between runs.
std::string WithoutTimestamp(const std::string& text) {
  return std::regex_replace(text, std::regex("\"timestamp\":[0-9]+"), "\"timestamp\":T");
}

std::string Envelope(const std::string& type, int seq, const std::string& to,
                     const std::string& payload) {
  return "{\"callType\":1,\"channelName\":\"room1\",\"from\":\"alice\",\"payload\":" + payload +
         ",\"protocolVersion\":1,\"seq\":" + std::to_string(seq) +
         ",\"timestamp\":T,\"to\":\"" + to + "\",\"type\":\"" + type + "\",\"vhost\":\"vh\"}";
}

constexpr char kJoinContext[] =
    "\"context\":{\"deviceModel\":\"\",\"osVersion\":\"\",\"platform\":\"windows\","
    "\"sdk\":\"windows-native\",\"sdkVersion\":\"3.0.3.3\"}";

TEST(MessageCodecTest, PingIsTheBareEnvelopeInByteOrder) {
  EXPECT_EQ(WithoutTimestamp(MessageCodec::encodePing(TestContext(), 1)),
            "{\"callType\":1,\"channelName\":\"room1\",\"from\":\"alice\",\"payload\":{},"
            "\"protocolVersion\":1,\"seq\":1,\"timestamp\":T,\"to\":\"\",\"type\":\"PING\","
            "\"vhost\":\"vh\"}");
}

TEST(MessageCodecTest, TimestampIsWallClockMilliseconds) {
  using namespace std::chrono;
  const int64_t before =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto text = MessageCodec::encodePong(TestContext(), 9);
  const int64_t after =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  int64_t ts = nlohmann::json::parse(text)["timestamp"].get<int64_t>();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

struct GoldenCase {
  const char* name;
  std::string actual;
  std::string expected;
};

TEST(MessageCodecTest, EncodersWriteGoldenTexts) {
  const EnvelopeContext c = TestContext();
  const std::string ctx = kJoinContext;
  const GoldenCase cases[] = {
      {"pong", MessageCodec::encodePong(c, 2), Envelope("PONG", 2, "", "{}")},
      {"auth", MessageCodec::encodeAuth(c, "tok", 3),
       Envelope("AUTH", 3, "", "{\"token\":\"tok\"}")},
      {"join without tri-states", MessageCodec::encodeJoin(c, false, -1, -1, 4),
       Envelope("JOIN", 4, "", "{" + ctx + ",\"reconnect\":false}")},
      {"join publishing", MessageCodec::encodeJoin(c, true, -1, 1, 5),
       Envelope("JOIN", 5, "",
                "{" + ctx +
                    ",\"publishLimit\":1,\"publishing\":true,\"reconnect\":true,\"roomSync\":2}")},
      {"join not publishing, low stream off", MessageCodec::encodeJoin(c, false, 0, 0, 6),
       Envelope("JOIN", 6, "",
                "{" + ctx +
                    ",\"lowStream\":false,\"publishLimit\":1,\"publishing\":false,"
                    "\"reconnect\":false,\"roomSync\":2}")},
      {"join low stream any positive", MessageCodec::encodeJoin(c, false, 7, -1, 7),
       Envelope("JOIN", 7, "", "{" + ctx + ",\"lowStream\":true,\"reconnect\":false}")},
      {"leave", MessageCodec::encodeLeave(c, "CLIENT_LEAVE", 8),
       Envelope("LEAVE", 8, "", "{\"reason\":\"CLIENT_LEAVE\"}")},
      {"bye", MessageCodec::encodeBye(c, "bob", 9), Envelope("BYE", 9, "bob", "{}")},
      {"bye to nobody", MessageCodec::encodeBye(c, "", 10), Envelope("BYE", 10, "", "{}")},
      {"offer without mid", MessageCodec::encodeOffer(c, "bob", "v=0\r\n", "", 11),
       Envelope("OFFER", 11, "bob", "{\"sdp\":\"v=0\\r\\n\"}")},
      {"answer with mid", MessageCodec::encodeAnswer(c, "", "x", "0", 12),
       Envelope("ANSWER", 12, "", "{\"mid\":\"0\",\"sdp\":\"x\"}")},
      {"ice without sdpMid", MessageCodec::encodeIceCandidate(c, "bob", "candidate:1", "", 0, 13),
       Envelope("ICE", 13, "bob", "{\"candidate\":\"candidate:1\",\"sdpMLineIndex\":0}")},
      {"ice with sdpMid", MessageCodec::encodeIceCandidate(c, "bob", "cand", "audio", -2, 14),
       Envelope("ICE", 14, "bob",
                "{\"candidate\":\"cand\",\"sdpMLineIndex\":-2,\"sdpMid\":\"audio\"}")},
      {"message to the room", MessageCodec::encodeMessage(c, "hi", "", 15, ""),
       Envelope("MESSAGE", 15, "", "{\"message\":\"hi\"}")},
      {"message escaped, UTF-8 raw",
       MessageCodec::encodeMessage(c, "h\xC3\xA9 \"q\"\\\n\x01", "bob", 16, "input"),
       Envelope("MESSAGE", 16, "bob",
                "{\"ch\":\"input\",\"message\":\"h\xC3\xA9 \\\"q\\\"\\\\\\n\\u0001\"}")},
      {"control video on never has an off reason",
       MessageCodec::encodeControl(c, true, true, "", "ignored", -1, -1, 17),
       Envelope("CONTROL", 17, "", "{\"audio\":true,\"video\":true,\"videoSource\":\"camera\"}")},
      {"control video off defaults",
       MessageCodec::encodeControl(c, false, false, "screen", "", 0, 1, 18),
       Envelope("CONTROL", 18, "",
                "{\"audio\":false,\"lowStream\":false,\"publishing\":true,\"video\":false,"
                "\"videoOffReason\":\"user\",\"videoSource\":\"screen\"}")},
      {"control video off with reason",
       MessageCodec::encodeControl(c, true, false, "", "privacy", -1, -1, 19),
       Envelope("CONTROL", 19, "",
                "{\"audio\":true,\"video\":false,\"videoOffReason\":\"privacy\","
                "\"videoSource\":\"camera\"}")},
      {"audio control", MessageCodec::encodeAudioControl(c, false, 20),
       Envelope("CONTROL", 20, "", "{\"audio\":false}")},
      {"admin ack", MessageCodec::encodeAdminAck(c, "c1", true, false, "applied", 21),
       Envelope("ADMIN_ACK", 21, "",
                "{\"commandId\":\"c1\",\"publishAudioAllowed\":true,"
                "\"publishVideoAllowed\":false,\"result\":\"applied\"}")},
      {"room sync", MessageCodec::encodeRoomSync(c, "ep", 42, true, 9000000000LL),
       "{\"callType\":1,\"channelName\":\"room1\",\"from\":\"alice\",\"payload\":"
       "{\"fresh\":true,\"needVer\":42,\"roomEpoch\":\"ep\"},\"protocolVersion\":1,"
       "\"seq\":9000000000,\"timestamp\":T,\"to\":\"\",\"type\":\"ROOM_SYNC\",\"vhost\":\"vh\"}"},
  };
  for (const GoldenCase& tc : cases) {
    EXPECT_EQ(WithoutTimestamp(tc.actual), tc.expected) << tc.name;
  }
}

TEST(MessageCodecTest, DefaultContextSendsTheFixedClientIdentity) {
  std::string text = MessageCodec::encodeJoin(EnvelopeContext{}, false, -1, -1, 1);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["payload"]["context"]["sdk"], "windows-native");
  EXPECT_EQ(j["payload"]["context"]["platform"], "windows");
  EXPECT_EQ(j["callType"], 0);
  EXPECT_EQ(j["from"], "");
}

TEST(MessageCodecTest, InvalidUtf8ArgumentIsRefusedNotMangled) {
  EnvelopeContext c = TestContext();
  EXPECT_THROW(MessageCodec::encodeMessage(c, "ok\xFF", "", 1, ""), nlohmann::json::type_error);
  c.userId = "\xC3";
  EXPECT_THROW(MessageCodec::encodePing(c, 1), nlohmann::json::type_error);
}

// Reading the envelope is wire::DecodeEnvelope's (tests/wire/envelope_test.cc);
// here, what the SDK makes of it.
TEST(MessageCodecTest, DecodedPayloadIsCompactTextInByteOrderOrEmpty) {
  struct Case {
    const char* name;
    std::string text;
    std::string payload;
  };
  const Case cases[] = {
      {"absent", R"({"type":"X"})", ""},
      {"array", R"({"type":"X","payload":[1,2]})", ""},
      {"empty", R"({"type":"X","payload":{}})", "{}"},
      {"re-serialised in byte order",
       "{\"type\":\"X\",\"payload\":{ \"b\" : 1, \"a\":\"\\u00e9\", \"B\":[true,null]}}",
       "{\"B\":[true,null],\"a\":\"\xC3\xA9\",\"b\":1}"},
  };
  for (const Case& tc : cases) {
    const DecodedMessage m = MessageCodec::decode(tc.text);
    EXPECT_EQ(m.type, "X") << tc.name;
    EXPECT_EQ(m.payload, tc.payload) << tc.name;
  }
  const std::vector<std::string> unusable = {
      "PING", R"([{"type":"X"}])", R"({"type":"X","payload":)" + std::string(100000, '[') + "}"};
  for (const std::string& text : unusable) {
    const DecodedMessage m = MessageCodec::decode(text);
    EXPECT_TRUE(m.type.empty() && m.payload.empty() && m.seq == 0) << text.substr(0, 40);
  }
}

TEST(MessageCodecTest, EncodedMessagesDecodeToWhatWasSent) {
  std::string text = MessageCodec::encodeIceCandidate(TestContext(), "bob", "cand", "0", 1, 77);
  DecodedMessage m = MessageCodec::decode(text);
  EXPECT_EQ(m.type, "ICE");
  EXPECT_EQ(m.from, "alice");
  EXPECT_EQ(m.to, "bob");
  EXPECT_EQ(m.channelName, "room1");
  EXPECT_EQ(m.seq, 77);
  EXPECT_EQ(m.payload, R"({"candidate":"cand","sdpMLineIndex":1,"sdpMid":"0"})");
}

TEST(MessageCodecTest, ParseErrorIsLoggedWithoutTheMessageBytes) {
  test::LogCapture log;
  DecodedMessage m = MessageCodec::decode(R"({"type":"AUTH","payload":{"token":"s3cr3t-tok)");
  EXPECT_TRUE(m.type.empty());
  auto lines = log.matching("JSON parse error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos) << lines[0];

  MessageCodec::decode("{\"type\":\"X\",\"seq\":tru3}");
  EXPECT_EQ(log.matching("JSON parse error: ").size(), 2u);
  EXPECT_FALSE(log.contains("tru3"));

  MessageCodec::decode(R"({"type":"X","seq":7777e99999})");
  EXPECT_EQ(log.matching("JSON parse error: ").size(), 3u);
  EXPECT_FALSE(log.contains("7777"));
}

}  // namespace
}  // namespace orvan
