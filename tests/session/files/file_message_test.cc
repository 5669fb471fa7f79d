// The file family's texts: names from a peer, offers and acknowledgements.
#include "session/files/file_message.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

TEST(FileMessageTest, NamesAreReducedToOneSafeEntryOfTheFolder) {
  const struct {
    std::string offered;
    std::string kept;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/c.txt", "c.txt"},
      {"../../x", "x"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"dir/", "file.bin"},
      {"", "file.bin"},
      {".", "file.bin"},
      {"..", "file.bin"},
      {"a/..", "file.bin"},
      {"line\nbreak\x1b[31m.txt", "linebreak[31m.txt"},
      {"tab\there\x7f", "tabhere"},
      {".hidden", ".hidden"},
      {"名字.txt", "名字.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.offered), c.kept) << c.offered;
}

TEST(FileMessageTest, LongNamesAreCutAtACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "文";  // 3 bytes each
  const std::string kept = SanitizeFileName(name);
  EXPECT_LE(kept.size(), kMaxFileNameBytes);
  EXPECT_EQ(kept.size() % 3, 0u);
  EXPECT_EQ(kept, name.substr(0, kept.size()));
}

TEST(FileMessageTest, OffersAreParsedOrRefusedWhole) {
  const struct {
    std::string params;
    bool valid;
    uint64_t size;
    bool resumable;
    bool clipImage;
    std::string clipKey;
    std::string name;
  } cases[] = {
      {"1048576,resume|report.pdf", true, 1048576, true, false, "", "report.pdf"},
      {"10|a/b/c.txt", true, 10, false, false, "", "c.txt"},
      {"10,resume", true, 10, true, false, "", "file.bin"},
      {"0,resume|empty", true, 0, true, false, "", "empty"},
      {"5,resume,clip|img.png", true, 5, true, true, "", "img.png"},
      {"5,resume,clipget=k7,x|f", true, 5, true, false, "k7", "f"},
      {"5,resume,clipget=k7|f", true, 5, true, false, "k7", "f"},
      {"18446744073709551615,resume|big", true, 18446744073709551615ull, true, false, "", "big"},
      {"18446744073709551616,resume|big", false, 0, false, false, "", ""},
      {"-1,resume|neg", false, 0, false, false, "", ""},
      {"12x,resume|bad", false, 0, false, false, "", ""},
      {",resume|nosize", false, 0, false, false, "", ""},
      {"|nothing", false, 0, false, false, "", ""},
      {"7,resume|a|b", true, 7, true, false, "", "a|b"},
  };
  for (const auto& c : cases) {
    const auto offer = ParseFileOffer(c.params);
    ASSERT_EQ(offer.has_value(), c.valid) << c.params;
    if (!offer) continue;
    EXPECT_EQ(offer->size, c.size) << c.params;
    EXPECT_EQ(offer->resumable, c.resumable) << c.params;
    EXPECT_EQ(offer->clipImage, c.clipImage) << c.params;
    EXPECT_EQ(offer->clipKey, c.clipKey) << c.params;
    EXPECT_EQ(offer->name, c.name) << c.params;
  }
}

TEST(FileMessageTest, BeginTextRoundTrips) {
  EXPECT_EQ(FormatFileBegin(42, "", "a.txt"), "file:begin=42,resume|a.txt");
  EXPECT_EQ(FormatFileBegin(7, ",clip", "i.png"), "file:begin=7,resume,clip|i.png");
  const auto offer = ParseFileOffer(FormatFileBegin(42, "", "a.txt").substr(kFileBeginPrefix.size()));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->size, 42u);
  EXPECT_TRUE(offer->resumable);
  EXPECT_EQ(offer->name, "a.txt");
}

TEST(FileMessageTest, AcknowledgementsSayOkOnlyWithTheWordOk) {
  const struct {
    std::string value;
    bool valid;
    uint64_t received;
    bool ok;
  } cases[] = {
      {"1048576|ok", true, 1048576, true},
      {"1048576|size-mismatch", true, 1048576, false},
      {"1048576", true, 1048576, false},
      {"1048576|OK", true, 1048576, false},
      {"x|ok", false, 0, false},
      {"|ok", false, 0, false},
  };
  for (const auto& c : cases) {
    const auto ack = ParseFileAck(c.value);
    ASSERT_EQ(ack.has_value(), c.valid) << c.value;
    if (!ack) continue;
    EXPECT_EQ(ack->received, c.received) << c.value;
    EXPECT_EQ(ack->ok, c.ok) << c.value;
  }
}

}  // namespace
}  // namespace kestov
