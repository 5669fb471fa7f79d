#include "session/wiring/home_window.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QDialog>
#include <QMessageBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "home/home_view.h"
#include "orvan/main_queue.h"
#include "platform/app_paths.h"
#include "platform/display_access.h"
#include "platform/process_runner.h"
#include "session/controller/main_window_controller.h"
#include "session/wiring/access_password_editor.h"
#include "session/wiring/account_setup.h"
#include "session/wiring/file_transfer_ui.h"
#include "session/wiring/home_account.h"
#include "session/wiring/host_auto_start.h"
#include "session/wiring/local_settings_editors.h"
#include "session/wiring/remote_unlock_setting.h"
#include "session/wiring/session_window_context.h"
#include "session/wiring/signaling_credentials_editor.h"
#include "shell/app_delegate.h"
#include "shell/app_log.h"
#include "shell/channel_settings.h"
#include "shell/host_service.h"
#include "shell/session_window.h"

namespace kestov {

std::optional<HostState> LocalHostState() {
  HostAssist assist(ChannelSettings::sharedPreferences(), ChannelSettings::sharedSecrets(), nullptr);
  return assist.runningHostState();
}

HomeWindow::HomeWindow(ISessionWindowContext& window, LocalSettingsEditors& editors, FileTransferUi& files)
    : window_(window), editors_(editors), files_(files) {}

HomeWindow::~HomeWindow() = default;

QHBoxLayout* HomeWindow::makeHostRow() {
  QWidget* const window = window_.widget();
  auto* hostRow = new QHBoxLayout();
  hostSendFile_ = new QPushButton(QStringLiteral("发文件给控制端…"), window);
  hostDisconnect_ = new QPushButton(QStringLiteral("断开远程控制"), window);
  passwordButton_ = new QPushButton(QStringLiteral("访问密码…"), window);
  hostRow->addWidget(passwordButton_);
  QObject::connect(passwordButton_, &QPushButton::clicked, window, [this] { editors_.passwordEditor().open(); });
  // Beside it: this machine's remote-unlock password.
  unlockButton_ = new QPushButton(QStringLiteral("锁屏解锁…"), window);
  hostRow->addWidget(unlockButton_);
  QObject::connect(unlockButton_, &QPushButton::clicked, window, [this] { editors_.unlockSetting().open(); });
  // What a failed local token asks the user to check.
  signalingButton_ = new QPushButton(QStringLiteral("信令凭据…"), window);
  hostRow->addWidget(signalingButton_);
  QObject::connect(signalingButton_, &QPushButton::clicked, window,
                   [this] { editors_.signalingCredentials().open(); });
  hostRow->addWidget(hostSendFile_);
  hostRow->addWidget(hostDisconnect_);
  for (QPushButton* button : {passwordButton_, unlockButton_, signalingButton_, hostSendFile_, hostDisconnect_}) {
    button->hide();
  }
  QObject::connect(hostSendFile_, &QPushButton::clicked, window, [this] { files_.askHostToSend(); });
  QObject::connect(hostDisconnect_, &QPushButton::clicked, window, [this] { requestHostDisconnect(); });
  return hostRow;
}

void HomeWindow::requestHostDisconnect() {
  HostAssist(ChannelSettings::sharedPreferences(), ChannelSettings::sharedSecrets(), ProcessNotifier())
      .requestHostDisconnect();
  window_.session().updateStatus("已请远程协助断开控制");
}

void HomeWindow::become() {
  if (homeView_) return;
  QWidget* const window = window_.widget();
  for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->hide();
  homeView_ = new VexiHomeView(window);
  if (auto* column = qobject_cast<QBoxLayout*>(window->layout())) {
    column->setContentsMargins(4, 4, 4, 4);
    column->addWidget(homeView_, 1);
  }
  HomeViewCallbacks actions;
  actions.onConnect = [](const std::string& id) {
    if (AppDelegate* app = AppDelegate::current()) app->openControlSessionForDevice(id);
  };
  actions.onSendFile = [this](const std::string& id) { files_.sendFromHome(id); };
  actions.onDisconnect = [this](const std::string& id) {
    AppDelegate* app = AppDelegate::current();
    ISessionWindow* window = app ? app->activeControlSessionForDevice(id) : nullptr;
    // Not this window itself (each session window has a widget of its own).
    if (!window || window->window() == window_.widget()) return;
    AppLog("[连接] 首页断开对 " + id + " 的控制");
    window->window()->close();
  };
  actions.onRemoveRecent = [this](const std::string& id) {
    ChannelSettings::shared().removeRecentChannelId(id);
    refreshHomeView(LocalHostState());
  };
  actions.onRefreshPin = [this] {
    HostAssist(ChannelSettings::sharedPreferences(), ChannelSettings::sharedSecrets(), ProcessNotifier())
        .requestPinRefresh();
    window_.session().updateStatus("已更换验证码");
  };
  actions.onEditPassword = [this] { editors_.passwordEditor().open(); };
  actions.onHostSendFile = [this] { files_.askHostToSend(); };
  actions.onHostDisconnect = [this] { requestHostDisconnect(); };
  actions.onStartHost = [this] { startHost(); };
  homeAccount_ = std::make_unique<HomeAccount>(
      homeView_, window, [this](const std::string& text) { window_.session().updateStatus(text); },
      AccountConfigured());
  actions.onLogin = [this] { homeAccount_->login(); };
  actions.onLogout = [this] { homeAccount_->logout(); };
  actions.onAddMyDevice = [this](const std::string& id) {
    const auto host = LocalHostState();
    homeAccount_->addMyDevice(id, host && !host->code.empty() ? host->code : window_.session().deviceId());
  };
  actions.onRemoveMyDevice = [this](const std::string& id) { homeAccount_->removeMyDevice(id); };
  actions.onRename = [this](const std::string& id) { homeAccount_->rename(id); };
  homeView_->setCallbacks(std::move(actions));
  homeView_->show();
  refreshHomeView(LocalHostState());
  homeAccount_->start();
  startHostAutoStart();
  homeView_->focusInput();
}

void HomeWindow::endAccount() { homeAccount_.reset(); }

void HomeWindow::refreshRecentDevices() {
  if (homeView_) refreshHomeView(LocalHostState());
}

void HomeWindow::showStatus(const std::string& text) {
  if (homeView_) homeView_->setStatus(text);
}

// What the home view shows of this machine's host, the recent devices and
// the sessions open now; the view redraws only what changed.
void HomeWindow::refreshHomeView(const std::optional<HostState>& host) {
  if (!homeView_) return;
  homeView_->setLocalId(host && !host->code.empty() ? host->code : window_.session().deviceId());
  homeView_->setHostRunning(host.has_value(), host ? host->pin : std::string(), host && host->online,
                            host && host->controlled);
  homeView_->setRecent(ChannelSettings::shared().recentChannelIds());
  homeView_->setDeviceNames(ChannelSettings::shared().deviceNames());
  std::set<std::string> active;
  if (AppDelegate* app = AppDelegate::current()) {
    for (const auto& window : app->controlSessions()) {
      const std::string id = window->joinedChannelId();
      if (!id.empty()) active.insert(id);
    }
  }
  homeView_->setActiveSessionDevices(active);
  // Only the derived key is kept: the view can say that a password is set.
  homeView_->setAccessPassword(editors_.accessPasswordSet() ? "已设置" : "");
}

void HomeWindow::refreshLocalHost() {
  // Only the home window shows this machine's host (reading its state
  // reads the shared preferences and the secret store).
  if (!hostSendFile_ || !window_.isHome()) return;
  auto host = LocalHostState();
  refreshHomeView(host);
  const bool controlled = host && host->controlled && ProcessNotifier() && ProcessNotifier()->connected();
  hostSendFile_->setVisible(controlled);
  hostDisconnect_->setVisible(controlled);
  passwordButton_->setVisible(true);
  unlockButton_->setVisible(true);
  signalingButton_->setVisible(true);
}

void HomeWindow::tickHostAutoStart() {
  if (hostAutoStart_ && window_.isHome()) hostAutoStart_->tick();
}

// The window's one-second refresh ticks it.
void HomeWindow::startHostAutoStart() {
  HostAutoStart::Hooks hooks;
  hooks.now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  hooks.hostRunning = [] { return LocalHostState().has_value(); };
  hooks.serviceInstalled = [] { return HostService(CreateProcessRunner(), SystemdUserUnitDir()).installed(); };
  hooks.permitted = [] {
    const DisplayAccess access = CheckDisplayAccess();
    return access.capture && access.injection;
  };
  hooks.launch = [this] { launchHostService(); };
  hostAutoStart_ = std::make_unique<HostAutoStart>(std::move(hooks));
  hostAutoStart_->atStartup();
}

void HomeWindow::launchHostService() {
  const std::string executable = QCoreApplication::applicationFilePath().toStdString();
  QPointer<QWidget> alive = window_.widget();
  std::thread([this, executable, alive] {
    const std::string error = HostService(CreateProcessRunner(), SystemdUserUnitDir()).launch(executable);
    orvan::MainQueue::post([this, error, alive] {
      if (alive && !error.empty()) window_.session().updateStatus("开启远程协助失败:" + error);
    });
  }).detach();
}

// "开启远程协助": this machine's host as the user's service, started now and
// at every login.
void HomeWindow::startHost() {
  const DisplayAccess access = CheckDisplayAccess();
  if (!access.capture || !access.injection) {
    AppLogf("[host] 开启远程协助被拦下:屏幕录制=%d 辅助功能=%d", access.capture ? 1 : 0, access.injection ? 1 : 0);
    window_.alert("开启远程协助需要先授权",
                  std::string(access.capture ? "" : "打不开显示 " + access.display + ",对方看不到画面。\n") +
                      (access.injection ? "" : "显示没有 XTEST 扩展,对方无法操作鼠标键盘。"));
    window_.session().updateStatus("开启远程协助需要能打开显示并注入输入");
    return;
  }
  window_.session().updateStatus("正在开启远程协助…");
  launchHostService();
}

}  // namespace kestov
