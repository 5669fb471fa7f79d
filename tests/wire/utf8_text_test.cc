// UTF-8 as texts leave the process: cuts that never split a character.
#include "wire/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvan::wire {
namespace {

TEST(Utf8TextTest, CutsNeverSplitACharacter) {
  struct Case {
    std::string text;
    size_t maxBytes;
    std::string cut;
  };
  const std::string han = "\xe4\xb8\xad";  // one character, three bytes
  const Case cases[] = {
      {"abcdef", 4, "abcd"},
      {"abc", 8, "abc"},
      {han + han, 6, han + han},
      {han + han, 5, han},
      {han + han, 4, han},
      {han + han, 3, han},
      {han + han, 2, ""},
      {"a\xc3\xa9", 2, "a"},
      {"\xf0\x9f\x98\x80!", 4, "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98\x80!", 3, ""},
      // Bytes that are no character are not dropped by the cut.
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.maxBytes));
    EXPECT_EQ(CutUtf8(c.text, c.maxBytes), c.cut);
  }
}

}  // namespace
}  // namespace orvan::wire
