// The cursor families' texts: what is built, and what a peer's text may say.
#include <gtest/gtest.h>

#include <string>

#include "session/cursor/cursor_messages.h"
#include "wire/base64.h"

namespace kestov {
namespace {

CursorImage Solid(int width, int height, int hotspotX, int hotspotY, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  CursorImage image;
  image.width = width;
  image.height = height;
  image.hotspotX = hotspotX;
  image.hotspotY = hotspotY;
  for (int i = 0; i < width * height; ++i) image.bgra.insert(image.bgra.end(), {b, g, r, a});
  return image;
}

std::string B64(size_t bytes) { return orvan::wire::Base64Encode(std::string(bytes, '\x7f')); }

TEST(CursorMessagesTest, BuiltTextsReadBackTheSame) {
  EXPECT_EQ(CursorVisibilityMessage(true, 7), "cursor:0|0|1|7");
  EXPECT_EQ(CursorVisibilityMessage(false, 4294967295u), "cursor:0|0|0|4294967295");
  const CursorImage image = Solid(2, 1, 1, 0, 1, 2, 3, 255);
  const std::string text = CursorShapeMessage(true, 9, image);
  EXPECT_EQ(text, "cursor:0|0|1|9|2|1|1|0|AQID/wECA/8=");
  const auto parsed = ParseCursorMessage(text.substr(7));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->visible);
  EXPECT_EQ(parsed->shapeId, 9u);
  ASSERT_TRUE(parsed->image);
  EXPECT_EQ(*parsed->image, image);
  EXPECT_FALSE(parsed->shapeRejected);

  EXPECT_EQ(CursorPositionMessage({800, 600, 1600, 1200}), "cpos:800,600,1600,1200");
  EXPECT_EQ(ParseCursorPositionMessage("800,600,1600,1200"), (CursorPosition{800, 600, 1600, 1200}));
}

TEST(CursorMessagesTest, APeersCursorTextIsReadOnlyWithinItsLimits) {
  const std::string px4 = B64(4);  // one pixel
  struct Case {
    std::string rest;
    bool read;           // a message at all
    bool visible;
    bool shape;          // a shape was read
    bool rejected;       // shape fields that do not read
  } cases[] = {
      {"0|0|1|7", true, true, false, false},
      {"0|0|0|7", true, false, false, false},
      {"0|0|yes|7", true, false, false, false},
      {"0|0|1", false, false, false, false},
      {"", false, false, false, false},
      {"0|0|1|7|1|1|0|0|" + px4, true, true, true, false},
      {"0|0|1|7|1|1|0|0|" + px4 + "|extra", true, true, true, false},
      {"0|0|1|7|1|1|0|0|" + B64(5), true, true, true, false},  // longer data: its first bytes
      {"0|0|1|7|1|1|0|0", true, true, false, false},           // eight fields: visibility only
      {"0|0|1|x|1|1|0|0|" + px4, true, true, false, true},
      {"0|0|1|-1|1|1|0|0|" + px4, true, true, false, true},
      {"0|0|1|4294967296|1|1|0|0|" + px4, true, true, false, true},
      {"0|0|1|7|0|1|0|0|", true, true, false, true},
      {"0|0|1|7|257|1|0|0|" + B64(257 * 4), true, true, false, true},
      {"0|0|1|7|-1|1|0|0|" + px4, true, true, false, true},
      {"0|0|1|7|99999999999|1|0|0|" + px4, true, true, false, true},
      // width x height x 4 overflows 32 bits: refused by size, not wrapped.
      {"0|0|1|7|65536|65536|0|0|" + px4, true, true, false, true},
      {"0|0|1|7|1|1|1|0|" + px4, true, true, false, true},   // hotspot outside
      {"0|0|1|7|1|1|0|-1|" + px4, true, true, false, true},
      {"0|0|1|7|2|2|0|0|" + B64(15), true, true, false, true},  // one byte short
      {"0|0|1|7|1|1|0|0|AAAA!!!!", true, true, false, true},    // not base64
      {"0|0|1|7|1|1|0|0|AAAAAA", true, true, false, true},      // padding missing
      {"0|0|1|7|1|1|0|0| " + px4, true, true, false, true},
      {"0|0|1|7|1|1|+0|0|" + px4, true, true, false, true},
      // Pixel text beyond the largest picture: not even split.
      {"0|0|1|7|256|256|0|0|" + B64(256 * 256 * 4 + 64), false, false, false, false},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseCursorMessage(c.rest);
    const std::string name = c.rest.substr(0, 48);
    ASSERT_EQ(parsed.has_value(), c.read) << name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->visible, c.visible) << name;
    EXPECT_EQ(parsed->image.has_value(), c.shape) << name;
    EXPECT_EQ(parsed->shapeId.has_value(), c.shape) << name;
    EXPECT_EQ(parsed->shapeRejected, c.rejected) << name;
    if (parsed->image) {
      EXPECT_TRUE(IsWellFormedCursor(*parsed->image)) << name;
    }
  }
  // The largest picture reads.
  const auto largest = ParseCursorMessage("0|0|1|1|256|256|255|255|" + B64(256 * 256 * 4));
  ASSERT_TRUE(largest && largest->image);
  EXPECT_EQ(largest->image->bgra.size(), 256u * 256 * 4);
}

TEST(CursorMessagesTest, APeersPositionTextIsReadOnlyInsideItsPicture) {
  struct Case {
    const char* rest;
    bool read;
  } cases[] = {
      {"0,0,1920,1080", true},      {"1919,1079,1920,1080", true}, {"1920,0,1920,1080", false},
      {"0,1080,1920,1080", false},  {"-1,0,1920,1080", false},     {"1,2,3", false},
      {"1,2,3,4,5", false},         {"a,b,c,d", false},            {"1,2,0,0", false},
      {"1,2,70000,10", false},      {" 1,2,3,4", false},           {"+1,2,3,4", false},
      {"1,2,3,4,", false},          {"", false},                   {"99999999999,2,3,4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCursorPositionMessage(c.rest).has_value(), c.read) << c.rest;
}

TEST(CursorMessagesTest, TheHashCoversPixelsAndHotspot) {
  CursorImage empty;
  EXPECT_EQ(CursorShapeHash(empty), 1469598103934665603ull);
  CursorImage a;
  a.bgra = {'a'};
  // FNV-1a steps from the session's own seed (not FNV's offset basis).
  EXPECT_EQ(CursorShapeHash(a), (1469598103934665603ull ^ 'a') * 1099511628211ull);
  const CursorImage image = Solid(4, 4, 1, 2, 0, 0, 0, 255);
  CursorImage moved = image;
  moved.hotspotX = 2;
  CursorImage recoloured = image;
  recoloured.bgra[5] = 1;
  EXPECT_NE(CursorShapeHash(image), CursorShapeHash(moved));
  EXPECT_NE(CursorShapeHash(image), CursorShapeHash(recoloured));
  EXPECT_EQ(CursorShapeHash(image) ^ CursorShapeHash(moved), static_cast<uint64_t>((1 * 131 + 2) ^ (2 * 131 + 2)));
}

TEST(CursorMessagesTest, PremultipliedColoursAreStraightened) {
  struct Case {
    uint8_t in[4];
    uint8_t out[4];
  } cases[] = {
      {{10, 20, 30, 0}, {10, 20, 30, 0}},
      {{10, 20, 30, 255}, {10, 20, 30, 255}},
      {{64, 0, 128, 128}, {127, 0, 255, 128}},
      {{1, 2, 0, 1}, {255, 255, 0, 1}},  // beyond 255: capped
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pixel(c.in, c.in + 4);
    UnpremultiplyBgra(&pixel);
    EXPECT_EQ(pixel, std::vector<uint8_t>(c.out, c.out + 4));
  }
}

TEST(CursorMessagesTest, ALargeCursorIsShrunkToFitOneMessage) {
  struct Case {
    int side;
    int sentSide;
  } cases[] = {{32, 32}, {96, 96}, {128, 64}, {256, 86}};
  for (const Case& c : cases) {
    const CursorImage image = Solid(c.side, c.side, c.side / 2, c.side - 1, 10, 20, 30, 255);
    const CursorImage sent = FitCursorToMessage(image);
    EXPECT_EQ(sent.width, c.sentSide) << c.side;
    EXPECT_TRUE(IsWellFormedCursor(sent)) << c.side;
    EXPECT_LE(CursorShapeMessage(true, 4294967295u, sent).size(), kMaxCursorMessageBytes) << c.side;
    const int factor = (c.side + c.sentSide - 1) / c.sentSide;
    EXPECT_EQ(sent.hotspotX, c.side / 2 / factor) << c.side;
    EXPECT_EQ(sent.bgra[0], 10);
    EXPECT_EQ(sent.bgra[3], 255);
  }
  // Transparent pixels lend no colour: one opaque red pixel of four.
  CursorImage block = Solid(2, 2, 0, 0, 0, 0, 0, 0);
  block.bgra[2] = 255;
  block.bgra[3] = 255;
  const CursorImage one = FitCursorToMessage(block, 40);
  ASSERT_EQ(one.width, 1);
  EXPECT_EQ(one.bgra, (std::vector<uint8_t>{0, 0, 255, 63}));
}

}  // namespace
}  // namespace kestov
