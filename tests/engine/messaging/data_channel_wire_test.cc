#include "engine/messaging/data_channel_wire.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace orvan::internal {
namespace {

using namespace std::string_literals;

std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The frame a sender writes, as a vector.
std::optional<std::vector<uint8_t>> BuildBinaryFrame(const uint8_t* data, size_t size) {
  const std::optional<size_t> frameSize = BinaryFrameSize(data, size);
  if (!frameSize) return std::nullopt;
  std::vector<uint8_t> frame(*frameSize);
  WriteBinaryFrame(data, size, frame.data());
  return frame;
}

TEST(EnvelopeTest, IsCompactWithChannelFirstAndKeepsUtf8) {
  EXPECT_EQ(BuildEnvelope("user", "hello"), R"({"ch":"user","m":"hello"})");
  EXPECT_EQ(BuildEnvelope("cursor", "1|2|1|9"), R"({"ch":"cursor","m":"1|2|1|9"})");
  EXPECT_EQ(BuildEnvelope("user", "say \"hi\"\\ 你好\n"),
            R"({"ch":"user","m":"say \"hi\"\\ 你好\n"})");
  EXPECT_EQ(BuildEnvelope("user", ""), R"({"ch":"user","m":""})");
}

TEST(EnvelopeTest, InvalidUtf8BuildsNoFrame) {
  EXPECT_FALSE(BuildEnvelope("user", "bad \xff").has_value());
  EXPECT_FALSE(BuildEnvelope("\xc3", "fine").has_value());
}

TEST(ClassifyTextFrameTest, RoutesEachFrameShape) {
  struct Case {
    std::string text;
    std::string ch;
    std::string m;  // "=" stands for the whole text
  };
  const std::string move = R"({"h":1080,"t":1,"w":1920,"x":100,"y":200})";
  const std::vector<Case> cases = {
      {"hello", "user", "="},
      {"", "user", "="},
      {"not \xff json", "user", "="},
      {R"({"ch":"user","m":"hi 你好"})", "user", "hi 你好"},
      {R"({"ch":"user"})", "user", ""},
      {R"({"ch":"cursor","m":"1|2|1|9"})", "cursor", "1|2|1|9"},
      {R"({"ch":"bin","m":"AQI="})", "bin", "AQI="},
      {R"({"ch":"input","m":"{\"t\":5,\"text\":\"x\"}"})", "input", R"({"t":5,"text":"x"})"},
      {R"({"ch":"other","m":"x"})", "other", "x"},
      {R"({"ch":"user","m":5})", "user", "="},
      {R"({"ch":7,"m":"x"})", "user", "="},
      {"[1,2]", "user", "="},
      {"42", "user", "="},
      {move, "input", "="},
      {R"({"a":1,"b":3,"t":2})", "input", "="},
      {R"({"dx":-120,"dy":0,"t":3})", "input", "="},
      {R"({"a":0,"k":65,"m":0,"t":4})", "input", "="},
      {R"({"t":5,"text":"hi"})", "input", "="},
      {R"({"t":1,"w":1920,"x":100,"y":200})", "user", "="},  // no "h"
      {R"({"t":4,"k":65,"a":1})", "user", "="},              // no "m"
      {R"({"h":1080,"t":1.0,"w":1920,"x":100,"y":200})", "user", "="},
      {R"({"t":5,"text":3})", "user", "="},
      {R"({"t":6,"x":1})", "user", "="},
      // Refused by the strict input parser, so never classified as input.
      {R"({"h":1080,"t":257,"w":1920,"x":100,"y":200})", "user", "="},
      {R"({"h":1080,"t":1,"w":1920,"x":70000,"y":200})", "user", "="},
      {R"({"h":1080,"t":1,"w":1920,"x":1.5,"y":200})", "user", "="},
      {R"({"a":7,"k":65,"m":0,"t":4})", "user", "="},
      // A NUL byte or a repeated key: not JSON this side reads, so user text.
      {"{\"a\":1,\"b\":3,\"t\":2}\0junk"s, "user", "="},
      {"{\"ch\":\"input\",\"m\":\"{}\"}\0"s, "user", "="},
      {R"({"h":1080,"t":1,"w":1920,"x":"bad","x":100,"y":200})", "user", "="},
      {R"({"a":1,"b":3,"t":"x","t":2})", "user", "="},
      {R"({"ch":"user","ch":"input","m":"{}"})", "user", "="},
  };
  for (const Case& c : cases) {
    const TextFrameRoute route = ClassifyTextFrame(c.text);
    EXPECT_EQ(route.ch, c.ch) << c.text;
    EXPECT_EQ(route.m, c.m == "=" ? c.text : c.m) << c.text;
  }
}

TEST(BinaryFrameTest, CarriesUpToTheLimitAndNoMore) {
  for (size_t size : {size_t{0}, size_t{1}, kMaxBinaryPayloadBytes}) {
    std::vector<uint8_t> data(size);
    std::iota(data.begin(), data.end(), 0);
    const auto frame = BuildBinaryFrame(data.data(), data.size());
    ASSERT_TRUE(frame.has_value()) << size;
    ASSERT_EQ(frame->size(), size + 1);
    EXPECT_EQ((*frame)[0], kBinaryFrameUserData);
    const ReceivedBinaryFrame received = ParseBinaryFrame(frame->data(), frame->size());
    EXPECT_EQ(received.kind, ReceivedBinaryFrame::Kind::kUserData);
    EXPECT_EQ(received.payload, data) << size;
  }
  const std::vector<uint8_t> tooLarge(kMaxBinaryPayloadBytes + 1);
  EXPECT_FALSE(BuildBinaryFrame(tooLarge.data(), tooLarge.size()).has_value());
  EXPECT_FALSE(BuildBinaryFrame(nullptr, 3).has_value());
  EXPECT_EQ(BuildBinaryFrame(nullptr, 0), std::vector<uint8_t>{kBinaryFrameUserData});
}

TEST(BinaryFrameTest, EmptyAndUnknownFramesAreReported) {
  EXPECT_EQ(ParseBinaryFrame(nullptr, 0).kind, ReceivedBinaryFrame::Kind::kEmpty);
  const std::vector<uint8_t> typeTwo = {2, 5, 6};
  const ReceivedBinaryFrame unknown = ParseBinaryFrame(typeTwo.data(), typeTwo.size());
  EXPECT_EQ(unknown.kind, ReceivedBinaryFrame::Kind::kUnknownType);
  EXPECT_EQ(unknown.type, 2);
  EXPECT_TRUE(unknown.payload.empty());
}

TEST(CursorPayloadTest, AddsShapeFieldsOnlyForAnIncludedImage) {
  CursorUpdate update;
  update.kind = 1;
  update.x = 120;
  update.y = 45;
  update.visible = true;
  update.cursorId = 7;
  update.width = 32;
  update.height = 32;
  update.hotspotX = 4;
  update.hotspotY = 4;
  EXPECT_EQ(BuildCursorPayload(update), "120|45|1|7");  // kind 1, no image

  update.image = Bytes("foobar");
  EXPECT_EQ(BuildCursorPayload(update), "120|45|1|7|32|32|4|4|Zm9vYmFy");

  update.kind = 0;  // image not included
  EXPECT_EQ(BuildCursorPayload(update), "120|45|1|7");

  CursorUpdate hidden;
  hidden.x = -3;
  hidden.y = -4;
  hidden.cursorId = 4294967295u;
  EXPECT_EQ(BuildCursorPayload(hidden), "-3|-4|0|4294967295");
}

}  // namespace
}  // namespace orvan::internal
