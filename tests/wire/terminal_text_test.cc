// Outside text made safe for a terminal or a log line.
#include "wire/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvan::wire {
namespace {

TEST(TerminalTextTest, OneLineFormEscapesEveryControlByte) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, ü ✓", "plain text, ü ✓"},
      {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
      {"\x1b[2J\x9b\xc2\x85", "\\x1b[2J\\x9b\\xc2\\x85"},
      {"\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80", "\\xed\\xa0\\x80 \\xc0\\xaf \\xf4\\x90\\x80\\x80"},
      {"\xc2\xa0 \xf0\x9f\x99\x82", "\xc2\xa0 \xf0\x9f\x99\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControlBytes(c.text, LineBreaks::kEscape), c.shown) << c.shown;
    EXPECT_EQ(IsPrintableText(c.text), c.shown == c.text) << c.shown;
  }
  EXPECT_EQ(EscapeControlBytes("a\nb\tc\r", LineBreaks::kKeep), "a\nb\tc\\x0d");
}

}  // namespace
}  // namespace orvan::wire
