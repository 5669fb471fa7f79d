// The "clip:" messages as they go over the wire: what each side writes, what
// it reads back, and what it refuses from a peer.
#include "session/clipboard/clip_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "session/protocol/control_message.h"
#include "wire/base64.h"

namespace kestov {
namespace {

using orvan::wire::Base64Encode;

TEST(ClipMessageTest, WhatOneSideWritesTheOtherReadsBack) {
  const std::string text = "Grüße, 你好 🙂\nzweite Zeile";
  auto parsed = ParseClipMessage(EncodeClipText(text));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, ClipMessageKind::kText);
  EXPECT_EQ(parsed->text, text);

  parsed = ParseClipMessage(EncodeClipImageOffer(7));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, ClipMessageKind::kImageOffer);
  EXPECT_EQ(parsed->seq, 7u);
  EXPECT_EQ(EncodeClipImageOffer(7), "clip:offer=7,image,");

  const std::vector<ClipFileEntry> files = {{"a.txt", 3}, {"报告.pdf", 1u << 20}, {"b", 0}};
  parsed = ParseClipMessage(EncodeClipFilesOffer(12, files));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, ClipMessageKind::kFilesOffer);
  EXPECT_EQ(parsed->seq, 12u);
  EXPECT_EQ(parsed->files, files);

  EXPECT_EQ(EncodeClipGet({7, 2}), "clip:get=7.2");
  parsed = ParseClipMessage("clip:get=7.2");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, ClipMessageKind::kGet);
  EXPECT_EQ(parsed->key, (ClipItemKey{7, 2}));
  parsed = ParseClipMessage(EncodeClipGone({3, 0}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, ClipMessageKind::kGone);
  EXPECT_EQ(parsed->key.str(), "3.0");

  const std::string bytes("\x89PNG\r\n\x1a\n\0\0", 10);
  parsed = ParseClipMessage(EncodeClipData({4, 1}, 32768, 40000, bytes));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, ClipMessageKind::kData);
  EXPECT_EQ(parsed->key, (ClipItemKey{4, 1}));
  EXPECT_EQ(parsed->offset, 32768u);
  EXPECT_EQ(parsed->total, 40000u);
  EXPECT_EQ(parsed->bytes, bytes);

  // An empty item is one empty piece.
  parsed = ParseClipMessage(EncodeClipData({4, 0}, 0, 0, ""));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->total, 0u);
  EXPECT_TRUE(parsed->bytes.empty());

  parsed = ParseClipMessage("clip:hello=1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, ClipMessageKind::kHello);
}

std::string FilesOffer(const std::string& json) { return "clip:offer=5,files," + Base64Encode(json); }
std::string FilesOffer1(const std::string& json) { return "clip:offer=1,files," + Base64Encode(json); }

TEST(ClipMessageTest, MalformedAndOversizeMessagesAreRefused) {
  const std::string bigText(kMaxClipTextBytes + 1, 'x');
  const std::string bigPiece(kClipDataPieceBytes + 3, 'y');
  std::string manyFiles = "[";
  for (size_t i = 0; i <= kMaxClipOfferFiles; ++i) manyFiles += std::string(i ? "," : "") + R"({"name":"f","size":1})";
  manyFiles += "]";
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"clip:hello=2", "unknown hello"},
      {"clip:hello=1 ", "hello with a tail"},
      {"clip:text=", "empty text"},
      {"clip:text=***", "text not base64"},
      {"clip:text=" + Base64Encode("\xc3\x28"), "text not UTF-8"},
      {"clip:text=" + Base64Encode("\xe0\x80\xaf"), "overlong UTF-8"},
      {"clip:text=" + Base64Encode("\xed\xa0\x80"), "UTF-16 surrogate in UTF-8"},
      {"clip:text=" + Base64Encode(bigText), "text over the bound"},
      {"clip:offer=", "offer without anything"},
      {"clip:offer=7", "offer without a kind"},
      {"clip:offer=0,image,", "offer number zero"},
      {"clip:offer=-1,image,", "negative offer number"},
      {"clip:offer=99999999999,image,", "offer number beyond 32 bits"},
      {"clip:offer=7,image,junk", "image offer with a tail"},
      {"clip:offer=7,video,", "unknown kind"},
      {"clip:offer=7,files,", "files offer without a list"},
      {"clip:offer=7,files,!!!!", "files list not base64"},
      {FilesOffer("{}"), "files list not an array"},
      {FilesOffer("[]"), "empty files list"},
      {FilesOffer("[1,"), "files list not JSON"},
      {FilesOffer(manyFiles), "too many files"},
      {FilesOffer(R"([{"name":")" + std::string(kMaxClipFileNameBytes + 1, 'n') + R"(","size":1}])"), "name too long"},
      {"clip:get=", "get without a key"},
      {"clip:get=7", "key without an index"},
      {"clip:get=7.", "key with an empty index"},
      {"clip:get=a.b", "key not numbers"},
      {"clip:get=7.1.2", "key with three parts"},
      {"clip:gone=.3", "gone with an empty number"},
      {"clip:data=7.0,0,10", "data without bytes"},
      {"clip:data=7.0,0|AAAA", "data without a size"},
      {"clip:data=7.0,0,4|!!!!", "data not base64"},
      {"clip:data=7.0,2,4|AAAA", "data beyond its item"},
      {"clip:data=7.0,5,4|", "offset beyond the item"},
      {"clip:data=7.0,0," + std::to_string(kMaxClipItemBytes + 1) + "|AAAA", "item over the bound"},
      {"clip:data=7.0,0,99999999|" + Base64Encode(bigPiece), "piece over the bound"},
      {"clip:data=7.0,0,99999999|" + Base64Encode(std::string(kClipDataPieceBytes + 1, 'z')), "piece one byte over"},
      {"clip:paste=1", "unknown message"},
      {"clip:", "family word only"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseClipMessage(c.text, &error)) << c.why;
    EXPECT_FALSE(error.empty()) << c.why;
  }
}

TEST(ClipMessageTest, OfferedFileNamesArePlainNames) {
  const struct {
    const char* json;
    std::vector<std::string> names;
  } cases[] = {
      {R"([{"name":"../../.bashrc","size":1}])", {".bashrc"}},
      {R"([{"name":"/etc/passwd","size":1}])", {"passwd"}},
      {R"([{"name":"dir/","size":1}])", {"file.bin"}},
      {R"([{"name":"..","size":1},{"name":".","size":1}])", {"file.bin", "file.bin"}},
      {R"([{"size":1},{"name":7},"x"])", {"file.bin", "file.bin", "file.bin"}},
      {"[{\"name\":\"a\\nb\\u001b[31m\",\"size\":1}]", {"a_b_[31m"}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseClipMessage(FilesOffer(c.json));
    ASSERT_TRUE(parsed) << c.json;
    std::vector<std::string> names;
    for (const ClipFileEntry& file : parsed->files) names.push_back(file.name);
    EXPECT_EQ(names, c.names) << c.json;
  }
}

// File names are bytes: one that is not UTF-8 is written without throwing,
// shows a displayable form to readers that know only "name", and reads back
// as its very bytes.
TEST(ClipMessageTest, FileNamesThatAreNotUtf8TravelWithTheirBytes) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"caf\xe9.txt", "caf\xef\xbf\xbd.txt"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"half\xe4\xbd", "half\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string(254, 'n') + "\xe9", std::string(252, 'n')},
      {"Gr\xc3\xbc\xc3\x9f\xe9", "Gr\xc3\xbc\xc3\x9f\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string message;
    ASSERT_NO_THROW(message = EncodeClipFilesOffer(9, {{c.name, 4}})) << c.shown;
    auto parsed = ParseClipMessage(message);
    ASSERT_TRUE(parsed) << c.shown;
    ASSERT_EQ(parsed->files.size(), 1u);
    EXPECT_EQ(parsed->files[0].name, c.name) << c.shown;
    EXPECT_EQ(parsed->files[0].size, 4u);

    std::string json;
    ASSERT_TRUE(orvan::wire::Base64Decode(std::string_view(message).substr(message.rfind(',') + 1), &json));
    const auto list = nlohmann::json::parse(json);
    const std::string shown = list.at(0).at("name").get<std::string>();
    EXPECT_TRUE(IsValidUtf8(shown));
    EXPECT_LE(shown.size(), kMaxClipFileNameBytes);
    EXPECT_EQ(shown.substr(0, c.shown.size()), c.shown);
  }
  // A name that is UTF-8 carries no second form.
  EXPECT_EQ(EncodeClipFilesOffer(1, {{"a.txt", 1}}), FilesOffer1(R"([{"name":"a.txt","size":1}])"));

  // What a reader of "name" alone and what a careless peer send.
  const struct {
    std::string json;
    bool accepted;
    std::string name;
  } received[] = {
      {R"([{"name":"x","rawName":"Y2Fm6S50eHQ=","size":1}])", true, "caf\xe9.txt"},
      {R"([{"name":"x","rawName":"Li4vLmJhc2hyYw==","size":1}])", true, ".bashrc"},
      {R"([{"name":"x","rawName":"YQBi","size":1}])", true, "a_b"},
      {R"([{"name":"x","rawName":"","size":1}])", true, "file.bin"},
      {R"([{"name":"x","rawName":7,"size":1}])", true, "x"},
      {R"([{"name":"x","rawName":"!!!!","size":1}])", false, ""},
      {R"([{"name":"x","rawName":")" + Base64Encode(std::string(kMaxClipFileNameBytes + 1, 'r')) + R"(","size":1}])",
       false, ""},
  };
  for (const auto& c : received) {
    auto parsed = ParseClipMessage("clip:offer=5,files," + Base64Encode(c.json));
    EXPECT_EQ(static_cast<bool>(parsed), c.accepted) << c.json;
    if (parsed && c.accepted) {
      ASSERT_EQ(parsed->files.size(), 1u);
      EXPECT_EQ(parsed->files[0].name, c.name) << c.json;
    }
  }
}

TEST(ClipMessageTest, ClipboardContentNeverReachesTheLog) {
  const std::string secret = "my-secret-words";
  const std::string messages[] = {
      EncodeClipText(secret),
      EncodeClipFilesOffer(3, {{secret + ".txt", 4}}),
      EncodeClipData({3, 0}, 0, secret.size(), secret),
  };
  for (const std::string& message : messages) {
    const std::string logged = LoggableControlMessage(message);
    const std::string prefix = message.substr(0, message.find('=') + 1);
    EXPECT_EQ(logged, prefix + "<" + std::to_string(message.size() - prefix.size()) + " chars>");
  }
  // Keys and hellos carry nothing of the content and stay readable.
  EXPECT_EQ(LoggableControlMessage("clip:get=3.0"), "clip:get=3.0");
}

}  // namespace
}  // namespace kestov
