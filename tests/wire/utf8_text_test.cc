// UTF-8 as texts leave the process: cuts that never split a character.
#include "wire/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(Utf8TextTest, StrayBytesAreReplacedOneByOneAndWellFormedTextKept) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    bool wellFormed;
    std::string replaced;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},
      {"caf\xe9.txt", false, "caf" + fffd + ".txt"},
      {"bob\xff", false, "bob" + fffd},
      // A three-byte character cut after two bytes: each stray byte is one U+FFFD.
      {"a\xe4\xb8", false, "a" + fffd + fffd},
      {"\xed\xa0\x80", false, fffd + fffd + fffd},  // a surrogate
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsWellFormedUtf8(c.text), c.wellFormed);
    EXPECT_EQ(ReplaceInvalidUtf8(c.text), c.replaced);
    EXPECT_TRUE(IsWellFormedUtf8(ReplaceInvalidUtf8(c.text)));
  }
}

}  // namespace
}  // namespace orvan::wire
