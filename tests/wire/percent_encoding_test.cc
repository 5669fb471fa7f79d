#include "wire/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace orvan::wire {
namespace {

TEST(PercentEncodingTest, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(PercentEncode("a b/+&=?%"), "a%20b%2F%2B%26%3D%3F%25");
  EXPECT_EQ(PercentEncode("\xC3\xBC"), "%C3%BC");
  EXPECT_EQ(PercentEncode(std::string("\x00\xff", 2)), "%00%FF");
  EXPECT_EQ(PercentEncode(""), "");
}

TEST(PercentEncodingTest, DecodesEscapesAndLeavesMalformedOnesAsSent) {
  struct Case {
    std::string text;
    bool plusIsSpace;
    std::string decoded;
  };
  const Case cases[] = {
      {"a%20b%2f%2F", false, "a b//"},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%C3%bc", false, "\xC3\xBC"},
      {"%00", false, std::string("\0", 1)},
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%zz%4g", false, "%zz%4g"},
      {"%%41", false, "%A"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.text, c.plusIsSpace), c.decoded) << c.text;
  const std::string all = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
  }();
  EXPECT_EQ(PercentDecode(PercentEncode(all), true), all);
}

}  // namespace
}  // namespace orvan::wire
