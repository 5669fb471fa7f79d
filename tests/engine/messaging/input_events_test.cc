#include "orvan/input_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvan {
namespace {

using namespace std::string_literals;

// One set of records, pre-filled so that an untouched record is visible.
struct Records {
  MouseMoveEvent move{11, 12, 13, 14};
  MouseButtonEvent button{21, 1};
  MouseScrollEvent scroll{31, 32};
  KeyboardEvent key{41, 1, 42};
  ClipboardEvent clipboard{"untouched"};

  int parse(const std::string& text) {
    return parseInputEvent(text, move, button, scroll, key, clipboard);
  }
  bool operator==(const Records&) const = default;
};

TEST(InputEventSerializeTest, WritesCompactTextWithSortedKeys) {
  struct Case {
    std::string written;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {serializeMouseMove({100, 200, 1920, 1080}), R"({"h":1080,"t":1,"w":1920,"x":100,"y":200})"},
      {serializeMouseMove({-5, -32768, 32767, 0}), R"({"h":0,"t":1,"w":32767,"x":-5,"y":-32768})"},
      {serializeMouseButton({3, 1}), R"({"a":1,"b":3,"t":2})"},
      {serializeMouseButton({255, 0}), R"({"a":0,"b":255,"t":2})"},
      // A C caller may pass any non-zero byte for "pressed"; the wire carries 1.
      {serializeMouseButton({1, 7}), R"({"a":1,"b":1,"t":2})"},
      {serializeMouseScroll({-120, 0}), R"({"dx":-120,"dy":0,"t":3})"},
      {serializeKeyboard({65535, 0, 255}), R"({"a":0,"k":65535,"m":255,"t":4})"},
      {serializeKeyboard({0x41, 1, 5}), R"({"a":1,"k":65,"m":5,"t":4})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(InputEventSerializeTest, ClipboardKeepsUtf8AndEscapesWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", R"({"t":5,"text":""})"},
      {"Grüße, 你好 🙂", R"({"t":5,"text":"Grüße, 你好 🙂"})"},
      {"say \"hi\"\\ \n\t\x01/", R"({"t":5,"text":"say \"hi\"\\ \n\t\u0001/"})"},
      {"a\0b"s, R"({"t":5,"text":"a\u0000b"})"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> written = serializeClipboard({c.text});
    ASSERT_TRUE(written.has_value()) << c.text;
    EXPECT_EQ(*written, c.expected);
    // An escaped NUL is text like any other: only raw NUL bytes are refused.
    Records r;
    EXPECT_EQ(r.parse(*written), kInputEventClipboard);
    EXPECT_EQ(r.clipboard.text, c.text);
  }
}

TEST(InputEventSerializeTest, ClipboardWithInvalidUtf8CannotBeSerialised) {
  for (const std::string text : {"\xff", "ok \xe4\xbd", "\xc0\xaf", "a\x80z"}) {
    EXPECT_FALSE(serializeClipboard({text}).has_value()) << text;
  }
}

TEST(InputEventParseTest, EachSerialisedTypeReadsBackIntoItsRecordOnly) {
  {
    Records r, expected;
    expected.move = {-5, 32767, -32768, 1080};
    EXPECT_EQ(r.parse(serializeMouseMove(expected.move)), kInputEventMouseMove);
    EXPECT_EQ(r, expected);
  }
  {
    Records r, expected;
    expected.button = {255, 0};
    EXPECT_EQ(r.parse(serializeMouseButton(expected.button)), kInputEventMouseButton);
    EXPECT_EQ(r, expected);
  }
  {
    Records r, expected;
    expected.scroll = {-120, 240};
    EXPECT_EQ(r.parse(serializeMouseScroll(expected.scroll)), kInputEventMouseScroll);
    EXPECT_EQ(r, expected);
  }
  {
    Records r, expected;
    expected.key = {65535, 1, 255};
    EXPECT_EQ(r.parse(serializeKeyboard(expected.key)), kInputEventKeyboard);
    EXPECT_EQ(r, expected);
  }
  {
    Records r, expected;
    expected.clipboard = {"Grüße \"q\"\n你好"};
    EXPECT_EQ(r.parse(*serializeClipboard(expected.clipboard)), kInputEventClipboard);
    EXPECT_EQ(r, expected);
  }
}

TEST(InputEventParseTest, AbsentMembersReadAsZeroAndUnknownMembersAreIgnored) {
  Records r, expected;
  expected.move = {};
  EXPECT_EQ(r.parse(R"({"t":1})"), kInputEventMouseMove);
  EXPECT_EQ(r, expected);

  expected.key = {9, 0, 0};
  EXPECT_EQ(r.parse(R"({"t":4,"k":9,"x":"ignored","extra":[1]})"), kInputEventKeyboard);
  EXPECT_EQ(r, expected);

  expected.clipboard = {""};
  EXPECT_EQ(r.parse(R"({"t":5})"), kInputEventClipboard);
  EXPECT_EQ(r, expected);
}

// A malformed event is refused whole: it must never turn into another valid
// event by truncation or coercion.
TEST(InputEventParseTest, MalformedTextIsRefusedAndLeavesRecordsUntouched) {
  const std::vector<std::string> refused = {
      "",
      "hello",
      R"({"t":1)",
      "[1,2]",
      "1",
      R"("t")",
      "{}",
      R"({"x":1,"y":2})",
      R"({"t":0})",
      R"({"t":6})",
      R"({"t":-1})",
      R"({"t":257,"x":1})",
      R"({"t":18446744073709551617})",
      R"({"t":1.0})",
      R"({"t":"1"})",
      R"({"t":true})",
      R"({"t":null})",
      R"({"t":1,"x":70000})",
      R"({"t":1,"y":-32769})",
      R"({"t":1,"w":32768})",
      R"({"t":1,"x":1.5})",
      R"({"t":1,"x":2.0})",
      R"({"t":1,"h":"1"})",
      R"({"t":1,"x":true})",
      R"({"t":1,"x":null})",
      R"({"t":2,"b":256})",
      R"({"t":2,"b":-1})",
      R"({"t":2,"a":2})",
      R"({"t":2,"a":true})",
      R"({"t":3,"dx":32768})",
      R"({"t":3,"dy":[1]})",
      R"({"t":4,"a":7})",
      R"({"t":4,"a":-1})",
      R"({"t":4,"k":65536})",
      R"({"t":4,"m":256})",
      R"({"t":4,"k":{}})",
      R"({"t":5,"text":5})",
      R"({"t":5,"text":null})",
      R"({"t":5,"text":["a"]})",
      "{\"t\":5,\"text\":\"\xff\"}",
      // The parser would stop at a NUL byte and take the event before it.
      "{\"t\":2,\"b\":1,\"a\":1}\0junk"s,
      "{\"t\":1,\"x\":1}\0,\"x\":70000}"s,
      "\0{\"t\":1}"s,
      // A repeated key, whichever copy a reader would keep.
      R"({"t":1,"x":"bad","x":5})",
      R"({"t":1,"x":5,"x":"bad"})",
      R"({"t":"x","t":4,"k":65})",
      R"({"t":2,"t":2,"b":1})",
      R"({"t":5,"text":"a","z":{"q":1,"q":2}})",
  };
  for (const std::string& text : refused) {
    Records r;
    EXPECT_EQ(r.parse(text), kInputEventNone) << text;
    EXPECT_EQ(r, Records{}) << text;
  }
}

}  // namespace
}  // namespace orvan
