#include "vexi_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "download_progress.h"
#include "format_text.h"
#include "internal/executor.h"
#include "orvan/main_queue.h"
#include "rollout_bucket.h"
#include "update_check.h"
#include "update_files.h"
#include "update_log.h"
#include "update_state.h"
#include "version_text.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;

constexpr char kInstallerScriptName[] = "install_kestovvexi.sh";
constexpr char kInstallLogName[] = "update_install.log";
constexpr char kShell[] = "/bin/bash";

int32_t Milliseconds(std::chrono::milliseconds duration) {
  return static_cast<int32_t>(std::min<int64_t>(duration.count(), INT32_MAX));
}

// The canonical form of a path, or the path itself when it cannot be resolved.
fs::path Canonical(const std::string& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? fs::path(path) : resolved;
}

class VexiUpdaterImpl : public VexiUpdater {
 public:
  VexiUpdaterImpl(std::function<VexiUpdateConfig()> loadConfig, std::unique_ptr<IInstallerLauncher> launcher,
                  InstallSetup setup, UpdaterSchedule schedule)
      : loadConfig_(std::move(loadConfig)),
        launcher_(std::move(launcher)),
        setup_(std::move(setup)),
        schedule_(schedule),
        checkQueue_(orvan::internal::Executor::Create("kestov_update")),
        timerQueue_(orvan::internal::Executor::Create("kestov_update_timer")),
        random_(std::random_device()()) {}

  ~VexiUpdaterImpl() override {
    token_.reset();
    cancel_->store(true);
    if (checkQueue_) checkQueue_->shutdown();
    if (timerQueue_) timerQueue_->shutdown();
  }

  void startWithDeviceId(const std::string& deviceId) override {
    deviceId_ = deviceId;
    ++generation_;
    const VexiUpdateConfig config = loadConfig_();
    const UpdateStateFile state(config.stateDir);
    if (const std::optional<ReadyRecord> ready = state.ready()) {
      const VexiUpdateInfo& info = ready->info;
      if (CompareVersion(info.version, config.currentVersion) == 1 && FileSize(info.packagePath) >= 0) {
        UpdateLog(FormatText("[update] 启动时发现已下载的新版本 %s,没有远程会话时安装", info.version.c_str()));
        setPending(info);
      } else {
        UpdateLog(FormatText("[update] 已下载的 %s 不比当前 %s 新(已装上),清掉", info.version.c_str(),
                             config.currentVersion.c_str()));
        // The record is a file anyone of this user may edit: only a version folder of ours is deleted.
        if (InsideStateDir(config, info.packagePath)) RemoveAll(Canonical(info.packagePath).parent_path().string());
        state.clearReady();
      }
    }
    UpdateLog(FormatText("[update] 自动更新已启动:当前 %s,%.0f 秒后第一次检查,之后每 %.0f 小时",
                         config.currentVersion.c_str(),
                         std::chrono::duration<double>(schedule_.firstCheck).count(),
                         std::chrono::duration<double, std::ratio<3600>>(schedule_.interval).count()));
    scheduleCheckAfter(schedule_.firstCheck, generation_);
  }

  void stop() override {
    ++generation_;
    installTimer_ = 0;
  }

  void checkNow(Completion completion) override { runCheck(true, std::move(completion)); }

  bool installIfIdle() override { return install(false); }
  bool installNow() override { return install(true); }

  void setIsBusy(std::function<bool()> isBusy) override { isBusy_ = std::move(isBusy); }
  void setOnStateChanged(std::function<void()> onStateChanged) override { onStateChanged_ = std::move(onStateChanged); }
  std::optional<VexiUpdateInfo> pending() const override { return pending_; }
  bool installing() const override { return installing_; }

 private:
  // Runs `task` on the main queue unless the updater is gone by then. Static:
  // called from the updater's queues, which must not touch its members.
  static void PostMain(std::weak_ptr<int> alive, std::function<void()> task) {
    orvan::MainQueue::post([alive = std::move(alive), task = std::move(task)] {
      if (alive.lock()) task();
    });
  }
  void postMain(std::function<void()> task) { PostMain(token_, std::move(task)); }

  void after(std::chrono::milliseconds delay, std::function<void()> task) {
    if (!timerQueue_) return;
    timerQueue_->postDelayed(
        [alive = std::weak_ptr<int>(token_), task = std::move(task)]() mutable { PostMain(alive, std::move(task)); },
        Milliseconds(delay));
  }

  void scheduleCheckAfter(std::chrono::milliseconds delay, uint64_t generation) {
    after(delay, [this, generation] {
      if (generation != generation_) return;
      runCheck(false, [this, generation](CheckCode, const std::string&) {
        if (generation != generation_) return;
        const auto jitter = std::chrono::seconds(
            std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(schedule_.jitter.count() - 1, 0))(random_));
        scheduleCheckAfter(schedule_.interval + jitter, generation);
      });
    });
  }

  void runCheck(bool manual, Completion completion) {
    if (checking_) {
      if (completion) completion(CheckCode::kBusy, "正在检查更新");
      return;
    }
    if (!checkQueue_) {
      if (completion) completion(CheckCode::kNetwork, "没有检查更新的线程");
      return;
    }
    checking_ = true;
    VexiUpdateConfig config = loadConfig_();
    config.deviceId = deviceId_;
    config.tuning.cancel = cancel_;
    checkQueue_->post([this, alive = std::weak_ptr<int>(token_), config, manual, completion = std::move(completion)] {
      if (alive.expired()) return;
      const CheckResult result = RunCheck(config);
      UpdateLog(FormatText("[update] %s %s 当前=%s bucket=%d %s", CheckCodeName(result.code), manual ? "(手动)" : "",
                           config.currentVersion.c_str(), RolloutBucket(config.deviceId), result.detail.c_str()));
      PostMain(alive, [this, result, completion] {
        checking_ = false;
        if (result.info) setPending(*result.info);
        if (completion) completion(result.code, result.detail);
      });
    });
  }

  void setPending(const VexiUpdateInfo& info) {
    pending_ = info;
    loggedRefusal_ = false;
    if (installTimer_ == 0) {
      installTimer_ = ++timerCount_;
      scheduleInstallRetry(installTimer_);
    }
    if (onStateChanged_) onStateChanged_();
    installIfIdle();
  }

  void scheduleInstallRetry(uint64_t timer) {
    after(schedule_.installRetry, [this, timer] {
      if (timer != installTimer_) return;
      installIfIdle();
      scheduleInstallRetry(timer);
    });
  }

  // Whether `packagePath` is a file in a folder directly inside the state folder.
  static bool InsideStateDir(const VexiUpdateConfig& config, const std::string& packagePath) {
    return Canonical(packagePath).parent_path().parent_path() == Canonical(config.stateDir);
  }

  bool InInstallRoot() const {
    const fs::path parent = Canonical(setup_.appDir).parent_path();
    for (const std::string& root : setup_.installRoots) {
      if (!root.empty() && Canonical(root) == parent) return true;
    }
    return false;
  }

  // Logged once per pending update.
  bool refuse(const std::string& line) {
    if (!loggedRefusal_) UpdateLog(line);
    loggedRefusal_ = true;
    return false;
  }

  // The package is checked again just before it is handed over: the state
  // folder is writable by every process of the user.
  bool packageStillVerified(const VexiUpdateConfig& config) const {
    const std::optional<ReadyRecord> ready = UpdateStateFile(config.stateDir).ready();
    if (!ready || ready->info.packagePath != pending_->packagePath || ready->info.version != pending_->version) {
      return false;
    }
    return InsideStateDir(config, ready->info.packagePath) && FileSize(ready->info.packagePath) == ready->size &&
           FileSHA256(ready->info.packagePath) == ready->sha256;
  }

  void dropPending(const VexiUpdateConfig& config) {
    UpdateLog(FormatText("[update] 已下载的 %s 校验不通过,不安装,下次检查重新下载", pending_->version.c_str()));
    if (InsideStateDir(config, pending_->packagePath)) {
      RemoveAll(Canonical(pending_->packagePath).parent_path().string());
    }
    UpdateStateFile(config.stateDir).clearReady();
    pending_.reset();
    installTimer_ = 0;
    if (onStateChanged_) onStateChanged_();
  }

  bool install(bool ignoreSessions) {
    if (!pending_ || installing_) return installing_;
    const VexiUpdateConfig config = loadConfig_();
    const std::string& version = pending_->version;
    if (config.noInstall) return refuse(FormatText("[update] 联调配置了 no_install,%s 不安装", version.c_str()));
    if (!InInstallRoot()) {
      return refuse(FormatText("[update] 不是从「应用程序」里运行(%s),%s 只下载不安装", setup_.appDir.c_str(),
                               version.c_str()));
    }
    if (!ignoreSessions && isBusy_ && isBusy_()) {
      return refuse(FormatText("[update] 有远程会话进行中,%s 等会话结束后安装", version.c_str()));
    }
    if (FileSize(setup_.installerScript) < 0) return refuse("[update] 包里没有安装脚本,不能自动安装");
    if (!packageStillVerified(config)) {
      dropPending(config);
      return false;
    }
    const std::string script = JoinPath(config.stateDir, kInstallerScriptName);
    std::error_code error;
    fs::remove(script, error);
    if (!fs::copy_file(setup_.installerScript, script, error) || ::chmod(script.c_str(), 0700) != 0) {
      UpdateLog("[update] 拷安装脚本失败");
      return false;
    }
    const bool reopen = setup_.guiRunning && setup_.guiRunning();
    InstallJob job;
    job.label = setup_.jobLabel;
    job.logPath = setup_.installLogPath;
    job.argv = {kShell, script, "--auto", "--dest", setup_.appDir};
    if (reopen) job.argv.push_back("--open");
    job.argv.push_back(pending_->packagePath);

    installing_ = true;
    UpdateLog(FormatText("[update] 开始安装 %s%s:交给安装脚本(日志 %s),本进程将被退出", version.c_str(),
                         reopen ? ",装完打开主界面" : "", job.logPath.c_str()));
    if (!timerQueue_) return false;
    timerQueue_->post([this, alive = std::weak_ptr<int>(token_), launcher = launcher_, job] {
      const int status = launcher->launch(job);
      if (status == 0) return;
      UpdateLog(FormatText("[update] 启动安装任务失败:安装任务返回 %d", status));
      PostMain(alive, [this] { installing_ = false; });
    });
    return true;
  }

  const std::function<VexiUpdateConfig()> loadConfig_;
  const std::shared_ptr<IInstallerLauncher> launcher_;
  const InstallSetup setup_;
  const UpdaterSchedule schedule_;
  const std::shared_ptr<orvan::internal::Executor> checkQueue_;
  const std::shared_ptr<orvan::internal::Executor> timerQueue_;
  // Tasks that outlive the updater see it expired.
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
  const std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::mt19937 random_;

  // Main thread only.
  std::string deviceId_;
  uint64_t generation_ = 0;
  bool checking_ = false;
  bool installing_ = false;
  bool loggedRefusal_ = false;
  // The running installation-retry timer; 0 when none.
  uint64_t installTimer_ = 0;
  uint64_t timerCount_ = 0;
  std::function<bool()> isBusy_;
  std::function<void()> onStateChanged_;
  std::optional<VexiUpdateInfo> pending_;
};

std::string ExecutableFolder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

}  // namespace

InstallSetup DefaultInstallSetup(const std::string& logFolder) {
  InstallSetup setup;
  setup.appDir = ExecutableFolder();
  setup.installRoots = {"/opt"};
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    setup.installRoots.push_back(std::string(home) + "/.local/opt");
  }
  setup.installerScript = JoinPath(setup.appDir, kInstallerScriptName);
  setup.installLogPath = JoinPath(logFolder, kInstallLogName);
  return setup;
}

std::unique_ptr<VexiUpdater> VexiUpdater::Create(std::function<VexiUpdateConfig()> loadConfig,
                                                 std::unique_ptr<IInstallerLauncher> launcher, InstallSetup setup,
                                                 UpdaterSchedule schedule) {
  return std::make_unique<VexiUpdaterImpl>(std::move(loadConfig), std::move(launcher), std::move(setup), schedule);
}

std::unique_ptr<VexiUpdater> CreateApplicationUpdater(const std::string& logFolder, HelperRunner runHelper) {
  std::unique_ptr<IInstallerLauncher> launcher = UserServiceManagerRuns() && runHelper
                                                     ? CreateSystemdInstallerLauncher(std::move(runHelper))
                                                     : CreateChildInstallerLauncher();
  return VexiUpdater::Create(LoadConfig, std::move(launcher), DefaultInstallSetup(logFolder));
}

std::string UpdaterCurrentVersion() { return LoadConfig().currentVersion; }

std::optional<std::string> UpdaterDownloadProgressText() { return DownloadProgressText(LoadConfig().stateDir); }

}  // namespace kestov
