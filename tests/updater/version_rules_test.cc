// The pure rules of the updater: version order, release times, rollout
// buckets and package names.
#include <gtest/gtest.h>

#include <sstream>

#include "updater/iso_date.h"
#include "updater/package_phase.h"
#include "updater/rollout_bucket.h"
#include "updater/update_command_line.h"
#include "updater/version_text.h"

namespace kestov {
namespace {

TEST(VersionRules, VersionsCompareByNumbersAndMalformedOnesDoNot) {
  const struct {
    const char* a;
    const char* b;
    int64_t expected;
  } rows[] = {
      {"1.10.0", "1.9.9", 1},        {"2.0.0", "1.99.99", 1},        {"1.0.0", "1.0.0", 0},
      {"1.9.0", "1.10.0", -1},       {"1.1", "1.0.0", kVersionsNotComparable},
      {"1.0.0-beta", "1.0.0", kVersionsNotComparable}, {"1.0.0.1", "1.0.0", kVersionsNotComparable},
      {"1..0", "1.0.0", kVersionsNotComparable},       {"1234567890.0.0", "1.0.0", kVersionsNotComparable},
      {"123456789.0.0", "1.0.0", 1},  {"", "0.0.0", kVersionsNotComparable}, {"+1.0.0", "1.0.0", kVersionsNotComparable},
  };
  for (const auto& row : rows) EXPECT_EQ(CompareVersion(row.a, row.b), row.expected) << row.a << " vs " << row.b;
}

TEST(VersionRules, ReleaseTimesKeepFractionsAndOffsets) {
  const auto whole = ParseISODate("2026-12-01T10:00:00Z");
  const auto half = ParseISODate("2026-12-01T10:00:00.5Z");
  ASSERT_TRUE(whole && half);
  EXPECT_LT(*whole, *half);
  EXPECT_EQ(*ParseISODate("2026-12-01T12:00:00+02:00"), *whole);
  EXPECT_EQ(*ParseISODate("2026-12-01T10:00:00.000Z"), *whole);
  for (const char* bad : {"", "2026-12-01", "2026-12-01T10:00:00", "2026-02-30T10:00:00Z", "2026-12-01T10:00:00.Z",
                          "2026-12-01T25:00:00Z", "2026-12-01T10:00:00Zjunk"}) {
    EXPECT_FALSE(ParseISODate(bad).has_value()) << bad;
  }
}

TEST(VersionRules, SelfTestPassesEveryRow) {
  std::ostringstream out;
  EXPECT_EQ(RunUpdateSelfTest(out), 0) << out.str();
  EXPECT_EQ(out.str().find("FAIL"), std::string::npos);
  EXPECT_EQ(RolloutBucket(""), 61);
}

TEST(VersionRules, PackageFileNameComesFromTheFirstUrlWhenSafe) {
  PackageOffer offer;
  offer.version = "1.2.0";
  const struct {
    const char* url;
    const char* name;
  } rows[] = {
      {"https://cdn.example/pkg/kestovvexi-1.2.0.tar.gz?sig=1", "kestovvexi-1.2.0.tar.gz"},
      {"https://cdn.example/pkg/", "KestovVexi-1.2.0.tar.gz"},
      {"https://cdn.example/pkg/.hidden", "KestovVexi-1.2.0.tar.gz"},
      {"https://cdn.example/pkg/a%2F..%2Fb", "KestovVexi-1.2.0.tar.gz"},
      {"https://cdn.example", "KestovVexi-1.2.0.tar.gz"},
  };
  for (const auto& row : rows) {
    offer.urls = {row.url};
    EXPECT_EQ(PackageFileName(offer), row.name) << row.url;
  }
}

}  // namespace
}  // namespace kestov
