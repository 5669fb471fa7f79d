// The package half of a check against the development server: resuming cut
// downloads, the answers to range requests, the speed watchdog, and the size
// and hash checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "update_server_fixture.h"
#include "updater/download_progress.h"
#include "updater/update_check.h"
#include "updater/update_log.h"
#include "wire/hmac_hex.h"

namespace kestov::test {
namespace {

using orvan::test::ReadFile;
using orvan::test::TempDir;

constexpr size_t kPackageBytes = 300000;

// The permission bits of a file; -1 when it cannot be examined.
int PermissionBits(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return error ? -1 : static_cast<int>(status.permissions()) & 0777;
}
constexpr char kPackage[] = "kestovvexi-1.1.0.tar.gz";

class PackageDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.started()) << fixture_.server().startError();
    package_ = PackageBytes(kPackageBytes, 7);
    sha256_ = fixture_.publish(kPackage, package_);
    fixture_.publish("mirror.tar.gz", package_);
    SetUpdateLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_ += line + "\n";
    });
  }
  void TearDown() override { SetUpdateLogSink(nullptr); }

  void offer(const std::vector<std::string>& packageNames) {
    nlohmann::json manifest = fixture_.manifestFor("1.1.0", kPackage, package_);
    nlohmann::json urls = nlohmann::json::array();
    for (const std::string& name : packageNames) urls.push_back(fixture_.url(name));
    manifest["platforms"]["linux"]["urls"] = urls;
    fixture_.publishManifest("stable.json", manifest.dump());
  }

  VexiUpdateConfig config() const {
    VexiUpdateConfig config = ConfigFromSection(nullptr);
    config.manifest = fixture_.url("stable.json");
    config.publicKeyHex = fixture_.publicKeyHex();
    config.currentVersion = "1.0.0";
    config.deviceId = "test-device";
    config.stateDir = state_.path();
    config.tuning.sampleEvery = std::chrono::milliseconds(100);
    config.tuning.speedWindow = std::chrono::milliseconds(1500);
    return config;
  }

  // A check with `stateDir` is refused before it writes anything: `untouched`
  // stays empty.
  void expectStateFolderRefused(const std::string& stateDir, const std::string& untouched) {
    SCOPED_TRACE(stateDir);
    VexiUpdateConfig settings = config();
    settings.stateDir = stateDir;
    const CheckResult result = RunCheck(settings);
    EXPECT_EQ(result.code, CheckCode::kNetwork) << result.detail;
    EXPECT_NE(result.detail.find("不是本用户独占的"), std::string::npos) << result.detail;
    EXPECT_TRUE(std::filesystem::is_empty(untouched));
  }

  std::string partPath() const { return state_.path() + "/tmp/" + sha256_ + ".part"; }
  std::string packagePath() const { return state_.path() + "/1.1.0/" + kPackage; }

  std::vector<std::string> ranges(const std::string& name) const {
    std::vector<std::string> ranges;
    for (const auto& request : fixture_.server().requests("/update/" + name)) ranges.push_back(request.header("Range"));
    return ranges;
  }

  std::string log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  UpdateServerFixture fixture_;
  TempDir state_;
  std::string package_;
  std::string sha256_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(PackageDownloadTest, CutDownloadsResumeToTheRightFile) {
  offer({kPackage});
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Five cuts: three end the first check, two more cut the next one.
  std::vector<size_t> cuts;
  size_t offset = 0;
  for (int i = 0; i < 5; ++i) {
    cuts.push_back(std::uniform_int_distribution<size_t>(1, (kPackageBytes - offset) / 3)(random));
    offset += cuts.back();
    ASSERT_TRUE(fixture_.addFault({{"path", std::string("/update/") + kPackage}, {"count", 1}, {"cut_after", cuts.back()}}));
  }

  const CheckResult interrupted = RunCheck(config());
  EXPECT_EQ(interrupted.code, CheckCode::kNetwork) << interrupted.detail;
  const size_t afterThree = cuts[0] + cuts[1] + cuts[2];
  EXPECT_NE(interrupted.detail.find(",已下 " + std::to_string(afterThree) + "/300000 字节留着下次接着下"),
            std::string::npos)
      << interrupted.detail;
  EXPECT_TRUE(ReadFile(partPath()) == package_.substr(0, afterThree)) << "content differs";
  // Downloaded bytes are the user's alone, also when an older run left the file readable.
  EXPECT_EQ(PermissionBits(partPath()), 0600);
  std::filesystem::permissions(partPath(), std::filesystem::perms(0644));

  const CheckResult resumed = RunCheck(config());
  ASSERT_EQ(resumed.code, CheckCode::kReady) << resumed.detail;
  ASSERT_TRUE(resumed.info.has_value());
  EXPECT_EQ(resumed.info->packagePath, packagePath());
  EXPECT_TRUE(ReadFile(packagePath()) == package_) << "content differs";
  EXPECT_EQ(PermissionBits(packagePath()), 0600);
  EXPECT_FALSE(std::filesystem::exists(partPath()));
  EXPECT_NE(log().find(",断点续传:已有 " + std::to_string(afterThree) + " 字节"), std::string::npos) << log();

  std::vector<std::string> expected = {""};
  size_t sent = 0;
  for (const size_t cut : cuts) {
    sent += cut;
    expected.push_back("bytes=" + std::to_string(sent) + "-");
  }
  EXPECT_EQ(ranges(kPackage), expected);
}

TEST_F(PackageDownloadTest, RangeAnswersOfTheServerAreFollowed) {
  offer({kPackage});
  const std::string path = std::string("/update/") + kPackage;
  // A whole answer to a range request starts the file again; a 416 clears it
  // and the next attempt starts from the first byte.
  ASSERT_TRUE(fixture_.addFault({{"path", path}, {"count", 1}, {"cut_after", 1000}}));
  ASSERT_TRUE(fixture_.addFault({{"path", path}, {"count", 1}, {"ignore_range", true}, {"cut_after", 5000}}));
  ASSERT_TRUE(fixture_.addFault({{"path", path}, {"count", 1}, {"refuse_range", true}}));
  const CheckResult first = RunCheck(config());
  EXPECT_EQ(first.code, CheckCode::kNetwork) << first.detail;
  EXPECT_NE(first.detail.find("HTTP 416(续传位置 5000 无效,已清掉从头下)"), std::string::npos) << first.detail;
  EXPECT_EQ(ranges(kPackage), (std::vector<std::string>{"", "bytes=1000-", "bytes=5000-"}));

  const CheckResult second = RunCheck(config());
  ASSERT_EQ(second.code, CheckCode::kReady) << second.detail;
  EXPECT_TRUE(ReadFile(packagePath()) == package_) << "content differs";
  EXPECT_EQ(ranges(kPackage).back(), "");
}

TEST_F(PackageDownloadTest, MissingPackageMovesToTheNextUrlAtOnce) {
  offer({"missing.tar.gz", "mirror.tar.gz"});
  const CheckResult result = RunCheck(config());
  ASSERT_EQ(result.code, CheckCode::kReady) << result.detail;
  EXPECT_EQ(ranges("missing.tar.gz").size(), 1u);
  // The first URL names the package file.
  EXPECT_EQ(result.info->packagePath, state_.path() + "/1.1.0/missing.tar.gz");
  EXPECT_TRUE(ReadFile(result.info->packagePath) == package_) << "content differs";
}

TEST_F(PackageDownloadTest, StalledTransferTripsTheWatchdogAndShowsProgress) {
  offer({kPackage, "mirror.tar.gz"});
  ASSERT_TRUE(fixture_.addFault({{"path", std::string("/update/") + kPackage}, {"stall_after", 150000}}));
  std::atomic<bool> done{false};
  std::string progressSeen;
  std::thread watcher([&] {
    while (!done) {
      if (std::optional<std::string> text = DownloadProgressText(state_.path())) {
        if (text->find("50%") != std::string::npos) progressSeen = *text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const CheckResult result = RunCheck(config());
  done = true;
  watcher.join();
  ASSERT_EQ(result.code, CheckCode::kReady) << result.detail;
  EXPECT_TRUE(ReadFile(packagePath()) == package_) << "content differs";
  EXPECT_EQ(ranges(kPackage).size(), 1u) << "a stalled URL is not tried again";
  EXPECT_NE(log().find("秒平均 0.0 KB/s,低于 50KB/s(已有 150000 字节)"), std::string::npos) << log();
  EXPECT_NE(log().find("第 1 次失败:连续 "), std::string::npos) << log();
  EXPECT_EQ(progressSeen, "正在下载新版本 1.1.0(已下载 50%,0.1 / 0.3 MB)");
  EXPECT_FALSE(DownloadProgressText(state_.path()).has_value());
}

TEST_F(PackageDownloadTest, TimeoutBeforeTheFirstByteGivesUpOnTheUrlAndOneAfterRetries) {
  offer({kPackage, "mirror.tar.gz"});
  VexiUpdateConfig quick = config();
  quick.tuning.requestTimeout = std::chrono::milliseconds(1000);
  quick.tuning.speedWindow = std::chrono::minutes(1);  // only the request timeout acts here
  // Silent from the first byte on the first URL; silent after 1000 bytes once on the mirror.
  ASSERT_TRUE(fixture_.addFault({{"path", std::string("/update/") + kPackage}, {"stall_after", 0}}));
  ASSERT_TRUE(fixture_.addFault({{"path", "/update/mirror.tar.gz"}, {"count", 1}, {"stall_after", 1000}}));
  const CheckResult result = RunCheck(quick);
  ASSERT_EQ(result.code, CheckCode::kReady) << result.detail;
  EXPECT_EQ(ranges(kPackage).size(), 1u);
  EXPECT_EQ(ranges("mirror.tar.gz"), (std::vector<std::string>{"", "bytes=1000-"}));
  for (const auto& request : fixture_.server().requests("/update/mirror.tar.gz")) {
    EXPECT_EQ(request.header("User-Agent"), "KestovVexi/1.0.0 (linux; x86_64)");
  }
}

TEST_F(PackageDownloadTest, WrongHashOrSizeIsRefusedAndThePartialRemoved) {
  const std::string path = std::string("/update/") + kPackage;
  const struct {
    const char* name;
    nlohmann::json rule;
    std::string sizeText;
  } rows[] = {
      {"corrupted", {{"path", path}, {"corrupt", true}}, "大小 300000/300000,sha256 "},
      {"longer", {{"path", path}, {"extra_bytes", 10}}, "大小 300001/300000,sha256 -)"},
  };
  offer({kPackage});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(state_.path() + "/tmp");
    fixture_.server().request("DELETE", "/_dev/update");
    ASSERT_TRUE(fixture_.addFault(row.rule));
    const CheckResult result = RunCheck(config());
    EXPECT_EQ(result.code, CheckCode::kReject) << result.detail;
    EXPECT_NE(result.detail.find("所有下载地址都失败或校验不通过(127.0.0.1:" + std::to_string(fixture_.server().port()) +
                                 ": 校验不通过(" + row.sizeText),
              std::string::npos)
        << result.detail;
    EXPECT_FALSE(std::filesystem::exists(packagePath()));
    EXPECT_FALSE(std::filesystem::exists(partPath()));
    EXPECT_FALSE(std::filesystem::exists(partPath() + ".url"));
    EXPECT_FALSE(UpdateStateFile(state_.path()).ready().has_value());
  }
}

TEST_F(PackageDownloadTest, StateFolderOthersMayWriteIsNotUsed) {
  offer({kPackage});
  for (const int mode : {0777, 0720, 0702}) {
    const std::string shared = state_.path() + "/shared-" + std::to_string(mode);
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms(mode));
    expectStateFolderRefused(shared, shared);
  }
  EXPECT_TRUE(fixture_.server().requests("/update/" + std::string(kPackage)).empty());
}

// Another user plants a link where the state folder goes (the command line's
// default sits in the shared temporary folder), pointing at a folder of ours:
// nothing is written or removed there.
TEST_F(PackageDownloadTest, StateFolderBehindAnotherUsersLinkIsNotUsed) {
  offer({kPackage});
  constexpr uid_t kOtherUser = 65534;
  const std::string victim = state_.path() + "/victim";
  std::filesystem::create_directory(victim);
  std::filesystem::permissions(victim, std::filesystem::perms::owner_all);
  const std::string planted = state_.path() + "/kestovvexi-update-cli";
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), kOtherUser, kOtherUser), 0);
  for (const std::string& stateDir : {planted, planted + "/inside"}) expectStateFolderRefused(stateDir, victim);
  EXPECT_TRUE(fixture_.server().requests("/update/" + std::string(kPackage)).empty());
}

TEST_F(PackageDownloadTest, ReadyPackageReplacesOlderVersionFolders) {
  offer({kPackage});
  std::filesystem::create_directories(state_.path() + "/1.0.5");
  std::filesystem::create_directories(state_.path() + "/notes");
  const CheckResult first = RunCheck(config());
  ASSERT_EQ(first.code, CheckCode::kReady) << first.detail;
  EXPECT_FALSE(std::filesystem::exists(state_.path() + "/1.0.5"));
  EXPECT_TRUE(std::filesystem::exists(state_.path() + "/notes"));
  const std::optional<ReadyRecord> ready = UpdateStateFile(state_.path()).ready();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->info.version, "1.1.0");
  EXPECT_EQ(ready->size, static_cast<int64_t>(kPackageBytes));
  EXPECT_EQ(ready->sha256, sha256_);

  const CheckResult again = RunCheck(config());
  EXPECT_EQ(again.code, CheckCode::kReady);
  EXPECT_EQ(again.detail, "1.1.0 已下载过并校验通过:" + packagePath());
  EXPECT_EQ(ranges(kPackage).size(), 1u);
}

}  // namespace
}  // namespace kestov::test
