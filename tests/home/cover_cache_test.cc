#include "home/cover_cache.h"
#include "home/cover_fetch_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "home/home_test_images.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using test::JpegOf;
using test::Near;

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class CoverCacheTest : public ::testing::Test {
 protected:
  orvan::test::TempDir dir_;
  CoverCache cache_{dir_.path() + "/cache/KestovVexi/previews"};
};

TEST_F(CoverCacheTest, PathsFollowTheFilteredIdAndRefuseBadIdsAndVersions) {
  const std::string folder = cache_.folder();
  struct Case {
    std::string id;
    int64_t version;
    std::string name;  // "" when refused
  } cases[] = {
      {"123456789", 5, "w-123456789-5.jpg"},
      {"ab-cd_é 9", 7, "w-abcd9-7.jpg"},  // only ASCII letters and digits count
      {"../../etc", 1, "w-etc-1.jpg"},    // no way out of the folder
      {std::string(64, 'a'), 1, "w-" + std::string(64, 'a') + "-1.jpg"},
      {std::string(65, 'a'), 1, ""},
      {"--", 1, ""},
      {"", 1, ""},
      {"abc", 0, ""},
      {"abc", -3, ""},
      {"abc", INT64_MAX, "w-abc-9223372036854775807.jpg"},
  };
  for (const Case& c : cases) {
    const auto path = cache_.pathForDevice(c.id, c.version);
    if (c.name.empty()) {
      EXPECT_FALSE(path) << c.id << " " << c.version;
    } else {
      ASSERT_TRUE(path) << c.id;
      EXPECT_EQ(*path, folder + "/" + c.name);
    }
  }
  // Forming a path made the folder, ours alone.
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Ids that differ only in other characters share their covers.
  ASSERT_TRUE(cache_.saveJPEG(JpegOf(Qt::red), "12-34", 3));
  EXPECT_FALSE(cache_.imageForDevice("1234", 3).isNull());
  EXPECT_FALSE(cache_.latestImageForDevice("1 2 3 4").isNull());
  EXPECT_FALSE(cache_.saveJPEG(JpegOf(Qt::red), std::string(65, 'a'), 1));
  EXPECT_TRUE(cache_.saveJPEG(JpegOf(Qt::red), std::string(64, 'a'), 1));
}

TEST_F(CoverCacheTest, SavingReplacesEveryOtherVersionAndReadsBackTheNewest) {
  ASSERT_TRUE(cache_.saveJPEG(JpegOf(Qt::red), "dev1", 7));
  ASSERT_TRUE(cache_.saveJPEG(JpegOf(Qt::blue), "dev2", 9));
  // An older version after a newer one: the older one is what the host has now.
  ASSERT_TRUE(cache_.saveJPEG(JpegOf(Qt::green), "dev1", 5));
  EXPECT_EQ(FilesIn(cache_.folder()), (std::vector<std::string>{"w-dev1-5.jpg", "w-dev2-9.jpg"}));
  EXPECT_TRUE(cache_.imageForDevice("dev1", 7).isNull());
  const QImage latest = cache_.latestImageForDevice("dev1");
  ASSERT_FALSE(latest.isNull());
  EXPECT_TRUE(Near(latest.pixelColor(128, 72), Qt::green));
  // The same version again is replaced too.
  ASSERT_TRUE(cache_.saveJPEG(JpegOf(Qt::yellow), "dev1", 5));
  EXPECT_TRUE(Near(cache_.imageForDevice("dev1", 5).pixelColor(10, 10), Qt::yellow));
  EXPECT_TRUE(cache_.latestImageForDevice("dev3").isNull());

  // Files are the user's alone and no temporary file stays behind.
  struct stat info {};
  ASSERT_EQ(::stat((cache_.folder() + "/w-dev1-5.jpg").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(FilesIn(cache_.folder()).size(), 2u);
}

TEST_F(CoverCacheTest, BytesThatAreNotAGoodJpegAreRefusedAndTheOlderCoverStays) {
  ASSERT_TRUE(cache_.saveJPEG(JpegOf(Qt::red), "dev", 4));
  std::string good = JpegOf(Qt::blue);
  std::string truncated = good.substr(0, good.size() / 3);
  std::string garbage = "\xFF\xD8\xFF" + std::string(2000, '\x5A');
  // A valid header claiming 60000 x 60000 pixels: refused before decoding.
  std::string huge = JpegOf(Qt::blue, 16, 16);
  for (size_t i = 0; i + 8 < huge.size(); ++i) {
    if (static_cast<unsigned char>(huge[i]) == 0xFF && (static_cast<unsigned char>(huge[i + 1]) & 0xF0) == 0xC0 &&
        static_cast<unsigned char>(huge[i + 1]) != 0xC4 && static_cast<unsigned char>(huge[i + 1]) != 0xCC) {
      huge[i + 5] = '\xEA', huge[i + 6] = '\x60', huge[i + 7] = '\xEA', huge[i + 8] = '\x60';
      break;
    }
  }
  std::string oversize = good + std::string(kMaxCoverBytes, '\0');
  const std::string png = [] {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
  }();
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {{"three bytes", "\xFF\xD8\xFF"}, {"empty", ""},          {"truncated", truncated},
               {"garbage", garbage},            {"huge header", huge}, {"oversize", oversize},
               {"png", png}};
  for (const Case& c : cases) {
    EXPECT_FALSE(cache_.saveJPEG(c.bytes, "dev", 5)) << c.what;
    EXPECT_TRUE(CoverCache::DecodeCover(c.bytes).isNull()) << c.what;
  }
  EXPECT_EQ(FilesIn(cache_.folder()), (std::vector<std::string>{"w-dev-4.jpg"}));
  EXPECT_TRUE(Near(cache_.latestImageForDevice("dev").pixelColor(5, 5), Qt::red));

  // The same bytes planted on disk by someone else are not shown either.
  for (const Case& c : cases) {
    if (c.bytes.empty()) continue;
    orvan::test::TempDir other;
    CoverCache planted(other.path());
    const std::string path = *planted.pathForDevice("dev", 2);
    other.write("w-dev-2.jpg", c.bytes);
    EXPECT_TRUE(planted.imageForDevice("dev", 2).isNull()) << c.what << " " << path;
  }
}

TEST_F(CoverCacheTest, StrayFilesLinksAndLeftoversAreNeverLoaded) {
  ASSERT_TRUE(cache_.pathForDevice("dev", 1));  // makes the folder
  const std::string dir = cache_.folder();
  orvan::test::TempDir outside;
  const std::string secret = outside.write("secret.jpg", JpegOf(Qt::magenta));
  // A version that is not a number counts as 0; a link is not followed.
  ASSERT_EQ(::symlink(secret.c_str(), (dir + "/w-dev-9.jpg").c_str()), 0);
  std::string stray = JpegOf(Qt::cyan);
  for (const char* name : {"w-dev-abc.jpg", "w-dev-.jpg", "w-dev-99999999999999999999.jpg", "w-dev--4.jpg"}) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    std::fwrite(stray.data(), 1, stray.size(), f);
    std::fclose(f);
  }
  EXPECT_TRUE(cache_.imageForDevice("dev", 9).isNull());
  EXPECT_TRUE(cache_.latestImageForDevice("dev").isNull());

  // A temporary file left by a crash mid-write is cleared by the next save
  // of that device, together with the stray versions.
  FILE* f = std::fopen((dir + "/.w-dev-3.jpg.Ab12Cd").c_str(), "wb");
  std::fwrite(stray.data(), 1, 10, f);
  std::fclose(f);
  ASSERT_TRUE(cache_.saveJPEG(JpegOf(Qt::red), "dev", 3));
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"w-dev-3.jpg"}));
  EXPECT_TRUE(std::filesystem::exists(secret));  // the link went, not its target
}

TEST_F(CoverCacheTest, AFolderOfSomeoneElsesIsNotUsed) {
  const std::string folder = dir_.path() + "/shared";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  CoverCache cache(folder);
  ASSERT_TRUE(cache.saveJPEG(JpegOf(Qt::red), "dev", 1));  // ours: taken back to 0700
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(cache.pathForDevice("dev", 1));
  EXPECT_FALSE(cache.saveJPEG(JpegOf(Qt::red), "dev", 2));
  EXPECT_TRUE(cache.imageForDevice("dev", 1).isNull());
  EXPECT_TRUE(cache.latestImageForDevice("dev").isNull());
}

TEST_F(CoverCacheTest, TheFolderKeepsABoundedNumberOfCoversDroppingTheOldest) {
  const std::string jpeg = JpegOf(Qt::red, 8, 8);
  for (size_t i = 0; i < kMaxCoverFiles + 6; ++i) {
    ASSERT_TRUE(cache_.saveJPEG(jpeg, "d" + std::to_string(i), 1)) << i;
  }
  EXPECT_EQ(FilesIn(cache_.folder()).size(), kMaxCoverFiles);
  EXPECT_TRUE(cache_.latestImageForDevice("d0").isNull());
  EXPECT_FALSE(cache_.latestImageForDevice("d" + std::to_string(kMaxCoverFiles + 5)).isNull());
}

TEST_F(CoverCacheTest, MissingCoversAreFetchedOnceAMinute) {
  ASSERT_TRUE(cache_.saveJPEG(JpegOf(Qt::red), "cached", 4));
  std::vector<VexiAccountDevice> devices = {
      test::Device("cached", "", true, true, false, 4),
      test::Device("newer", "", true, false, false, 9),
      test::Device("none", "", true, true, false, 0),
      test::Device("other", "", false, true, false, 3),
      test::Device("---", "", true, true, false, 2),     // no valid file name
      test::Device("cached", "", true, true, false, 5),  // a new version of a cached one
  };
  auto ids = [](const std::vector<VexiAccountDevice>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.deviceId + "@" + std::to_string(d.previewAt));
    return out;
  };
  CoverFetchPlan plan;
  const auto t0 = CoverFetchPlan::Clock::time_point() + std::chrono::hours(1);
  EXPECT_EQ(ids(plan.due(devices, cache_, t0)), (std::vector<std::string>{"newer@9", "cached@5"}));
  EXPECT_TRUE(plan.due(devices, cache_, t0 + std::chrono::seconds(59)).empty());
  ASSERT_TRUE(cache_.saveJPEG(JpegOf(Qt::red), "newer", 9));  // that download worked
  EXPECT_EQ(ids(plan.due(devices, cache_, t0 + kCoverRetryAfter)), (std::vector<std::string>{"cached@5"}));
}

}  // namespace
}  // namespace kestov
