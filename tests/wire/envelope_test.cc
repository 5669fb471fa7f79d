#include "wire/envelope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvan::wire {
namespace {

using json = nlohmann::json;

Envelope Sample() {
  Envelope e;
  e.type = "MESSAGE";
  e.seq = 9000000000LL;
  e.vhost = "vh";
  e.channelName = "room1";
  e.from = "alice";
  e.to = "bob";
  e.callType = 2;
  e.timestamp = 1700000000123LL;
  e.payload = {{"message", "hi"}, {"ch", "input"}};
  return e;
}

TEST(SignalingEnvelopeTest, WritesTheTenMembersCompactInByteOrder) {
  for (InvalidUtf8 policy : {InvalidUtf8::kThrow, InvalidUtf8::kReplace}) {
    EXPECT_EQ(EncodeEnvelope(Sample(), policy),
              "{\"callType\":2,\"channelName\":\"room1\",\"from\":\"alice\",\"payload\":"
              "{\"ch\":\"input\",\"message\":\"hi\"},\"protocolVersion\":1,\"seq\":9000000000,"
              "\"timestamp\":1700000000123,\"to\":\"bob\",\"type\":\"MESSAGE\",\"vhost\":\"vh\"}");
  }
  EXPECT_EQ(EncodeEnvelope(Envelope{}, InvalidUtf8::kThrow),
            "{\"callType\":0,\"channelName\":\"\",\"from\":\"\",\"payload\":{},\"protocolVersion\":1,"
            "\"seq\":0,\"timestamp\":0,\"to\":\"\",\"type\":\"\",\"vhost\":\"\"}");
}

TEST(SignalingEnvelopeTest, EscapesControlsAndKeepsUtf8Raw) {
  Envelope e;
  e.payload = {{"B", json::array({true, nullptr})}, {"a", "h\xC3\xA9 \"q\"\\\n\x01"}};
  const std::string text = EncodeEnvelope(e, InvalidUtf8::kThrow);
  EXPECT_NE(text.find("\"payload\":{\"B\":[true,null],\"a\":\"h\xC3\xA9 \\\"q\\\"\\\\\\n\\u0001\"}"),
            std::string::npos)
      << text;
}

TEST(SignalingEnvelopeTest, PayloadThatIsNotAnObjectIsWrittenEmpty) {
  for (const json& payload : {json::array({1}), json("x"), json(nullptr), json(3)}) {
    Envelope e;
    e.payload = payload;
    EXPECT_EQ(json::parse(EncodeEnvelope(e, InvalidUtf8::kThrow))["payload"], json::object())
        << payload.dump();
  }
}

TEST(SignalingEnvelopeTest, InvalidUtf8IsRefusedOrReplacedAsAsked) {
  Envelope badMember = Sample();
  badMember.from = "\xC3";
  Envelope badPayload = Sample();
  badPayload.payload["message"] = "ok\xFF";
  for (const Envelope& e : {badMember, badPayload}) {
    EXPECT_THROW(EncodeEnvelope(e, InvalidUtf8::kThrow), json::type_error);
    const std::string replaced = EncodeEnvelope(e, InvalidUtf8::kReplace);
    EXPECT_TRUE(json::accept(replaced)) << replaced;
    EXPECT_NE(replaced.find("\xEF\xBF\xBD"), std::string::npos) << replaced;
  }
}

TEST(SignalingEnvelopeTest, ClockIsWallClockMilliseconds) {
  using namespace std::chrono;
  const int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t now = UnixMillisNow();
  const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::string type;
  int64_t seq = 0;
  std::string payload = "absent";  // "absent", "not object" or the compact object
  std::string from = "";
  std::string to = "";
  std::string channel = "";
};

std::string PayloadOf(const ReceivedEnvelope& e) {
  switch (e.payloadKind) {
    case ReceivedEnvelope::Payload::kAbsent: return "absent";
    case ReceivedEnvelope::Payload::kNotObject: return "not object";
    case ReceivedEnvelope::Payload::kObject: return e.payload.dump();
  }
  return "";
}

TEST(SignalingEnvelopeTest, DecoderTable) {
  const DecodeCase cases[] = {
      {"string seq", R"({"type":"PONG","seq":"15"})", "PONG", 15},
      {"all members",
       R"({"type":"OFFER","from":"bob","to":"alice","channelName":"c","seq":7,"payload":{"sdp":"x"}})",
       "OFFER", 7, R"({"sdp":"x"})", "bob", "alice", "c"},
      {"numeric type", R"({"type":5,"seq":2})", "", 2},
      {"non-string from", R"({"type":"X","from":{"a":1}})", "X"},
      {"float seq truncates", R"({"type":"X","seq":3.9})", "X", 3},
      {"negative float seq", R"({"type":"X","seq":-3.9})", "X", -3},
      {"boolean seq", R"({"type":"X","seq":true})", "X", 0},
      {"seq digits then junk", R"({"type":"X","seq":"12x"})", "X", 12},
      {"seq blank and sign", R"({"type":"X","seq":"  -7"})", "X", -7},
      {"seq no digits", R"({"type":"X","seq":"abc"})", "X", 0},
      {"seq string out of range", R"({"type":"X","seq":"99999999999999999999"})", "X", 0},
      {"seq largest", R"({"type":"X","seq":9223372036854775807})", "X", 9223372036854775807LL},
      {"seq unsigned beyond range", R"({"type":"X","seq":18446744073709551615})", "X", 0},
      {"seq huge float", R"({"type":"X","seq":1e300})", "X", 0},
      {"array payload", R"({"type":"X","payload":[1,2]})", "X", 0, "not object"},
      {"null payload", R"({"type":"X","payload":null})", "X", 0, "not object"},
      {"empty payload", R"({"type":"X","payload":{}})", "X", 0, "{}"},
      {"payload kept as parsed",
       "{\"type\":\"X\",\"payload\":{ \"b\" : 1, \"a\":\"\\u00e9\", \"B\":[true,null]}}", "X", 0,
       "{\"B\":[true,null],\"a\":\"\xC3\xA9\",\"b\":1}"},
      {"repeated key: the last one counts", R"({"type":"X","type":"Y"})", "Y"},
  };
  for (const DecodeCase& tc : cases) {
    ReceivedEnvelope m;
    ASSERT_EQ(DecodeEnvelope(tc.text, &m), EnvelopeError::kNone) << tc.name;
    EXPECT_EQ(m.type, tc.type) << tc.name;
    EXPECT_EQ(m.from, tc.from) << tc.name;
    EXPECT_EQ(m.to, tc.to) << tc.name;
    EXPECT_EQ(m.channelName, tc.channel) << tc.name;
    EXPECT_EQ(PayloadOf(m), tc.payload) << tc.name;
    EXPECT_EQ(m.seq, tc.seq) << tc.name;
  }
}

TEST(SignalingEnvelopeTest, CallTypeAndVhostAreReadForTheServer) {
  struct Case {
    std::string text;
    int callType;
  };
  const Case cases[] = {
      {R"({"callType":0})", 0},         {R"({"callType":2})", 2},
      {R"({"callType":1000})", 1000},   {R"({"callType":1001})", -1},
      {R"({"callType":-1})", -1},       {R"({"callType":1.0})", -1},
      {R"({"callType":"1"})", -1},      {R"({})", -1},
      {R"({"callType":18446744073709551615})", -1},
  };
  for (const Case& c : cases) {
    ReceivedEnvelope m;
    ASSERT_EQ(DecodeEnvelope(c.text, &m), EnvelopeError::kNone) << c.text;
    EXPECT_EQ(m.callType, c.callType) << c.text;
  }
  ReceivedEnvelope m;
  ASSERT_EQ(DecodeEnvelope(R"({"vhost":"vh","channelName":7})", &m), EnvelopeError::kNone);
  EXPECT_EQ(m.vhost, "vh");
  EXPECT_EQ(m.channelName, "");
}

// `depth` levels of arrays inside an envelope object and its payload.
std::string Nested(int depth, const std::string& open = "[", const std::string& close = "]") {
  std::string inner;
  for (int i = 2; i < depth; ++i) inner += open;
  for (int i = 2; i < depth; ++i) inner += close;
  return R"({"type":"MESSAGE","payload":{"message":)" + inner + "}}";
}

TEST(SignalingEnvelopeTest, RefusalsLeaveTheOutputAndNeverQuoteTheText) {
  struct Case {
    const char* name;
    std::string text;
    EnvelopeError error;
  };
  std::string deepObjects = R"({"type":"X","payload":)";
  for (int i = 0; i < 64; ++i) deepObjects += R"({"a":)";
  deepObjects += "1" + std::string(64, '}') + "}";
  const Case cases[] = {
      {"number beyond double range", R"({"type":"X","seq":1e400})", EnvelopeError::kNotJson},
      {"top-level array", R"([{"type":"X"}])", EnvelopeError::kNotObject},
      {"top-level string", R"("PING")", EnvelopeError::kNotObject},
      {"top-level number", "7", EnvelopeError::kNotObject},
      {"not json", "PING", EnvelopeError::kNotJson},
      {"comments are not json", "{\"type\":\"X\"} // note", EnvelopeError::kNotJson},
      {"trailing text", "{\"type\":\"X\"} {}", EnvelopeError::kNotJson},
      {"empty text", "", EnvelopeError::kNotJson},
      {"invalid UTF-8 inside a string", "{\"type\":\"X\xFF\"}", EnvelopeError::kNotJson},
      {"65 levels", Nested(65), EnvelopeError::kTooDeep},
      {"65 levels of objects", deepObjects, EnvelopeError::kTooDeep},
      {"hostile nesting", "{\"type\":\"X\",\"payload\":" + std::string(100000, '[') + "}",
       EnvelopeError::kTooDeep},
      {"secret in a broken text", R"({"type":"AUTH","payload":{"token":"s3cr3t-tok)",
       EnvelopeError::kNotJson},
      {"secret in a bad literal", "{\"type\":\"X\",\"seq\":tru3}", EnvelopeError::kNotJson},
      {"secret in a huge number", R"({"type":"X","seq":7777e99999})", EnvelopeError::kNotJson},
  };
  for (const Case& c : cases) {
    ReceivedEnvelope m;
    m.type = "kept";
    std::string why;
    EXPECT_EQ(DecodeEnvelope(c.text, &m, &why), c.error) << c.name;
    EXPECT_EQ(m.type, "kept") << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
    for (const char* secret : {"s3cr3t", "tru3", "7777"}) {
      EXPECT_EQ(why.find(secret), std::string::npos) << c.name << ": " << why;
    }
    EXPECT_EQ(DecodeEnvelope(c.text, &m), c.error) << c.name << " without a reason";
  }
}

TEST(SignalingEnvelopeTest, NestingIsCountedOutsideStringsUpToTheLimit) {
  ReceivedEnvelope m;
  EXPECT_EQ(DecodeEnvelope(Nested(64), &m), EnvelopeError::kNone);
  EXPECT_EQ(DecodeEnvelope(Nested(33, "{\"k\":[", "]}"), &m), EnvelopeError::kNone);
  EXPECT_EQ(DecodeEnvelope(Nested(34, "{\"k\":[", "]}"), &m), EnvelopeError::kTooDeep);
  // Brackets inside strings, escaped quotes included, are text.
  const std::string text = R"({"type":"X","payload":{"m":")" + std::string(200, '[') +
                           R"(\"{{{{"}})";
  ASSERT_EQ(DecodeEnvelope(text, &m), EnvelopeError::kNone);
  EXPECT_EQ(m.type, "X");
}

}  // namespace
}  // namespace orvan::wire
