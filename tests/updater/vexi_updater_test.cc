// The updater of the GUI and the host: the pending update, installation only
// while no remote session is active, the package checked again before it is
// handed over, and a real installation of a package into a scratch prefix
// that restarts the application into the new version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "orvan/main_queue.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "update_server_fixture.h"
#include "updater/update_files.h"
#include "updater/update_log.h"
#include "updater/update_state.h"
#include "updater/vexi_updater.h"

namespace kestov::test {
namespace {

namespace fs = std::filesystem;
using orvan::test::ReadFile;
using orvan::test::RunCommand;
using orvan::test::ShellQuote;
using orvan::test::TempDir;

bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return orvan::test::WaitUntil(
      [&] {
        orvan::MainQueue::runPending();
        return condition();
      },
      timeout);
}

void PumpFor(std::chrono::milliseconds duration) {
  PumpUntil([] { return false; }, duration);
}

// An application folder: the stand-in executable, its version and the installer.
void MakeAppFolder(const std::string& folder, const std::string& version) {
  fs::create_directories(folder);
  fs::copy_file(FAKE_APP, folder + "/kestovvexi", fs::copy_options::overwrite_existing);
  ::chmod((folder + "/kestovvexi").c_str(), 0755);
  fs::copy_file(INSTALLER_SCRIPT, folder + "/install_kestovvexi.sh", fs::copy_options::overwrite_existing);
  std::ofstream(folder + "/VERSION") << version << "\n";
}

class RecordingLauncher : public IInstallerLauncher {
 public:
  int launch(const InstallJob& job) override {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back(job);
    return status;
  }
  std::mutex mutex;
  std::vector<InstallJob> jobs;
  int status = 0;
};

class VexiUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.started()) << fixture_.server().startError();
    SetUpdateLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_ += line + "\n";
    });
    appDir_ = prefix_.path() + "/kestovvexi";
    MakeAppFolder(appDir_, "1.0.0");
    // The package: a tarball of the application folder at 1.1.0.
    const TempDir build;
    MakeAppFolder(build.path() + "/kestovvexi", "1.1.0");
    std::string out;
    ASSERT_EQ(RunCommand("tar -czf " + ShellQuote(build.file("package.tar.gz")) + " -C " + ShellQuote(build.path()) +
                             " kestovvexi",
                         out),
              0);
    package_ = ReadFile(build.file("package.tar.gz"));
    fixture_.publish("kestovvexi-1.1.0.tar.gz", package_);
    fixture_.publishManifest("stable.json", fixture_.manifestFor("1.1.0", "kestovvexi-1.1.0.tar.gz", package_).dump());
  }

  void TearDown() override {
    updater_.reset();
    orvan::MainQueue::runPending();
    SetUpdateLogSink(nullptr);
  }

  VexiUpdateConfig config() const {
    VexiUpdateConfig config = ConfigFromSection(nullptr);
    config.manifest = fixture_.url("stable.json");
    config.publicKeyHex = fixture_.publicKeyHex();
    config.currentVersion = "1.0.0";
    config.stateDir = state_.path();
    return config;
  }

  InstallSetup setup() const {
    InstallSetup setup;
    setup.appDir = appDir_;
    setup.installRoots = {prefix_.path()};
    setup.installerScript = appDir_ + "/install_kestovvexi.sh";
    setup.installLogPath = prefix_.file("update_install.log");
    setup.guiRunning = [] { return true; };
    return setup;
  }

  void startUpdater(std::unique_ptr<IInstallerLauncher> launcher, InstallSetup installSetup,
                    std::chrono::milliseconds firstCheck = std::chrono::milliseconds(50)) {
    UpdaterSchedule schedule;
    schedule.firstCheck = firstCheck;
    schedule.installRetry = std::chrono::milliseconds(200);
    updater_ = VexiUpdater::Create([this] { return config(); }, std::move(launcher), std::move(installSetup), schedule);
    updater_->setIsBusy([this] { return busy_; });
    updater_->startWithDeviceId("test-device");
  }

  size_t logCount(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    size_t count = 0;
    for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++count;
    return count;
  }

  UpdateServerFixture fixture_;
  TempDir prefix_;
  TempDir state_;
  std::string appDir_;
  std::string package_;
  bool busy_ = false;
  std::unique_ptr<VexiUpdater> updater_;
  std::mutex logMutex_;
  std::string log_;
};

// The pids of the stand-in applications that logged "started" and not "stopped".
std::vector<pid_t> RunningApps(const std::string& appLog) {
  std::istringstream lines(ReadFile(appLog));
  std::string word, version;
  pid_t pid = 0;
  std::vector<pid_t> running;
  while (lines >> word >> version >> pid) {
    if (word == "started") running.push_back(pid);
    if (word == "stopped") std::erase(running, pid);
  }
  return running;
}

TEST_F(VexiUpdaterTest, InstallsOnlyOnceNoSessionIsActiveAndRestartsIntoTheNewVersion) {
  const std::string appLog = prefix_.file("app.log");
  ::setenv("FAKE_APP_LOG", appLog.c_str(), 1);
  ASSERT_EQ(CreateChildInstallerLauncher()->launch({"test-app", {appDir_ + "/kestovvexi"}, prefix_.file("app.out")}), 0);
  ASSERT_TRUE(orvan::test::WaitUntil([&] { return ReadFile(appLog).find("started 1.0.0") != std::string::npos; }));

  busy_ = true;
  int stateChanges = 0;
  startUpdater(CreateChildInstallerLauncher(), setup());
  updater_->setOnStateChanged([&] { ++stateChanges; });
  ASSERT_TRUE(PumpUntil([&] { return updater_->pending().has_value(); }));
  EXPECT_EQ(updater_->pending()->version, "1.1.0");
  EXPECT_EQ(stateChanges, 1);
  PumpFor(std::chrono::milliseconds(700));  // a few installation retries while the session lasts
  EXPECT_FALSE(updater_->installing());
  EXPECT_EQ(logCount("[update] 有远程会话进行中,1.1.0 等会话结束后安装"), 1u);
  EXPECT_EQ(ReadFile(appLog).find("stopped"), std::string::npos);

  busy_ = false;  // the session ends; the next retry installs
  ASSERT_TRUE(PumpUntil([&] { return updater_->installing(); }));
  ASSERT_TRUE(orvan::test::WaitUntil([&] { return ReadFile(appLog).find("started 1.1.0") != std::string::npos; },
                                     std::chrono::seconds(30)))
      << ReadFile(appLog) << ReadFile(prefix_.file("update_install.log"));
  const std::string appText = ReadFile(appLog);
  EXPECT_LT(appText.find("stopped 1.0.0"), appText.find("started 1.1.0")) << appText;
  EXPECT_EQ(ReadFile(appDir_ + "/VERSION"), "1.1.0\n");
  EXPECT_EQ(logCount("装完打开主界面"), 1u);
  EXPECT_EQ(logCount("开始安装 1.1.0"), 1u);
  for (const pid_t pid : RunningApps(appLog)) ::kill(pid, SIGTERM);
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return RunningApps(appLog).empty(); }));
}

TEST_F(VexiUpdaterTest, RefusalsAreLoggedOnceAndTheJobGetsItsArguments) {
  auto launcher = std::make_unique<RecordingLauncher>();
  RecordingLauncher* jobs = launcher.get();
  InstallSetup elsewhere = setup();
  elsewhere.installRoots = {"/opt"};
  startUpdater(std::move(launcher), elsewhere);
  ASSERT_TRUE(PumpUntil([&] { return updater_->pending().has_value(); }));
  EXPECT_FALSE(updater_->installNow());
  EXPECT_FALSE(updater_->installIfIdle());
  EXPECT_EQ(logCount("[update] 不是从「应用程序」里运行(" + appDir_ + "),1.1.0 只下载不安装"), 1u);
  updater_.reset();

  launcher = std::make_unique<RecordingLauncher>();
  jobs = launcher.get();
  busy_ = true;
  startUpdater(std::move(launcher), setup());
  ASSERT_TRUE(PumpUntil([&] { return updater_->pending().has_value(); }));
  EXPECT_FALSE(updater_->installIfIdle());
  EXPECT_TRUE(updater_->installNow()) << "the user's choice ignores the session";
  EXPECT_TRUE(updater_->installNow()) << "already started";
  ASSERT_TRUE(orvan::test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(jobs->mutex);
    return !jobs->jobs.empty();
  }));
  std::lock_guard<std::mutex> lock(jobs->mutex);
  ASSERT_EQ(jobs->jobs.size(), 1u);
  const InstallJob& job = jobs->jobs.front();
  EXPECT_EQ(job.label, "com.orvan.kestovvexi.updater");
  EXPECT_EQ(job.argv, (std::vector<std::string>{"/bin/bash", state_.path() + "/install_kestovvexi.sh", "--auto", "--dest",
                                                appDir_, "--open", state_.path() + "/1.1.0/kestovvexi-1.1.0.tar.gz"}));
  EXPECT_EQ(job.logPath, prefix_.file("update_install.log"));
  EXPECT_EQ(ReadFile(job.argv[1]), ReadFile(INSTALLER_SCRIPT));
}

TEST_F(VexiUpdaterTest, PackageChangedAfterItsCheckIsNotInstalled) {
  auto launcher = std::make_unique<RecordingLauncher>();
  RecordingLauncher* jobs = launcher.get();
  busy_ = true;
  startUpdater(std::move(launcher), setup());
  ASSERT_TRUE(PumpUntil([&] { return updater_->pending().has_value(); }));
  const std::string path = updater_->pending()->packagePath;
  std::ofstream(path, std::ios::app) << "x";
  EXPECT_FALSE(updater_->installNow());
  EXPECT_FALSE(updater_->pending().has_value());
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
  EXPECT_FALSE(UpdateStateFile(state_.path()).ready().has_value());
  EXPECT_EQ(logCount("[update] 已下载的 1.1.0 校验不通过"), 1u);
  PumpFor(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> lock(jobs->mutex);
  EXPECT_TRUE(jobs->jobs.empty());
}

TEST_F(VexiUpdaterTest, StartPicksUpAReadyUpdateOrClearsAnInstalledOne) {
  const std::string folder = state_.path() + "/1.1.0";
  fs::create_directories(folder);
  std::ofstream(folder + "/kestovvexi-1.1.0.tar.gz") << package_;
  ReadyRecord record{{"1.1.0", "notes", false, folder + "/kestovvexi-1.1.0.tar.gz"}, 0, ""};
  ASSERT_TRUE(UpdateStateFile(state_.path()).setReady(record));
  busy_ = true;
  const auto noCheck = std::chrono::hours(1);
  startUpdater(std::make_unique<RecordingLauncher>(), setup(), noCheck);
  ASSERT_TRUE(updater_->pending().has_value());
  EXPECT_EQ(logCount("[update] 启动时发现已下载的新版本 1.1.0,没有远程会话时安装"), 1u);
  updater_.reset();

  record.info.version = "1.0.0";  // what runs now: installed already
  ASSERT_TRUE(UpdateStateFile(state_.path()).setReady(record));
  startUpdater(std::make_unique<RecordingLauncher>(), setup(), noCheck);
  EXPECT_FALSE(updater_->pending().has_value());
  EXPECT_EQ(logCount("[update] 已下载的 1.0.0 不比当前 1.0.0 新(已装上),清掉"), 1u);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(UpdateStateFile(state_.path()).ready().has_value());
}

TEST_F(VexiUpdaterTest, ManualCheckDuringACheckAnswersBusy) {
  ASSERT_TRUE(fixture_.addFault({{"path", "/update/kestovvexi-1.1.0.tar.gz"}, {"count", 1}, {"stall_after", 100}}));
  startUpdater(std::make_unique<RecordingLauncher>(), setup(), std::chrono::hours(1));
  std::vector<std::pair<CheckCode, std::string>> answers;
  updater_->checkNow([&](CheckCode code, const std::string& detail) { answers.emplace_back(code, detail); });
  updater_->checkNow([&](CheckCode code, const std::string& detail) { answers.emplace_back(code, detail); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::make_pair(CheckCode::kBusy, std::string("正在检查更新")));
  // The stalled transfer is cut when the updater goes away.
  updater_.reset();
}

TEST(SystemdInstallerLauncher, StartsATransientUserUnitAfterClearingAnOldOne) {
  std::vector<std::string> calls;
  auto launcher = CreateSystemdInstallerLauncher([&](const std::string& program, const std::vector<std::string>& args) {
    std::string call = program;
    for (const std::string& arg : args) call += " " + arg;
    calls.push_back(call);
    return 0;
  });
  EXPECT_EQ(launcher->launch({"com.orvan.kestovvexi.updater", {"/bin/bash", "/s/install.sh", "--auto", "/p.tar.gz"},
                              "/logs/update_install.log"}),
            0);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "systemctl --user stop com.orvan.kestovvexi.updater.service",
                       "systemctl --user reset-failed com.orvan.kestovvexi.updater.service",
                       "systemd-run --user --unit=com.orvan.kestovvexi.updater.service --collect --quiet "
                       "--property=Type=exec --property=KillMode=process "
                       "--property=StandardOutput=append:/logs/update_install.log "
                       "--property=StandardError=append:/logs/update_install.log -- /bin/bash /s/install.sh --auto "
                       "/p.tar.gz"}));
}

}  // namespace
}  // namespace kestov::test
