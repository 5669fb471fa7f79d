#include "shell/app_delegate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <thread>

#include "files/user_file.h"
#include "platform/app_paths.h"
#include "platform/display_access.h"
#include "platform/termination_signals.h"
#include "shell/app_log.h"
#include "shell/channel_settings.h"
#include "shell/file_logging.h"
#include "shell/host_assist.h"
#include "shell/host_service.h"
#include "shell/host_status_item.h"
#include "shell/session_window.h"
#include "shell/stress_runner.h"
#include "updater/vexi_updater.h"

extern char** environ;

namespace kestov {
namespace {

constexpr const char* kHostLockName = "host.lock";
// Lets a test drive the host's restart without clicking its tray menu.
constexpr const char* kTestHooksEnv = "KESTOVVEXI_TEST_HOOKS";
constexpr const char* kNotifyTestRestart = "com.orvan.kestovvexi.test.restart";

// The DNS-SD service enumeration query (_services._dns-sd._udp.local, PTR,
// IN) that brings up a local-network prompt where the desktop has one.
constexpr uint8_t kMdnsQuery[46] = {
    0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,                                 // header
    9, '_', 's', 'e', 'r', 'v', 'i', 'c', 'e', 's',                     //
    7, '_', 'd', 'n', 's', '-', 's', 'd',                               //
    4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,               //
    0, 12, 0, 1};                                                       // PTR, IN
constexpr int kProgressAlertDelayMs = 3000;

AppDelegate* g_current = nullptr;

constexpr const char* kMdnsAddress = "224.0.0.251";
constexpr uint16_t kMdnsPort = 5353;

bool TestHooksEnabled() {
  const char* value = std::getenv(kTestHooksEnv);
  return value && std::string(value) == "1";
}

// Whether the GUI's published "controlling" holds for a live process.
bool PublishedControlling(IPreferencesStore& prefs) {
  prefs.synchronize();
  auto state = prefs.value(kMainSessionStateKey);
  if (!state || !state->is_object()) return false;
  auto controlling = state->find("controlling");
  if (controlling == state->end() || !controlling->is_boolean() || !controlling->get<bool>())
    return false;
  return PublishedPidAlive((*state)["pid"], false);
}

// The GUI's process id when one has published its state and lives.
int RunningGuiPid(IPreferencesStore& prefs) {
  prefs.synchronize();
  auto state = prefs.value(kMainSessionStateKey);
  if (!state || !state->is_object() || !PublishedPidAlive((*state)["pid"], true)) return 0;
  return (*state)["pid"].get<int>();
}

void ShowAndRaise(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

// The GUI's permission lines, from what the display grants (X11 has no
// permission prompts: a display that opens can be read, XTEST can post input).
void LogDisplayAccess() {
  const DisplayAccess access = CheckDisplayAccess();
  if (access.capture) {
    AppLog("[权限] 屏幕录制权限已授予");
  } else {
    AppLogf("[权限] 屏幕录制:打不开显示 %s", access.display.c_str());
  }
  if (access.injection) {
    AppLog("[权限] 辅助功能权限已授予");
  } else if (access.capture) {
    AppLogf("[权限] 需要辅助功能权限才能接收远程控制(显示 %s 没有 XTEST 扩展)", access.display.c_str());
  }
}

}  // namespace

std::string CurrentAppVersion() { return UpdaterCurrentVersion(); }

AppDelegate* AppDelegate::current() { return g_current; }

AppDelegate::AppDelegate(bool headlessHost, AppServices services)
    : headless_host_(headlessHost), services_(std::move(services)) {
  host_assist_ = std::make_unique<HostAssist>(services_.prefs, services_.secrets,
                                              services_.notifier.get());
  g_current = this;
}

AppDelegate::~AppDelegate() {
  if (stress_) stress_->hostGone();
  if (updater_) updater_->stop();
  if (g_current == this) g_current = nullptr;
}

bool AppDelegate::applicationDidFinishLaunching() {
  if (headless_host_) return startHost();
  startGui();
  return true;
}

void AppDelegate::startGui() {
  if (!services_.logFolder.empty()) SetupFileLogging(services_.logFolder, "app_");
  LogDisplayAccess();
  requestLocalNetworkPermission();
  services_.notifier->addObserver(kNotifyShowHome, [this] { showHomeWindow(); });
  // A terminated GUI (logout, a service manager, kill) leaves its channels as
  // a quit does: the host's controller seat is free at once instead of being
  // held for the dropped connection.
  OnTerminationSignal([this] {
    AppLog("[app] 收到 SIGTERM,离开频道后退出");
    terminate();
  });

  main_window_ = MakeSessionWindow(true);
  main_window_->becomeHome();
  ShowAndRaise(main_window_->window());
  main_window_->window()->installEventFilter(this);

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    // The GUI's counterpart of a Dock menu.
    gui_tray_ = std::make_unique<QSystemTrayIcon>(ProductMarkIcon());
    gui_tray_->setToolTip(QStringLiteral("LorrumVexi"));
    gui_tray_->setContextMenu(dockMenu());
    gui_tray_->show();
  }

  publishMainSessionState();
  startUpdater();
  if (VexiStressEnabled()) {
    stress_ = std::make_unique<VexiStressRunner>(
        main_window_.get(), StressSettings::fromEnvironment(), [this](bool quit) {
          if (quit || !main_window_) return terminate();
          main_window_->window()->close();
        });
    stress_->start();
  }
}

bool AppDelegate::startHost() {
  if (!services_.logFolder.empty()) SetupFileLogging(services_.logFolder, "host_");
  if (!services_.lockFolder.empty()) {
    MakeUserOnlyDirs(services_.lockFolder);
    std::string path = services_.lockFolder + "/" + kHostLockName;
    switch (host_lock_.acquire(path)) {
      case SingleInstanceLock::Result::kAcquired:
        break;
      case SingleInstanceLock::Result::kCannotOpen:
        AppLogf("[host] 打不开锁文件 %s (errno=%d),跳过单实例检查", path.c_str(),
                host_lock_.openErrno());
        break;
      case SingleInstanceLock::Result::kHeldElsewhere:
        AppLog("[host] 已有另一个被控端实例在运行,本次让位退出 —— 多实例会用同一个设备ID互相踢下线(DUPLICATE_LOGIN)");
        exit_status_ = 0;
        FinishFileLogging();
        return false;
    }
  }
  OnTerminationSignal([this] {
    AppLog("[host] 收到 SIGTERM,离开频道后退出");
    terminate();
  });
  const DisplayAccess access = CheckDisplayAccess();
  AppLogf("[host] 权限状态: 屏幕录制=%s 辅助功能=%s", access.capture ? "已授权" : "未授权",
          access.injection ? "已授权" : "未授权");
  if (!access.capture || !access.injection) {
    AppLogf("[host] 权限不全 —— 显示 %s %s", access.display.c_str(),
            access.capture ? "没有 XTEST 扩展,收不到远程控制" : "打不开,无法共享屏幕");
  }
  setupStatusItem();

  main_window_ = MakeSessionWindow(false);
  std::string channel = main_window_->prepareHostChannelId();
  main_window_->setChannelId(channel);
  AppLogf("[host] 以被控端常驻启动: 本机设备码(频道) = %s", channel.c_str());
  status_item_->setDeviceCode(channel);
  main_window_->startHostAssist();
  main_window_->enableHostAutoRejoin();
  main_window_->joinChannel();
  startUpdater();
  if (TestHooksEnabled())
    services_.notifier->addObserver(kNotifyTestRestart, [this] { onRestartHostMenu(); });
  return true;
}

void AppDelegate::setupStatusItem() {
  HostMenuActions actions;
  actions.openMainInterface = [this] { openMainInterface(); };
  actions.sendFile = [this] {
    if (!main_window_) return;
    QString path = QFileDialog::getOpenFileName(nullptr, QStringLiteral("选择要发给控制端的文件"));
    if (!path.isEmpty()) main_window_->hostSendFileAtPath(path.toStdString());
  };
  actions.disconnect = [this] {
    if (main_window_) main_window_->hostDisconnectController();
  };
  actions.chooseReceiveDirectory = [] { ChooseReceiveDirectory(); };
  actions.copyDeviceId = [this] {
    std::string id = main_window_ ? main_window_->channelId() : std::string();
    if (id.empty()) return;
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(QString::fromStdString(id));
    AppLogf("[host] 设备ID 已复制到剪贴板: %s", id.c_str());
  };
  actions.checkUpdate = [this] { onCheckUpdateMenu(); };
  actions.restart = [this] { onRestartHostMenu(); };
  actions.quit = [this] { terminate(); };
  actions.hasAuthorizedPeer = [this] { return main_window_ && !main_window_->authorizedPeer().empty(); };
  actions.isControlled = [this] { return main_window_ && main_window_->hostIsControlled(); };
  actions.receiveDirectoryTitle = [] { return ReceiveDirectoryMenuTitle(); };
  actions.allowReceiveFiles = [this]() -> std::optional<bool> {
    return main_window_ ? main_window_->allowsFileReceive() : std::nullopt;
  };
  actions.setAllowReceiveFiles = [this](bool on) {
    if (main_window_) main_window_->setAllowFileReceive(on);
  };
  status_item_ = std::make_unique<HostStatusItem>(std::move(actions));
  status_item_->show();
}

void AppDelegate::onPinUpdated(const std::string& pin) {
  if (status_item_) status_item_->setPin(pin);
}

void AppDelegate::onHostTransfer(const std::string& line) {
  if (status_item_) status_item_->setTransfer(line);
}

QMenu* AppDelegate::dockMenu() {
  if (headless_host_) return nullptr;
  if (!dock_menu_) {
    dock_menu_ = std::make_unique<QMenu>();
    // Built anew each time it opens, as its items follow the state.
    QObject::connect(dock_menu_.get(), &QMenu::aboutToShow, this, [this] {
      dock_menu_->clear();
      if (auto pending = updater_ ? updater_->pending() : std::nullopt) {
        dock_menu_->addAction(QString::fromStdString("新版本 " + pending->version + " 已下载,会话结束后安装"))
            ->setEnabled(false);
      }
      QWidget* home = main_window_ ? main_window_->window() : nullptr;
      if (!home || !home->isVisible())
        dock_menu_->addAction(QStringLiteral("打开主界面"), this, [this] { showHomeWindow(); });
      dock_menu_->addAction(
          QString::fromStdString("检查更新…(当前 " + CurrentAppVersion() + ")"), this,
          [this] { onCheckUpdateMenu(); });
    });
  }
  emit dock_menu_->aboutToShow();
  return dock_menu_.get();
}

void AppDelegate::openControlSessionForDevice(const std::string& rawId) {
  std::string id = TrimWhitespace(rawId);
  if (headless_host_ || id.empty()) return;
  if (ISessionWindow* active = activeControlSessionForDevice(id)) {
    ShowAndRaise(active->window());
    return;
  }
  sessions_.push_back(MakeSessionWindow(true));
  ISessionWindow* session = sessions_.back().get();
  session->window()->installEventFilter(this);
  if (main_window_) {
    QPoint home = main_window_->window()->frameGeometry().topLeft();
    int offset = kControlWindowOffset * static_cast<int>(sessions_.size());
    session->window()->move(home.x() + offset, home.y() + offset);
  }
  ShowAndRaise(session->window());
  session->connectToDevice(id);
  if (main_window_) main_window_->refreshRecentDevices();
  publishMainSessionState();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close) {
    auto* window = qobject_cast<QWidget*>(watched);
    // After the close completes: the window must not be destroyed in its own event.
    QTimer::singleShot(0, this, [this, window] { controlWindowClosed(window); });
  }
  return QObject::eventFilter(watched, event);
}

void AppDelegate::controlWindowClosed(QWidget* window) {
  // The home window's session ends with its window, as a control session's
  // does; showHomeWindow() then brings a fresh one.
  if (main_window_ && main_window_->window() == window) {
    if (!window->isVisible() && !main_window_->shuttingDown()) main_window_->teardownEngine();
    return;
  }
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if ((*it)->window() != window) continue;
    if (window->isVisible()) return;  // the window refused to close
    window->removeEventFilter(this);
    sessions_.erase(it);
    publishMainSessionState();
    return;
  }
}

ISessionWindow* AppDelegate::activeControlSessionForDevice(const std::string& id) {
  for (auto& session : sessions_)
    if (session->hasActiveSessionForDevice(id)) return session.get();
  if (main_window_ && main_window_->hasActiveSessionForDevice(id)) return main_window_.get();
  return nullptr;
}

std::set<std::string> AppDelegate::activeControlledDeviceIds() {
  std::set<std::string> ids;
  for (auto& session : sessions_) {
    std::string id = session->joinedChannelId();
    if (!id.empty() && session->hasActiveSessionForDevice(id)) ids.insert(id);
  }
  return ids;
}

bool AppDelegate::localControlSessionActive() {
  auto active = [](ISessionWindow* w) {
    std::string id = w->joinedChannelId();
    return !id.empty() && w->hasActiveSessionForDevice(id);
  };
  for (auto& session : sessions_)
    if (active(session.get())) return true;
  return main_window_ && active(main_window_.get());
}

void AppDelegate::publishMainSessionState() {
  if (headless_host_) return;
  bool controlling = localControlSessionActive();
  services_.prefs->setValue(kMainSessionStateKey,
                            {{"pid", static_cast<int>(getpid())}, {"controlling", controlling}});
  if (!controlling && updater_) updater_->installIfIdle();
}

bool AppDelegate::anyRemoteSessionActive() {
  if (headless_host_) {
    if (main_window_ && (main_window_->hostIsControlled() || !main_window_->authorizedPeer().empty()))
      return true;
    return PublishedControlling(*services_.prefs);
  }
  if (localControlSessionActive()) return true;
  auto host = host_assist_->runningHostState();
  return host && host->controlled;
}

void AppDelegate::showHomeWindow() {
  if (headless_host_ || !main_window_) return;
  if (!main_window_->window()->isVisible() && main_window_->shuttingDown()) {
    // The stress runner drives the window it was given, never its successor.
    if (stress_) stress_->hostGone();
    main_window_->window()->removeEventFilter(this);
    main_window_ = MakeSessionWindow(true);
    main_window_->becomeHome();
    main_window_->window()->installEventFilter(this);
  }
  ShowAndRaise(main_window_->window());
}

void AppDelegate::startUpdater() {
  if (!services_.makeUpdater || !main_window_) return;
  updater_ = services_.makeUpdater();
  if (!updater_) return;
  updater_->setIsBusy([this] { return anyRemoteSessionActive(); });
  updater_->setOnStateChanged([this] { updaterStateChanged(); });
  updater_->startWithDeviceId(main_window_->deviceId());
}

void AppDelegate::onCheckUpdateMenu() {
  if (!updater_) {
    AppLog("[update] 本进程没有更新器,检查更新跳过");
    return;
  }
  auto done = std::make_shared<bool>(false);
  QTimer::singleShot(kProgressAlertDelayMs, this, [done] {
    if (*done) return;
    if (auto progress = UpdaterDownloadProgressText())
      VexiPresentAlert(DownloadProgressAlert(*progress), nullptr, nullptr);
  });
  updater_->checkNow([this, done](CheckCode code, const std::string&) {
    *done = true;
    UpdatePromptInput input;
    input.code = static_cast<int>(code);
    input.runningVersion = CurrentAppVersion();
    if (auto pending = updater_->pending()) {
      input.pendingVersion = pending->version;
      input.notes = pending->notes;
    }
    input.progressText = UpdaterDownloadProgressText().value_or("");
    showUpdateCheckResult(input);
  });
}

void AppDelegate::showUpdateCheckResult(const UpdatePromptInput& result) {
  UpdatePromptInput input = result;
  input.sessionActive = anyRemoteSessionActive();
  VexiPresentAlert(UpdateResultAlert(input), nullptr, [this, code = input.code](int tag) {
    if (code != static_cast<int>(UpdatePromptCode::kReady) || tag != kFirstAlertButton) return;
    if (!updater_ || !updater_->installNow()) VexiPresentAlert(InstallFailedAlert(), nullptr, nullptr);
  });
}

void AppDelegate::updaterStateChanged() {
  if (headless_host_ || !updater_) return;
  auto pending = updater_->pending();
  if (!pending || !pending->forced || pending->version == last_forced_warning_) return;
  if (!anyRemoteSessionActive()) return;
  last_forced_warning_ = pending->version;
  VexiPresentAlert(ForcedUpdateAlert(pending->version, CurrentAppVersion(), pending->notes), nullptr, nullptr);
}

void AppDelegate::onRestartHostMenu() {
  AppLogf("[host] 菜单栏「重新启动」:收场后以 %d 退出,由 LaunchAgent 拉起", kRestartExitStatus);
  // systemd marks the processes it starts for a unit with INVOCATION_ID.
  if (!std::getenv("INVOCATION_ID"))
    AppLog("[host] 注意:本进程不是 launchd 拉起的(手动运行?),退出后不会自动起来");
  restart_requested_ = true;
  terminate();
}

void AppDelegate::openMainInterface() {
  if (RunningGuiPid(*services_.prefs) > 0) {
    services_.notifier->post(kNotifyShowHome);
    return;
  }
  std::string exe = CurrentExecutablePath();
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The GUI keeps logs of its own; it must not write into the host's log pipe.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0)
    AppLogf("[host] 已打开主界面 pid=%d", static_cast<int>(pid));
  else
    AppLogf("[host] 打开主界面失败: %s", std::strerror(rc));
}

void AppDelegate::requestLocalNetworkPermission() {
  std::thread([] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsAddress, &to.sin_addr);
    ssize_t sent = fd < 0 ? -1
                          : ::sendto(fd, kMdnsQuery, sizeof kMdnsQuery, 0,
                                     reinterpret_cast<sockaddr*>(&to), sizeof to);
    int error = errno;
    if (sent == static_cast<ssize_t>(sizeof kMdnsQuery))
      AppLog("[权限] 本地网络:已触发检查(发送成功)");
    else
      AppLogf("[权限] 本地网络:已触发检查(errno %d,可能尚未授权)", error);
    if (fd >= 0) ::close(fd);
  }).detach();
}

void AppDelegate::terminate() {
  QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
}

int AppDelegate::applicationWillTerminate() {
  if (terminated_) return exit_status_;
  terminated_ = true;
  if (stress_) stress_->hostGone();
  for (auto& session : sessions_) session->teardownEngine();
  if (main_window_ && main_window_->hasEngine()) main_window_->teardownEngine();
  if (restart_requested_) {
    AppLog("[host] 已收场,退出等待拉起");
    exit_status_ = kRestartExitStatus;
  }
  FinishFileLogging();
  return exit_status_;
}

}  // namespace kestov
