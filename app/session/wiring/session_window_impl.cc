#include "session/wiring/session_window_impl.h"

#include <unistd.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QCheckBox>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QPointer>
#include <QUrl>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "orvan/main_queue.h"
#include "orvan/orvan_rtc_connection.h"
#include "session/clipboard/clipboard_sync.h"
#include "session/clipboard/x11_clipboard.h"
#include "session/controller/device_id_store.h"
#include "session/controller/main_queue_scheduler.h"
#include "session/controller/main_window_controller.h"
#include "session/controller/receive_switch.h"
#include "session/controller/secret_password_stores.h"
#include "session/pairing/access_password.h"
#include "session/controller/session_identity.h"
#include "session/cursor/remote_cursor_reader.h"
#include "session/dialogs/remote_dialogs.h"
#include "session/host/virtual_display_manager.h"
#include "session/input/engine_input_bridge.h"
#include "session/input/remote_input_handler.h"
#include "session/view/local_caps_lock.h"
#include "session/view/video_render_view.h"
#include "session/wiring/control_window_chrome.h"
#include "session/wiring/controller_input_sources.h"
#include "session/wiring/session_chrome.h"
#include "session/controller/session_statistics.h"
#include "session/wiring/focus_toast.h"
#include "session/wiring/host_dialogs.h"
#include "session/wiring/host_login_session.h"
#include "session/wiring/peer_dialog_menu.h"
#include "session/wiring/host_session_backends.h"
#include "session/wiring/local_host_pin.h"
#include "session/files/receive_folder.h"
#include "session/files/transfer_text.h"
#include "session/wiring/access_password_editor.h"
#include "session/wiring/receive_directory_choice.h"
#include "session/wiring/remote_display_controls.h"
#include "session/wiring/remote_privacy_controls.h"
#include "session/wiring/account_setup.h"
#include "session/audio/vexi_audio_device_popup.h"
#include "session/wiring/account_test_dump.h"
#include "session/wiring/home_account.h"
#include "session/wiring/host_code_trim.h"
#include "session/wiring/host_cover_upload.h"
#include "session/wiring/host_auto_start.h"
#include "session/wiring/session_report.h"
#include "session/wiring/session_settings_source.h"
#include "session/wiring/session_test_commands.h"
#include "session/wiring/transfer_box.h"
#include "account/device_key.h"
#include "account/vexi_account.h"
#include "account/vexi_account_live.h"
#include "home/home_view.h"
#include "platform/app_paths.h"
#include "platform/display_access.h"
#include "platform/process_runner.h"
#include "shell/app_delegate.h"
#include "session/wiring/remote_dock_strip.h"
#include "session/wiring/remote_lock_ui.h"
#include "session/wiring/remote_unlock_setting.h"
#include "session/wiring/signaling_credentials_editor.h"
#include "shell/app_log.h"
#include "shell/channel_settings.h"
#include "shell/host_assist.h"
#include "shell/host_service.h"
#include "wire/terminal_text.h"

namespace kestov {
namespace {

constexpr int kWindowWidth = 1024;
constexpr int kWindowHeight = 640;
constexpr int kLocalHostRefreshMs = 1000;
constexpr int kReceivedNoticeMs = 15000;
constexpr int kEndedWindowCloseMs = 1000;
constexpr const char* kConnectEnv = "VEXI_CONNECT";

std::optional<HostState> LocalHostState() {
  HostAssist assist(ChannelSettings::sharedPreferences(), ChannelSettings::sharedSecrets(), nullptr);
  return assist.runningHostState();
}

// A join token for a device of the signed-in account, asked off the main
// thread; false when signed out.
bool AccountJoinToken(const std::string& channel, const std::string& user,
                      std::function<void(const AccountTokenAnswer&)> done) {
  if (!AccountConfigured() || !VexiAccount::shared().loggedIn()) return false;
  std::thread([channel, user, done = std::move(done)] {
    const VexiAccountResult result = VexiAccount::shared().signalingToken(channel, user);
    AccountTokenAnswer answer;
    answer.ok = result.ok;
    answer.token = result.ok ? result.value : std::string();
    answer.status = static_cast<long>(result.status);
    answer.code = result.code;
    answer.errorText = result.ok ? std::string() : result.errorText();
    orvan::MainQueue::post([done, answer] { done(answer); });
  }).detach();
  return true;
}

// The account service's side of a takeover of a full room: the request off
// the main thread, the live channel's readiness and its result.
AccountTakeoverSource AccountTakeoverForWindows() {
  AccountTakeoverSource source;
  source.signedIn = [] { return AccountConfigured() && VexiAccount::shared().loggedIn(); };
  source.whenLiveReady = [](double seconds, std::function<void(bool)> done) {
    VexiAccountLive::shared().whenReadyWithin(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)),
                                              std::move(done));
  };
  source.request = [](const std::string& device, std::function<void(const TakeoverAnswer&)> done) {
    std::thread([device, done = std::move(done)] {
      const VexiAccountResult result = VexiAccount::shared().requestTakeover(device);
      TakeoverAnswer answer;
      answer.ok = result.ok;
      answer.reqId = result.ok ? result.value : std::string();
      answer.status = static_cast<long>(result.status);
      answer.code = result.code;
      answer.errorText = result.ok ? std::string() : result.errorText();
      orvan::MainQueue::post([done, answer] { done(answer); });
    }).detach();
  };
  return source;
}

class VexiSessionWindow : public ISessionWindow, public ISessionView, public IControlRoutes, public ISessionPeerObserver {
 public:
  explicit VexiSessionWindow(bool controller)
      : controller_(controller),
        prefs_(ChannelSettings::sharedPreferences()),
        secrets_(ChannelSettings::sharedSecrets()),
        deviceIds_(DefaultDeviceIdPaths(), *prefs_, [](const std::string& line) { AppLog(line); }),
        hostPassword_(*secrets_),
        remembered_(*secrets_),
        session_(controller, LoadSessionSettings(), deviceIds_, scheduler_, hostPassword_, remembered_, *this,
                 [](const std::string& line) { AppLog(line); }) {
    buildWindow();
    session_.setExtraRoutes(this);
    session_.setPeerObserver(this);
    startClipboard();
    session_.setReceiveFolderSource([prefs = prefs_] { return CurrentReceiveDirectory(*prefs); });
    session_.setReceiveAllowedSource([prefs = prefs_] { return AllowReceiveFiles(*prefs); });
    if (!controller_) {
      HostSessionBackends::Hooks hooks;
      hooks.authorizedPeer = [this] { return session_.hostPairing().authorizedPeer(); };
      hooks.fullAccessPeer = [this] {
        return session_.hostPairing().authorizedFilesOnly() ? std::string() : session_.hostPairing().authorizedPeer();
      };
      hooks.sendToPeer = [this](const std::string& text) { sendToPeer(session_.hostPairing().authorizedPeer(), text); };
      hooks.sendCursorToPeer = [this](const std::string& text) {
        const std::string user = session_.hostPairing().authorizedPeer();
        return !user.empty() && session_.engine() && session_.engine()->defaultConnection()->sendMessage(text, user) == 0;
      };
      hooks.clipboardText = [this](const std::string& from, const std::string& text) {
        if (clip_) clip_->writeRemoteText(from, text);
      };
      hooks.status = [this](const std::string& text) { session_.updateStatus(text); };
      host_ = std::make_unique<HostSessionBackends>(std::move(hooks), scheduler_, &VirtualDisplayManager::shared());
      session_.setInputSink(host_.get());
      session_.setScreenCapture(host_.get());
      HostDialogs::Hooks dialogHooks;
      dialogHooks.fullAccessPeer = [this] {
        return session_.hostPairing().authorizedFilesOnly() ? std::string() : session_.hostPairing().authorizedPeer();
      };
      dialogHooks.send = [this](const std::string& user, const std::string& text) { sendToPeer(user, text); };
      dialogHooks.log = [](const std::string& line) { AppLog(line); };
      hostDialogs_ = std::make_unique<HostDialogs>(secrets_, scheduler_, std::move(dialogHooks));
    }
    SessionTestCommands::instance().add(this, [this](const std::string& command) { onTestCommand(command); });
    SetUpAccount(deviceId(), notifier());
    session_.setAccountPairKeySource([] { return AccountPairKeyNow(); });
    // Local join tokens are signed with the credentials as the dialog last left them.
    session_.setSigningCredentialsSource([] {
      return std::make_pair(ChannelSettings::shared().signalingVhost(), ChannelSettings::shared().signalingKey());
    });
    if (controller_) session_.setAccountTokenSource(AccountJoinToken);
    if (controller_ && AccountConfigured()) {
      session_.setAccountTakeoverSource(AccountTakeoverForWindows());
      LiveObserver live;
      live.onTakeoverResult = [this](const std::string& reqId, bool ready) { session_.onLiveTakeoverResult(reqId, ready); };
      liveObserver_ = VexiAccountLive::shared().addObserver(std::move(live));
      // The GUI's channel (application role), whichever window comes first.
      VexiAccountLive::shared().startApp();
    }
    pairKeyListener_ = AddAccountPairKeyListener([this] {
      session_.accountPairKeyChanged();
      if (controller_) return;
      const std::string account = VexiAccount::shared().loggedIn() ? VexiAccount::shared().email() : std::string();
      if (hostAccount_ && *hostAccount_ == account) return;
      hostAccount_ = account;
      AppLog(account.empty() ? std::string("[host] 被控端未登录,只接受设备码 + 验证码") : "[host] 被控端已登录: " + account);
    });
  }

  ~VexiSessionWindow() override {
    SessionTestCommands::instance().remove(this);
    RemoveAccountPairKeyListener(pairKeyListener_);
    if (liveObserver_) VexiAccountLive::shared().removeObserver(liveObserver_);
    homeAccount_.reset();
    // The bus outlives the windows (the application's services go last).
    if (observedBus_)
      for (int id : hostObservers_) observedBus_->removeObserver(id);
    stopClipboard();
    if (view_) view_->cleanup();
    session_.teardownEngine();
    // The session tears down once more as it goes, after the members below it
    // (dialogs, clipboard...) are gone: it must not call back into this window.
    session_.setPeerObserver(nullptr);
    // The backends go before the session: it must not reach them after.
    session_.setInputSink(nullptr);
    session_.setScreenCapture(nullptr);
  }

  // ---- ISessionWindow ----
  QWidget* window() override { return window_.get(); }
  std::string deviceId() override { return session_.deviceId(); }

  bool hasActiveSessionForDevice(const std::string& id) override {
    if (shuttingDown_ || !session_.engine() || session_.joinedChannelId() != id) return false;
    // The home window holds a device only while a files-only session to it
    // runs: once that ended, the device opens in a control window again.
    return !isHome() || session_.fileOnlySession();
  }
  std::string joinedChannelId() override { return session_.joinedChannelId(); }

  void connectToDevice(const std::string& id) override {
    if (shuttingDown_ || id.empty()) return;
    channel_ = id;
    window_->setWindowTitle(QString::fromStdString("LorrumVexi - " + HostAssist::displayCode(id)));
    joinChannel();
  }

  void joinChannel() override {
    if (channel_.empty() || shuttingDown_) return;
    if (displayControls_ && !session_.inChannel()) displayControls_->resetScreenPopup();
    if (privacyControls_ && !session_.inChannel()) privacyControls_->reset();
    if (!session_.inChannel()) cursorReader_.reset();
    if (!session_.engine()) {
      session_.createEngine();
      if (!session_.engine()) return;
      if (controller_) bindInput();
    }
    session_.joinChannel(channel_);
  }

  std::string channelId() override { return channel_; }
  void setChannelId(const std::string& id) override { channel_ = id; }
  bool hasEngine() override { return session_.engine() != nullptr; }
  void teardownEngine() override {
    shuttingDown_ = true;
    if (view_) {
      view_->cleanup();
      view_->setInputHandler(nullptr);
    }
    session_.teardownEngine();
    inputHandler_.reset();
    inputSender_.reset();
  }
  bool shuttingDown() override { return shuttingDown_; }
  void refreshRecentDevices() override {
    if (homeView_) refreshHomeView(LocalHostState());
  }

  // The home view covers the window's session content; each of its actions
  // is one of this window's or the application's.
  void becomeHome() override {
    if (!controller_ || homeView_) return;
    for (QWidget* child : window_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->hide();
    homeView_ = new VexiHomeView(window_.get());
    if (auto* column = qobject_cast<QBoxLayout*>(window_->layout())) {
      column->setContentsMargins(4, 4, 4, 4);
      column->addWidget(homeView_, 1);
    }
    HomeViewCallbacks actions;
    actions.onConnect = [](const std::string& id) {
      if (AppDelegate* app = AppDelegate::current()) app->openControlSessionForDevice(id);
    };
    actions.onSendFile = [this](const std::string& id) { homeSendFile(id); };
    actions.onDisconnect = [this](const std::string& id) {
      AppDelegate* app = AppDelegate::current();
      ISessionWindow* window = app ? app->activeControlSessionForDevice(id) : nullptr;
      if (!window || window == this) return;
      AppLog("[连接] 首页断开对 " + id + " 的控制");
      window->window()->close();
    };
    actions.onRemoveRecent = [this](const std::string& id) {
      ChannelSettings::shared().removeRecentChannelId(id);
      refreshHomeView(LocalHostState());
    };
    actions.onRefreshPin = [this] {
      HostAssist(ChannelSettings::sharedPreferences(), ChannelSettings::sharedSecrets(), notifier()).requestPinRefresh();
      session_.updateStatus("已更换验证码");
    };
    actions.onEditPassword = [this] { passwordEditor().open(); };
    actions.onHostSendFile = [this] { onHomeHostSendFile(); };
    actions.onHostDisconnect = [this] {
      HostAssist(ChannelSettings::sharedPreferences(), ChannelSettings::sharedSecrets(), notifier()).requestHostDisconnect();
      session_.updateStatus("已请远程协助断开控制");
    };
    actions.onStartHost = [this] { homeStartHost(); };
    homeAccount_ = std::make_unique<HomeAccount>(
        homeView_, window_.get(), [this](const std::string& text) { session_.updateStatus(text); }, AccountConfigured());
    actions.onLogin = [this] { homeAccount_->login(); };
    actions.onLogout = [this] { homeAccount_->logout(); };
    actions.onAddMyDevice = [this](const std::string& id) {
      const auto host = LocalHostState();
      homeAccount_->addMyDevice(id, host && !host->code.empty() ? host->code : deviceId());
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

  // What the home view shows of this machine's host, the recent devices and
  // the sessions open now; the view redraws only what changed.
  void refreshHomeView(const std::optional<HostState>& host) {
    if (!homeView_) return;
    homeView_->setLocalId(host && !host->code.empty() ? host->code : deviceId());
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
    homeView_->setAccessPassword(accessPasswordSet() ? "已设置" : "");
  }

  // The home window starts this machine's host by itself when none runs (see
  // host_auto_start.h); the window's one-second refresh ticks it.
  void startHostAutoStart() {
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

  void launchHostService() {
    const std::string executable = QCoreApplication::applicationFilePath().toStdString();
    QPointer<QWidget> alive = window_.get();
    std::thread([this, executable, alive] {
      const std::string error = HostService(CreateProcessRunner(), SystemdUserUnitDir()).launch(executable);
      orvan::MainQueue::post([this, error, alive] {
        if (alive && !error.empty()) session_.updateStatus("开启远程协助失败:" + error);
      });
    }).detach();
  }

  // "开启远程协助": this machine's host as the user's service, started now and
  // at every login.
  void homeStartHost() {
    const DisplayAccess access = CheckDisplayAccess();
    if (!access.capture || !access.injection) {
      AppLogf("[host] 开启远程协助被拦下:屏幕录制=%d 辅助功能=%d", access.capture ? 1 : 0, access.injection ? 1 : 0);
      showAlert("开启远程协助需要先授权",
                std::string(access.capture ? "" : "打不开显示 " + access.display + ",对方看不到画面。\n") +
                    (access.injection ? "" : "显示没有 XTEST 扩展,对方无法操作鼠标键盘。"));
      session_.updateStatus("开启远程协助需要能打开显示并注入输入");
      return;
    }
    session_.updateStatus("正在开启远程协助…");
    launchHostService();
  }

  std::string prepareHostChannelId() override {
    HostAssist assist(prefs_, secrets_, nullptr);
    // A cached device code, else one claimed from the account service (once,
    // before the channel exists), else the device id.
    HostAssist::CodeClaim claim;
    if (AccountConfigured()) {
      claim = [](const std::string& installId, long* status, std::string* errorKey) -> std::optional<std::string> {
        VexiAccountResult result = VexiAccount::shared().claimDeviceCode(installId);
        *status = static_cast<long>(result.status);
        *errorKey = result.code;
        return result.ok ? std::optional<std::string>(result.value) : std::nullopt;
      };
    }
    auto code = assist.resolveDeviceCode(accountInstallId(), ChannelSettings::shared().signalingVhost(), claim);
    channel_ = code ? *code : deviceId();
    return channel_;
  }

  // The host's device key and the id its install goes by at the account
  // service (see AccountInstallId), settled on first use.
  const std::string& accountInstallId() {
    if (accountInstallId_.empty()) {
      deviceKeyPem_ = LoadOrCreateDeviceKey(*secrets_).value_or(std::string());
      const std::string cached =
          prefs_->stringValue(std::string(kDeviceCodeKeyPrefix) + ChannelSettings::shared().signalingVhost());
      accountInstallId_ = AccountInstallId(deviceId(), cached.substr(0, cached.find(':')), deviceKeyPem_);
    }
    return accountInstallId_;
  }

  void startHostAssist() override {
    hostAssist_ = std::make_unique<HostAssist>(prefs_, secrets_, notifier());
    session_.setHostStatePublisher([this](const HostStateSnapshot& snapshot) {
      HostState state;
      state.pid = snapshot.pid;
      state.code = snapshot.code;
      state.pin = snapshot.pin;
      state.online = snapshot.online;
      state.controlled = snapshot.controlled;
      state.account = snapshot.account ? VexiAccount::shared().email() : std::string();
      hostAssist_->publishHostState(state);
      codeTrim_.onHostState(snapshot.online, snapshot.controlled);
      if (AppDelegate* app = AppDelegate::current()) app->onPinUpdated(snapshot.pin);
      status_->setText(QString::fromStdString("设备码 " + HostAssist::displayCode(snapshot.code) +
                                              (snapshot.pin.empty() ? "" : "   验证码 " + snapshot.pin)));
    });
    // Requests of the GUI process of this user (its home window).
    if (ICrossProcessNotifier* bus = notifier()) {
      observedBus_ = bus;
      hostObservers_.push_back(bus->addObserver(kNotifyRefreshPin, [this] {
        session_.hostPairing().refreshPin();
        AppLog("[host] 主窗口请求刷新验证码,已更换");
      }));
      hostObservers_.push_back(bus->addObserver(kNotifyHostSendFile, [this] {
        if (auto path = hostAssist_->takeSendFileRequest()) hostSendFileAtPath(*path);
      }));
      hostObservers_.push_back(bus->addObserver(kNotifyHostDisconnect, [this] { hostDisconnectController(); }));
      hostObservers_.push_back(bus->addObserver(kNotifyHostLockSetting, [this] {
        if (host_) host_->onLockSettingChanged();
      }));
    }
    startHostLive();
  }

  // The host's presence on the account service while signed in; its welcome
  // brings the account's pairing key, with which the account's own
  // controllers pair without a PIN.
  void startHostLive() {
    if (!AccountConfigured()) return;
    coverUpload_ = std::make_unique<HostCoverUpload>(accountInstallId());
    LiveObserver live;
    live.onWelcome = [this](const LiveWelcome& welcome) {
      AppLog("[账号] 被控端已上线账号服务,设备码 " + welcome.deviceCode);
      hostMoveToDeviceCode(welcome.deviceCode);
      session_.accountPairKeyChanged();
      coverUpload_->onWelcome(VexiAccount::shared().loggedIn() ? VexiAccount::shared().email() : std::string(),
                              welcome.previewMissing);
    };
    live.onTakeover = [this](const std::string& reqId) {
      session_.hostHandleTakeoverRequest();
      // Answered in every case: the requesting device joins on it.
      VexiAccountLive::shared().sendReleased(reqId);
    };
    liveObserver_ = VexiAccountLive::shared().addObserver(std::move(live));
    // The key proves this install to the account server; without one the
    // server does not take the host in (logged), and nothing else changes.
    VexiAccountLive::shared().startHost(accountInstallId(), QSysInfo::machineHostName().toStdString(), deviceKeyPem_);
  }

  // The service's device code for this install replaces a channel it did not
  // give (none could be had at start, or one cached from another service):
  // the host leaves and joins under it, and keeps it for the next start.
  void hostMoveToDeviceCode(const std::string& code) {
    if (controller_ || shuttingDown_ || !IsDeviceCode(code) || code == channel_) return;
    AppLog("[host] 本机设备码 = " + code);
    channel_ = code;
    prefs_->setValue(std::string(kDeviceCodeKeyPrefix) + ChannelSettings::shared().signalingVhost(),
                     accountInstallId() + ":" + code);
    if (session_.inChannel() || session_.joining()) session_.leaveChannel();
    session_.joinChannel(code);
  }

  void enableHostAutoRejoin() override {
    // The engine first: making one tears the old one down, and the automatic
    // rejoin with it.
    if (!session_.engine()) session_.createEngine();
    session_.enableHostAutoRejoin();
    if (!controller_ && !loginSession_) loginSession_ = std::make_unique<HostLoginSession>(session_, host_.get());
  }

  bool hostIsControlled() override { return !authorizedPeer().empty(); }
  std::string authorizedPeer() override { return controller_ ? std::string() : session_.hostPairing().authorizedPeer(); }
  void hostSendFileAtPath(const std::string& path) override {
    if (controller_) return;
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      AppLog("[host] 发文件给控制端:路径无效或是文件夹 " + orvan::wire::EscapeControlBytes(path, orvan::wire::LineBreaks::kEscape));
      return;
    }
    const std::string peer = session_.hostPairing().authorizedPeer();
    if (peer.empty()) {
      session_.updateStatus("没有控制端连着,发不了文件");
      return;
    }
    if (!session_.canStartFileSend()) return;
    AppLog("[host] 发文件给控制端 " + peer + ": " + QFileInfo(QString::fromStdString(path)).fileName().toStdString());
    session_.startSendFile(path);
  }
  void hostDisconnectController() override {
    if (!controller_) session_.hostPairing().kickAuthorized();
  }
  bool sendFileFromHome(const std::string& path) override {
    return controller_ && !shuttingDown_ && session_.sendFileFromHome(path);
  }
  std::optional<bool> allowsFileReceive() override { return AllowReceiveFiles(*prefs_); }
  void setAllowFileReceive(bool on) override { onAllowRecvFilesChanged(on); }

  bool stressPaired() override { return session_.paired(); }
  bool stressInChannel() override { return session_.inChannel(); }
  int stressScreenCount() override { return displayControls_ ? displayControls_->screenCount() : 0; }
  void stressSelectScreen(int index) override {
    if (displayControls_) displayControls_->selectScreen(index);
  }
  void stressSelectEncoder(int resolutionIndex, int fpsIndex) override {
    if (displayControls_) displayControls_->selectEncoder(resolutionIndex, fpsIndex);
  }
  std::string stressEncoderSummary() override {
    return displayControls_ ? displayControls_->encoderSummary() : "? / ? / ?";
  }

  // ---- ISessionView ----
  void showStatus(const std::string& text) override {
    status_->setText(QString::fromStdString(text));
    // A control window has no status line: the toolbar's name shows it as its tip.
    if (chrome_) chrome_->chrome().setStatusText(text);
    if (homeView_) homeView_->setStatus(text);
    syncHomeView();
  }
  void showAlert(const std::string& title, const std::string& text) override {
    AppLog("[提示] " + title);
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(text),
                                QMessageBox::Ok, window_.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  }
  void promptPin(const std::string& message, std::function<void(std::optional<std::string>)> done) override {
    // The ./run.sh session with its own host (see local_host_pin.h).
    if (std::optional<std::string> pin = LocalHostPinAnswer(channel_, &LocalHostState)) {
      orvan::MainQueue::post([done, pin] { done(pin); });
      return;
    }
    AskText("输入验证码", message, false, std::move(done));
  }
  void promptPassword(const std::string& message, std::function<void(PasswordDialogAnswer)> done) override {
    AskText("输入访问密码", message, true, [done](std::optional<std::string> entry) {
      PasswordDialogAnswer answer;
      if (entry) answer.entry = *entry;
      answer.accepted = !answer.entry.empty();
      done(answer);
    });
  }
  void* remoteVideoView() override {
    // The SDK takes the X11 window id itself and opens its own connection.
    if (!view_) return nullptr;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(view_->setupRenderer()));
  }
  void addRecentDevice(const std::string& channelId) override {
    ChannelSettings::shared().addRecentChannelId(channelId);
    // The home window lists them, whichever window joined.
    AppDelegate* app = AppDelegate::current();
    if (app && app->mainWindowController()) app->mainWindowController()->refreshRecentDevices();
  }
  void showSessionEnded(const std::string& title, const std::string& text) override {
    std::string shown = text;
    if (auto at = shown.find("%@"); at != std::string::npos) shown.replace(at, 2, HostAssist::displayCode(channel_));
    if (view_) view_->cleanup();
    if (displayControls_) displayControls_->resetScreenPopup();
    if (privacyControls_) privacyControls_->reset();
    showAlert(title, shown);
  }
  void showStatistics(const std::string& text, bool red) override {
    if (!stats_) return;
    refreshVideoSizeFromStatistics();
    stats_->setText(QString::fromStdString(text));
    stats_->setStyleSheet(red ? QStringLiteral("color: #c62828") : QString());
    if (!text.empty()) lastStatistics_ = text;
    refreshChrome();
  }
  void showTransferProgress(const std::string& title, uint64_t done, uint64_t total, double mbps) override {
    if (transferBox_ && !shuttingDown_) transferBox_->showProgress(title, done, total, mbps);
    if (!controller_ && !shuttingDown_) showHostTransfer(title + "  " + FormatTransferDetail(done, total, mbps), 0);
  }
  void showTransferFinished(const std::string& text, bool ok, const std::string& path) override {
    if (transferBox_ && !shuttingDown_) transferBox_->finish(text, ok, path);
    // As long as the box keeps it.
    if (!controller_ && !shuttingDown_) showHostTransfer(text, !path.empty() ? 10000 : ok ? 3000 : 6000);
  }
  // The host's status item shows the transfer too: the host's window is
  // rarely on screen. Removed after `keepMs` unless a newer line came.
  void showHostTransfer(const std::string& line, int keepMs) {
    AppDelegate* app = AppDelegate::current();
    if (!app) return;
    app->onHostTransfer(line);
    const uint64_t generation = ++hostTransferGeneration_;
    if (keepMs <= 0) return;
    QTimer::singleShot(keepMs, window_.get(), [this, generation] {
      if (generation != hostTransferGeneration_) return;
      if (AppDelegate* current = AppDelegate::current()) current->onHostTransfer({});
    });
  }
  // One notice at a time, closed after 15 s unless a newer one replaced it.
  void showFileReceived(const std::string& path, const std::string& from) override {
    if (shuttingDown_ || path.empty()) return;
    if (recvNotice_) recvNotice_->close();
    const QFileInfo file(QString::fromStdString(path));
    const std::string text = file.fileName().toStdString() + "\n来自 " +
                             orvan::wire::EscapeControlBytes(from, orvan::wire::LineBreaks::kEscape) + ",已存到 " +
                             TildePath(file.absolutePath().toStdString());
    auto* notice = new QMessageBox(QMessageBox::Information, QStringLiteral("收到文件"), QString::fromStdString(text),
                                   QMessageBox::Close, window_.get());
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setWindowModality(Qt::NonModal);
    notice->setWindowFlag(Qt::WindowStaysOnTopHint);
    notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* reveal = notice->addButton(QStringLiteral("打开所在文件夹"), QMessageBox::ActionRole);
    const QString folder = file.absolutePath();
    QObject::connect(reveal, &QPushButton::clicked, notice, [folder] {
      QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    });
    recvNotice_ = notice;
    notice->show();
    QPointer<QMessageBox> shown = notice;
    QTimer::singleShot(kReceivedNoticeMs, notice, [shown] {
      if (shown) shown->close();
    });
  }
  void showRemoteVideoSize(int width, int height) override {
    if (!view_) return;
    // The decode statistics announce the first frame without its size; the
    // receive statistics carry it then.
    if (width > 0 && height > 0) {
      videoWidth_ = width;
      videoHeight_ = height;
      view_->setRemoteVideoSize(width, height);
      if (chrome_) chrome_->setRemoteVideoSize(width, height);
      AppLogf("[会话] 画面尺寸 %dx%d", width, height);
    } else {
      refreshVideoSizeFromStatistics();
    }
    if (!firstFrameSeen_) {
      firstFrameSeen_ = true;
      AppLogf("[会话] 首帧画面 %dx%d", width, height);
      SessionReport::firstFrame(window_.get(), [this] { return lastStatistics_; });
    }
  }

  // ---- ISessionPeerObserver ----
  void onPeerPaired(const std::string&) override {
    if (clip_) clip_->start();
    if (lockUi_ && session_.paired()) lockUi_->controls().onPaired();
    if (dockStrip_ && session_.paired() && !session_.fileOnlySession()) dockStrip_->onPaired();
    sendCapsLockState();
    if (inputSources_ && session_.paired()) inputSources_->onPaired();
    if (session_.paired()) pairedClock_.start();
    if (muteRemoteAudio_) applyRemoteAudioMute();
    refreshChrome();
    if (remoteDialogs_ && session_.paired()) remoteDialogs_->requestList();
    if (hostDialogs_) hostDialogs_->onFullAccess();
  }
  void onPeerUnpaired() override {
    if (clip_) clip_->stop();
    if (lockUi_) lockUi_->controls().onUnpaired();
    if (dockStrip_) dockStrip_->onUnpaired();
    if (inputSources_) inputSources_->onUnpaired();
    if (remoteDialogs_) remoteDialogs_->clear();
    if (hostDialogs_) hostDialogs_->onAccessEnded();
    if (focusToast_) focusToast_->hide();
    pairedClock_.invalidate();
    refreshChrome();
  }

  // ---- IControlRoutes (the families this window answers) ----
  void onClipMessage(const std::string& from, const std::string& text) override {
    if (clip_) clip_->handleMessage(from, text);
  }
  void onPrivacyMessage(const std::string& from, const std::string& text) override {
    if (host_) {
      host_->onPrivacyMessage(from, text);
      return;
    }
    if (privacyControls_) privacyControls_->handleMessage(text);
  }
  void onCapsLock(bool on) override {
    if (host_) host_->onCapsLock(on);
  }
  void onKeyboardMessage(const std::string& from, const std::string& text) override {
    if (host_) host_->onKeyboardMessage(from, text);
  }
  void onScreenMessage(const std::string& from, const std::string& text) override {
    if (host_) host_->onScreenMessage(from, text);
    if (displayControls_) displayControls_->handleScreenMessage(text);
    if (displayControls_) showFocusOf(text);
  }
  void onEncoderMessage(const std::string& from, const std::string& text) override {
    if (host_) host_->onEncoderMessage(from, text);
    if (displayControls_) displayControls_->handleEncoderMessage(text);
  }
  void onInputSourceMessage(const std::string& from, const std::string& text) override {
    if (host_) host_->onInputSourceMessage(from, text);
    if (inputSources_) inputSources_->handleReply(text);
  }
  void onDialogMessage(const std::string& from, const std::string& text) override {
    if (hostDialogs_) hostDialogs_->handleMessage(from, text);
    if (remoteDialogs_) remoteDialogs_->handleReply(text);
  }
  void onLockMessage(const std::string& from, const std::string& text) override {
    if (host_) host_->onLockMessage(from, text);
    if (lockUi_) lockUi_->controls().handleReply(text);
  }
  void onDockMessage(const std::string& from, const std::string& text) override {
    if (host_) host_->onDockMessage(from, text);
    if (dockStrip_) dockStrip_->handleReply(text);
  }
  void onHostName(const std::string& name) override {
    if (lockUi_) lockUi_->onHostName(name);
    // The toolbar takes the name now rather than at its next second's
    // refresh: its buttons move with the name's width, and a second later
    // they would move under a pointer already on its way to one of them.
    refreshChrome();
  }
  void onCursorMessage(const std::string& rest) override { cursorReader_.handleCursorMessage(rest); }
  void onCursorPositionMessage(const std::string& rest) override { cursorReader_.handleCursorPositionMessage(rest); }
  void onPeerSystem(const std::string& os) override {
    // Command and Control change places only towards a Windows host.
    if (inputHandler_) {
      const bool swapped = inputHandler_->setPeerSystem(os);
      AppLog("[注入] 对端系统 " + orvan::wire::EscapeControlBytes(os, orvan::wire::LineBreaks::kEscape) + ",⌘/⌃ " +
             (swapped ? "互换" : "不换"));
    }
    if (privacyControls_) privacyControls_->requestStatus();
  }

 private:
  static ICrossProcessNotifier* notifier() {
    AppDelegate* app = AppDelegate::current();
    return app ? app->notifier() : nullptr;
  }

  // A non-modal text prompt; `done` gets the trimmed entry, or nothing when
  // the prompt was cancelled.
  void AskText(const char* title, const std::string& message, bool secret,
               std::function<void(std::optional<std::string>)> done) {
    auto* dialog = new QInputDialog(window_.get());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QString::fromUtf8(title));
    dialog->setLabelText(QString::fromStdString(message));
    dialog->setInputMode(QInputDialog::TextInput);
    if (secret) dialog->setTextEchoMode(QLineEdit::Password);
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QInputDialog::textValueSelected, dialog, [done, answered](const QString& text) {
      *answered = true;
      done(text.trimmed().toStdString());
    });
    QObject::connect(dialog, &QDialog::finished, dialog, [done, answered](int) {
      if (!*answered) done(std::nullopt);
    });
    dialog->open();
  }

  // The clipboard sync with the peer, over this display's X selections.
  void startClipboard() {
    ClipboardSync::Hooks hooks;
    hooks.peer = [this]() -> std::string {
      // The controller's clipboard goes out only while its switch is on.
      if (controller_) return session_.paired() && sendClipboard_ ? session_.remoteUserId() : std::string();
      if (session_.hostPairing().authorizedFilesOnly()) return {};
      return session_.hostPairing().authorizedPeer();
    };
    hooks.send = [this](const std::string& text) -> int {
      const std::string peer = controller_ ? session_.remoteUserId() : session_.hostPairing().authorizedPeer();
      if (peer.empty() || !session_.engine()) return 1;
      return session_.engine()->defaultConnection()->sendMessage(text, peer);
    };
    if (controller_) {
      hooks.sendTextEvent = [this](const std::string& text) {
        return session_.engine() && session_.engine()->defaultConnection()->sendClipboardTo(session_.remoteUserId(), text);
      };
      hooks.active = [this] { return window_->isActiveWindow(); };
      QObject::connect(qApp, &QGuiApplication::focusWindowChanged, window_.get(), [this] {
        if (!window_->isActiveWindow()) return;
        if (clip_) clip_->windowActivated();
        sendCapsLockState();
      });
    }
    hooks.status = [this](const std::string& text) { session_.updateStatus(text); };
    hooks.log = [](const std::string& line) { AppLog(line); };
    clip_ = std::make_unique<ClipboardSync>(controller_ ? SessionRole::kController : SessionRole::kHost, scheduler_,
                                            std::move(hooks));
    const char* display = std::getenv("DISPLAY");
    std::string error;
    clipBackend_ = X11Clipboard::Open(display ? display : "", [](std::function<void()> task) { orvan::MainQueue::post(std::move(task)); },
                                      clip_->backendEvents(), &error);
    if (!clipBackend_) {
      AppLog("[剪贴板] 剪贴板同步开不了: " + error);
      return;
    }
    clip_->setBackend(clipBackend_.get());
  }

  // Controller: the host follows this machine's Caps Lock.
  void sendCapsLockState() {
    if (!controller_ || !session_.paired() || session_.fileOnlySession()) return;
    if (const std::optional<bool> on = LocalCapsLockOn()) sendToPeer(session_.remoteUserId(), *on ? "kbd:caps=1" : "kbd:caps=0");
  }

  // The host's foreground on another display than the one shown: the toast;
  // on this one, or once the host switched, none.
  void showFocusOf(const std::string& text) {
    if (!focusToast_ || !session_.paired()) return;
    focusToast_->followScreenMessage(text, displayControls_->currentScreenId(),
                                     [this](int id) { return displayControls_->screenTitle(id); });
  }

  void stopClipboard() {
    if (clip_) clip_->setBackend(nullptr);
    clipBackend_.reset();
    clip_.reset();
  }

  // A control window whose session is over (left, refused, ended by the
  // host) closes itself a second later; the check is re-armed by every status.
  void syncHomeView() {
    if (!controller_ || shuttingDown_ || !session_.sessionOver()) return;
    if (!endedCheck_) {
      endedCheck_ = new QTimer(window_.get());
      endedCheck_->setSingleShot(true);
      QObject::connect(endedCheck_, &QTimer::timeout, window_.get(), [this] { closeIfSessionEnded(); });
    }
    endedCheck_->start(kEndedWindowCloseMs);
  }

  void closeIfSessionEnded() {
    // The home window stays whatever its session did.
    if (!controller_ || shuttingDown_ || !session_.sessionOver() || isHome()) return;
    const std::string id = session_.joinedChannelId().empty() ? channel_ : session_.joinedChannelId();
    const std::string text = status_->text().toStdString();
    AppLog("[连接] 和 " + id + " 的会话已断开,关闭这个控制窗口(" + text + ")");
    AppDelegate* app = AppDelegate::current();
    auto* home = app ? dynamic_cast<VexiSessionWindow*>(app->mainWindowController()) : nullptr;
    if (home && home != this) {
      if (!text.empty()) {
        const auto names = ChannelSettings::shared().deviceNames();
        auto name = names.find(id);
        home->session_.updateStatus((name != names.end() && !name->second.empty() ? name->second : id) + ":" + text);
      }
      // The notice of how it ended outlives the window it was shown on.
      for (QMessageBox* box : window_->findChildren<QMessageBox*>()) {
        if (!box->isVisible()) continue;
        box->setParent(home->window_.get(), box->windowFlags());
        box->show();
      }
    }
    window_->close();
  }

  bool isHome() const {
    AppDelegate* app = AppDelegate::current();
    return controller_ && app && app->mainWindowController() == this;
  }

  void buildWindow() {
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(controller_ ? QStringLiteral("LorrumVexi") : QStringLiteral("LorrumVexi 远程协助"));
    window_->resize(kWindowWidth, kWindowHeight);
    auto* layout = new QVBoxLayout(window_.get());
    // A control window is all picture (the toolbar floats over it); the
    // host's window and the home view keep a margin.
    layout->setContentsMargins(controller_ ? QMargins() : QMargins(4, 4, 4, 4));
    status_ = new QLabel(window_.get());
    if (controller_) {
      // The rows of controls a control window does not show: the state behind
      // the toolbar's menus (the pop-ups they mirror, the privacy switch, the
      // status text a closing window hands to the home window). Never shown.
      panel_ = new QWidget(window_.get());
      panel_->hide();
      auto* panelColumn = new QVBoxLayout(panel_);
      status_->setParent(panel_);
      auto* row = new QHBoxLayout();
      panelColumn->addLayout(row);
      RemotePrivacyControls::Hooks privacyHooks;
      privacyHooks.paired = [this] { return session_.paired(); };
      privacyHooks.send = [this](const std::string& text) { sendToPeer(kHostUserId, text); };
      privacyHooks.status = [this](const std::string& text) { session_.updateStatus(text); };
      privacyHooks.log = [](const std::string& line) { AppLog(line); };
      privacyControls_ = std::make_unique<RemotePrivacyControls>(panel_, row, scheduler_, std::move(privacyHooks));
      RemoteLockUi::Hooks lockHooks;
      lockHooks.paired = [this] { return session_.paired() && !session_.fileOnlySession(); };
      lockHooks.send = [this](const std::string& text) { sendToPeer(kHostUserId, text); };
      lockHooks.status = [this](const std::string& text) { session_.updateStatus(text); };
      lockHooks.channelId = [this] { return session_.joinedChannelId(); };
      lockUi_ = std::make_unique<RemoteLockUi>(window_.get(), std::move(lockHooks));
      RemoteDisplayControls::Hooks hooks;
      hooks.paired = [this] { return session_.paired(); };
      hooks.send = [this](const std::string& text) { sendToPeer(kHostUserId, text); };
      hooks.channelId = [this] { return session_.joinedChannelId(); };
      hooks.preferences = prefs_.get();
      hooks.status = [this](const std::string& text) { session_.updateStatus(text); };
      displayControls_ = std::make_unique<RemoteDisplayControls>(panel_, row, std::move(hooks));
      addSpeakerChoice(row);
      row->addWidget(makeReceiveSwitch(panel_));
      panelColumn->addWidget(status_);
      stats_ = new QLabel(panel_);
      panelColumn->addWidget(stats_);
      // This machine's own host: the home window's row (see refreshLocalHost)
      // of what its tray offers while someone controls it, and its passwords.
      auto* hostRow = new QHBoxLayout();
      hostSendFile_ = new QPushButton(QStringLiteral("发文件给控制端…"), window_.get());
      hostDisconnect_ = new QPushButton(QStringLiteral("断开远程控制"), window_.get());
      passwordButton_ = new QPushButton(QStringLiteral("访问密码…"), window_.get());
      hostRow->addWidget(passwordButton_);
      QObject::connect(passwordButton_, &QPushButton::clicked, window_.get(), [this] { passwordEditor().open(); });
      // Beside it: this machine's remote-unlock password.
      unlockButton_ = new QPushButton(QStringLiteral("锁屏解锁…"), window_.get());
      hostRow->addWidget(unlockButton_);
      QObject::connect(unlockButton_, &QPushButton::clicked, window_.get(), [this] { unlockSetting().open(); });
      // What a failed local token asks the user to check.
      signalingButton_ = new QPushButton(QStringLiteral("信令凭据…"), window_.get());
      hostRow->addWidget(signalingButton_);
      QObject::connect(signalingButton_, &QPushButton::clicked, window_.get(), [this] { signalingCredentials().open(); });
      hostRow->addWidget(hostSendFile_);
      hostRow->addWidget(hostDisconnect_);
      for (QPushButton* button : {passwordButton_, unlockButton_, signalingButton_, hostSendFile_, hostDisconnect_}) {
        button->hide();
      }
      QObject::connect(hostSendFile_, &QPushButton::clicked, window_.get(), [this] { onHomeHostSendFile(); });
      QObject::connect(hostDisconnect_, &QPushButton::clicked, window_.get(), [this] {
        HostAssist(ChannelSettings::sharedPreferences(), ChannelSettings::sharedSecrets(), notifier()).requestHostDisconnect();
        session_.updateStatus("已请远程协助断开控制");
      });
      layout->addLayout(hostRow);
      auto* refresh = new QTimer(window_.get());
      QObject::connect(refresh, &QTimer::timeout, window_.get(), [this] {
        refreshLocalHost();
        refreshReceiveSwitch();  // the host's menu may have switched it
        if (hostAutoStart_ && isHome()) hostAutoStart_->tick();
      });
      refresh->start(kLocalHostRefreshMs);
    } else {
      layout->addWidget(status_);
    }
    if (controller_) {
      view_ = new VideoRenderView(window_.get());
      view_->setFocusPolicy(Qt::StrongFocus);
      buildChrome();
      layout->addWidget(chrome_->area(), 1);
      cursorReader_.setView(view_);
      focusToast_ = std::make_unique<FocusToast>(window_.get(), chrome_->area(), [this](int id) {
        if (displayControls_) displayControls_->switchRemoteScreenTo(id);
      });
      focusToast_->setTopInPicture([this] { return chrome_->chrome().belowToolbar(); });
      ControllerInputSources::Hooks imeHooks;
      imeHooks.paired = [this] { return session_.paired(); };
      imeHooks.send = [this](const std::string& text) { sendToPeer(kHostUserId, text); };
      imeHooks.status = [this](const std::string& text) { session_.updateStatus(text); };
      imeHooks.log = [](const std::string& line) { AppLog(line); };
      imeHooks.keyboardGoesToHost = [this] {
        return session_.paired() && window_->isActiveWindow() && view_->hasFocus() && view_->canForwardInput();
      };
      inputSources_ = std::make_unique<ControllerInputSources>(std::move(imeHooks));
      RemoteDialogs::Hooks dialogHooks;
      dialogHooks.paired = [this] { return session_.paired(); };
      dialogHooks.send = [this](const std::string& text) { sendToPeer(kHostUserId, text); };
      dialogHooks.status = [this](const std::string& text) { session_.updateStatus(text); };
      dialogHooks.alert = [this](const std::string& title, const std::string& text) { showAlert(title, text); };
      remoteDialogs_ = std::make_unique<RemoteDialogs>(std::move(dialogHooks));
      RemoteDockStrip::Hooks dockHooks;
      dockHooks.paired = [this] { return session_.paired() && !session_.fileOnlySession(); };
      dockHooks.send = [this](const std::string& text) { sendToPeer(kHostUserId, text); };
      dockHooks.status = [this](const std::string& text) { session_.updateStatus(text); };
      dockHooks.log = [](const std::string& line) { AppLog(line); };
      dockHooks.shown = [this] { return prefs_->boolValue("VexiShowRemoteDock", true); };
      dockHooks.setShown = [this](bool on) { prefs_->setValue("VexiShowRemoteDock", on); };
      dockStrip_ = new RemoteDockStrip(window_.get(), std::move(dockHooks));
    } else {
      layout->addWidget(makeReceiveSwitch(window_.get()));
      layout->addStretch(1);
    }
    transferBox_ = new TransferBox(window_.get());
    layout->addWidget(transferBox_);
  }

  // The toolbar, its menus and the statistics box over the picture.
  void buildChrome() {
    ControlWindowChrome::Hooks hooks;
    hooks.disconnect = [this] { leaveFromToolbar(); };
    hooks.privacy = [this] { onToolbarPrivacy(); };
    chrome_ = new ControlWindowChrome(window_.get(), view_, displayControls_.get(), std::move(hooks));
    using Slot = ControlWindowChrome::MoreSlot;
    chrome_->setMoreItems(Slot::kSession, [this](QMenu* menu) {
      addSessionSwitchItems(menu);
      // The speaker choice of the panel, which control windows do not show:
      // its list read anew, as the pop-up does before it opens.
      if (speakerPopup_) {
        speakerPopup_->reload();
        AddPopupItemsToMenu(speakerPopup_, menu->addMenu(QStringLiteral("声音 (远端系统声音)")));
      }
      QAction* oneToOne = menu->addAction(QStringLiteral("1:1 显示"));
      oneToOne->setCheckable(true);
      oneToOne->setChecked(chrome_->pixelPerfect());
      QObject::connect(oneToOne, &QAction::triggered, window_.get(),
                       [this] { chrome_->setPixelPerfect(!chrome_->pixelPerfect()); });
      QAction* statistics = menu->addAction(QStringLiteral("显示统计信息"));
      statistics->setCheckable(true);
      statistics->setChecked(chrome_->statisticsWanted());
      QObject::connect(statistics, &QAction::triggered, window_.get(),
                       [this] { chrome_->setStatisticsWanted(!chrome_->statisticsWanted()); });
    });
    chrome_->setMoreItems(Slot::kReceiveFolder, [this](QMenu* menu) {
      QAction* send = menu->addAction(QStringLiteral("发送文件…"));
      send->setEnabled(session_.paired() && session_.canStartFileSend());
      QObject::connect(send, &QAction::triggered, window_.get(), [this] { onSendFile(); });
      // One setting for every window and the host's menu.
      QAction* receive = menu->addAction(QStringLiteral("允许接收文件"));
      receive->setCheckable(true);
      receive->setChecked(AllowReceiveFiles(*prefs_));
      QObject::connect(receive, &QAction::triggered, window_.get(), [this](bool on) { onAllowRecvFilesChanged(on); });
      QAction* folder = menu->addAction(QString::fromStdString(ReceiveDirectoryMenuTitle()));
      QObject::connect(folder, &QAction::triggered, window_.get(),
                       [this] { ChooseReceiveDirectoryWithDialog(*prefs_, window_.get()); });
    });
    chrome_->setMoreItems(Slot::kDock, [this](QMenu* menu) {
      if (dockStrip_) dockStrip_->addMenuItem(menu);
    });
    chrome_->setMoreItems(Slot::kLock, [this](QMenu* menu) {
      if (lockUi_) lockUi_->addMenuItems(menu);
    });
    chrome_->setMoreItems(Slot::kHostTools, [this](QMenu* menu) {
      addInputSourceItems(menu);
      if (remoteDialogs_) AddPeerDialogItemsToMenu(*menu, *remoteDialogs_);
    });
    chrome_->setMoreItems(Slot::kApplication, [this](QMenu* menu) {
      QAction* credentials = menu->addAction(QStringLiteral("信令凭据…"));
      QObject::connect(credentials, &QAction::triggered, window_.get(), [this] { signalingCredentials().open(); });
      QAction* update = menu->addAction(QString::fromStdString("检查更新(当前 " + CurrentAppVersion() + ")"));
      AppDelegate* app = AppDelegate::current();
      update->setEnabled(app != nullptr);
      QObject::connect(update, &QAction::triggered, menu, [] {
        if (AppDelegate* current = AppDelegate::current()) current->onCheckUpdateMenu();
      });
    });
  }

  // The session's switches (the More menu): remote audio muted, and which of
  // the mouse, the keyboard and the clipboard go to the host. They hold for
  // this window's session.
  void addSessionSwitchItems(QMenu* menu) {
    auto addSwitch = [this, menu](const char* title, bool on, std::function<void(bool)> changed) {
      QAction* item = menu->addAction(QString::fromUtf8(title));
      item->setCheckable(true);
      item->setChecked(on);
      QObject::connect(item, &QAction::triggered, window_.get(), [changed](bool checked) { changed(checked); });
    };
    addSwitch("静音远端声音", muteRemoteAudio_, [this](bool on) { onMuteRemoteAudioChanged(on); });
    addSwitch("发送鼠标事件", sendMouse_, [this](bool on) {
      sendMouse_ = on;
      onInputCheckboxChanged();
    });
    addSwitch("发送键盘事件", sendKeyboard_, [this](bool on) {
      sendKeyboard_ = on;
      onInputCheckboxChanged();
    });
    addSwitch("发送剪贴板 (Cmd+V 同步)", sendClipboard_, [this](bool on) {
      sendClipboard_ = on;
      onInputCheckboxChanged();
    });
  }

  void onMuteRemoteAudioChanged(bool on) {
    muteRemoteAudio_ = on;
    applyRemoteAudioMute();
    session_.updateStatus(on ? "已静音远端声音" : "已取消静音");
  }

  // Muted: the remote audio is not subscribed to (the host keeps sending).
  // Also applied once paired, so that a switch set before joining holds.
  void applyRemoteAudioMute() {
    if (!session_.engine() || shuttingDown_) return;
    auto connection = session_.engine()->defaultConnection();
    std::optional<orvan::OrvanRTCChannelOptionsObjc> options = connection->currentChannelOptions();
    if (!options) return;
    options->autoSubscribeAudio = !muteRemoteAudio_;
    const bool ok = connection->updateChannelOptions(&*options);
    AppLogf("[音频] 收端静音 %s -> %s", muteRemoteAudio_ ? "ON" : "OFF", ok ? "ok" : "失败");
  }

  void onInputCheckboxChanged() {
    if (inputHandler_) {
      inputHandler_->setSendMouse(sendMouse_);
      inputHandler_->setSendKeyboard(sendKeyboard_);
    }
    AppLogf("[注入] 发送鼠标 %d 键盘 %d 剪贴板 %d", sendMouse_ ? 1 : 0, sendKeyboard_ ? 1 : 0, sendClipboard_ ? 1 : 0);
  }

  // The host's input sources: the current one in the title, the list as
  // its submenu (disabled with the reason when there is none).
  void addInputSourceItems(QMenu* menu) {
    if (!inputSources_) return;
    const RemoteInputSources& remote = inputSources_->remote();
    QMenu* sub = menu->addMenu(QString::fromStdString(remote.menuTitle()));
    sub->setEnabled(session_.paired() && remote.menuEnabled());
    const auto& entries = remote.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      QAction* item = sub->addAction(QString::fromStdString(entries[i].name));
      item->setCheckable(true);
      item->setChecked(entries[i].cur);
      QObject::connect(item, &QAction::triggered, window_.get(), [this, i] {
        if (inputSources_) inputSources_->select(i);
      });
    }
  }

  void leaveFromToolbar() {
    AppLog("[工具栏] 断开");
    // As closing the window: the session ends with it.
    window_->close();
  }

  // 隐私屏: a switch while the host has confirmed it can; otherwise ask it again.
  void onToolbarPrivacy() {
    if (!privacyControls_) return;
    if (privacyControls_->checkBox()->isEnabled()) {
      privacyControls_->checkBox()->click();
    } else {
      session_.updateStatus("隐私屏暂不可用:被控端还没确认支持");
      privacyControls_->requestStatus();
    }
    refreshChrome();
  }

  // Name, dot, 隐私屏 and the statistics box; every second and after changes.
  void refreshChrome() {
    if (!chrome_ || shuttingDown_) return;
    SessionChrome& bar = chrome_->chrome();
    const std::string id = session_.joinedChannelId().empty() ? channel_ : session_.joinedChannelId();
    const auto names = ChannelSettings::shared().deviceNames();
    const auto stored = names.find(id);
    const std::string name = SessionChrome::DisplayName(id, stored == names.end() ? std::string() : stored->second);
    if (name != bar.name()) bar.setName(name);
    bar.setPaired(session_.paired());
    if (privacyControls_) {
      QCheckBox* box = privacyControls_->checkBox();
      // The tip also says what the host last answered (the hidden switch's note).
      QString tip = box->toolTip();
      const QString note = privacyControls_->label()->text();
      if (!note.isEmpty()) tip = tip.isEmpty() ? note : tip + QStringLiteral("\n") + note;
      bar.setPrivacy(box->isEnabled(), privacyControls_->remotePrivacyEnabled(), tip.toStdString());
    }
    std::optional<orvan::OrvanRTCCallStatsObjc> stats;
    if (session_.paired() && session_.engine() && !session_.remoteUserId().empty()) {
      stats = session_.engine()->defaultConnection()->remoteStatsForUser(session_.remoteUserId());
    }
    const long elapsed = pairedClock_.isValid() ? static_cast<long>(pairedClock_.elapsed() / 1000) : 0;
    chrome_->setStatistics(pairedClock_.isValid() ? FormatStatisticsBox(stats, elapsed) : std::string());
  }

  // "声音 (远端系统声音)": the device the remote audio plays on (one for the
  // whole process), and a note on how the last pick went. The panel is not
  // shown: the More menu offers the pop-up's items, and the note is logged.
  void addSpeakerChoice(QBoxLayout* row) {
    speakerPopup_ = VexiAudioDevicePopup::popupOfKind(VexiAudioDevicePopup::kPlayback, panel_);
    audioNote_ = new QLabel(speakerPopup_->statusNote(), panel_);
    speakerPopup_->setOnPick([this](int /*result*/, const QString& note) {
      audioNote_->setText(note);
      AppLog("[音频] 放音设备: " + speakerPopup_->statusNote().toStdString());
    });
    row->addWidget(speakerPopup_);
    row->addWidget(audioNote_);
  }

  // "允许接收文件": one setting for every window and the host's menu.
  QCheckBox* makeReceiveSwitch(QWidget* parent) {
    receiveSwitch_ = new QCheckBox(QStringLiteral("允许接收文件"), parent);
    receiveSwitch_->setChecked(AllowReceiveFiles(*prefs_));
    QObject::connect(receiveSwitch_, &QCheckBox::clicked, window_.get(),
                     [this](bool on) { onAllowRecvFilesChanged(on); });
    return receiveSwitch_;
  }

  void refreshReceiveSwitch() {
    if (!receiveSwitch_) return;
    const QSignalBlocker quiet(receiveSwitch_);
    receiveSwitch_->setChecked(AllowReceiveFiles(*prefs_));
  }

  // The switch was changed here or in the host's menu: stored, and the
  // status says what it does now (what was stored, not what was clicked).
  void onAllowRecvFilesChanged(bool on) {
    SetAllowReceiveFiles(*prefs_, on, [](const std::string& line) { AppLog(line); });
    refreshReceiveSwitch();
    session_.updateStatus(ReceiveSwitchStatus(AllowReceiveFiles(*prefs_)));
  }

  // A file to send: `done` gets its path once chosen (a dialog on this window).
  void chooseFileToSend(const QString& message, std::function<void(const std::string&)> done) {
    auto* dialog = new QFileDialog(window_.get(), message);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("发送"));
    QObject::connect(dialog, &QFileDialog::fileSelected, window_.get(), [this, done](const QString& file) {
      if (!file.isEmpty() && !shuttingDown_) done(file.toStdString());
    });
    dialog->open();
  }

  // The home window's "发送文件…": one file to the device typed above. A
  // window that controls that device sends it over its connection (which
  // stays); otherwise this window sends it in a files-only session.
  void homeSendFile(std::string code) {
    code.erase(std::remove_if(code.begin(), code.end(), [](char c) { return c == ' ' || c == '\t'; }), code.end());
    if (code.empty()) {
      session_.updateStatus("请先填写对方的设备码");
      return;
    }
    auto controlling = [this, code]() -> ISessionWindow* {
      AppDelegate* app = AppDelegate::current();
      ISessionWindow* window = app ? app->activeControlSessionForDevice(code) : nullptr;
      return window == this ? nullptr : window;
    };
    if (controlling()) {
      chooseFileToSend(QStringLiteral("选择要发送的文件(走已经连着的那条连接,不会断开控制)"),
                       [this, controlling](const std::string& path) {
                         // That window may have closed while the dialog was open.
                         ISessionWindow* window = controlling();
                         if (window && window->sendFileFromHome(path)) {
                           session_.updateStatus("正在通过已有连接发送 " +
                                                 QFileInfo(QString::fromStdString(path)).fileName().toStdString());
                         } else {
                           session_.updateStatus("这条连接现在发不了文件(还没配对完成或正在发别的文件)");
                         }
                       });
      return;
    }
    auto mayJoin = [this] { return !session_.engine() || session_.canJoin(); };
    if (!mayJoin()) {
      session_.updateStatus("正在连接中,请等当前连接结束后再传文件");
      return;
    }
    chooseFileToSend(QStringLiteral("选择要发送的文件"), [this, code, mayJoin](const std::string& path) {
      if (!mayJoin()) {
        session_.updateStatus("正在连接中,请等当前连接结束后再传文件");
        return;
      }
      if (!session_.engine()) session_.createEngine();
      if (!session_.engine()) return;
      channel_ = code;
      session_.startFilesOnlySession(code, path);
    });
  }

  // The More menu's "发送文件…": one file, to the host of this session (the
  // home view sends to the device typed there, homeSendFile).
  void onSendFile() {
    if (isHome()) return;
    if (!session_.canStartFileSend()) return;
    auto* dialog = new QFileDialog(window_.get(), QStringLiteral("选择要发送的文件"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    QObject::connect(dialog, &QFileDialog::fileSelected, window_.get(), [this](const QString& file) {
      if (file.isEmpty() || shuttingDown_) return;
      if (session_.canStartFileSend()) session_.startSendFile(file.toStdString());
    });
    dialog->open();
  }

  // Read from the secret store once (the home view asks every second).
  bool accessPasswordSet() {
    if (!passwordSet_) passwordSet_ = SecretAccessPasswordStore(*secrets_).load().has_value();
    return *passwordSet_;
  }

  SignalingCredentialsEditor& signalingCredentials() {
    if (!signalingCredentials_) {
      signalingCredentials_ = std::make_unique<SignalingCredentialsEditor>(
          window_.get(), ChannelSettings::shared(), [this](const std::string& text) { session_.updateStatus(text); });
    }
    return *signalingCredentials_;
  }

  RemoteUnlockSetting& unlockSetting() {
    if (!unlockSetting_) {
      unlockSetting_ = std::make_unique<RemoteUnlockSetting>(window_.get(), secrets_, [this](const std::string& text) {
        session_.updateStatus(text);
      });
    }
    return *unlockSetting_;
  }

  AccessPasswordEditor& passwordEditor() {
    if (!passwordEditor_) {
      AccessPasswordEditor::Hooks hooks;
      hooks.hasPassword = [this] { return accessPasswordSet(); };
      // The derivation takes a while: off the main thread; the store on it.
      hooks.store = [this](const std::string& password, std::function<void(bool)> stored) {
        // Only this window changes it: what it stored is what is set.
        auto done = [this, set = !password.empty(), stored](bool ok) {
          if (ok) passwordSet_ = set;
          stored(ok);
        };
        if (password.empty()) {
          done(SecretAccessPasswordStore::clear(*secrets_));
          return;
        }
        std::thread([password, done, secrets = secrets_, alive = QPointer<QWidget>(window_.get())] {
          std::optional<PasswordKey> key = DeriveNewPasswordKey(password);
          orvan::MainQueue::post([key, done, secrets, alive] {
            if (!alive) return;
            done(key && secrets->setSecret(kAccessPasswordSecret, EncodeRememberedKey(*key)));
          });
        }).detach();
      };
      hooks.status = [this](const std::string& text) { session_.updateStatus(text); };
      passwordEditor_ = std::make_unique<AccessPasswordEditor>(window_.get(), std::move(hooks));
    }
    return *passwordEditor_;
  }

  // A file for whoever controls this machine, handed to the host process.
  void onHomeHostSendFile() {
    auto* dialog = new QFileDialog(window_.get(), QStringLiteral("选择要发给正在控制本机的那一方的文件"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    QObject::connect(dialog, &QFileDialog::fileSelected, window_.get(), [this](const QString& file) {
      if (file.isEmpty() || shuttingDown_) return;
      HostAssist(ChannelSettings::sharedPreferences(), ChannelSettings::sharedSecrets(), notifier()).requestHostSendFile(file.toStdString());
      session_.updateStatus("已交给远程协助发送:" + QFileInfo(file).fileName().toStdString());
    });
    dialog->open();
  }

  void refreshLocalHost() {
    // Only the home window shows this machine's host (reading its state
    // reads the shared preferences and the secret store).
    if (!hostSendFile_ || !isHome()) return;
    auto host = LocalHostState();
    refreshHomeView(host);
    const bool controlled = host && host->controlled && notifier() && notifier()->connected();
    hostSendFile_->setVisible(controlled);
    hostDisconnect_->setVisible(controlled);
    passwordButton_->setVisible(true);
    unlockButton_->setVisible(true);
    signalingButton_->setVisible(true);
  }

  void refreshVideoSizeFromStatistics() {
    if (!view_ || !session_.engine() || session_.remoteUserId().empty()) return;
    auto stats = session_.engine()->defaultConnection()->remoteStatsForUser(session_.remoteUserId());
    if (!stats || stats->width <= 0 || stats->height <= 0) return;
    if (stats->width == videoWidth_ && stats->height == videoHeight_) return;
    videoWidth_ = stats->width;
    videoHeight_ = stats->height;
    view_->setRemoteVideoSize(videoWidth_, videoHeight_);
    if (chrome_) chrome_->setRemoteVideoSize(videoWidth_, videoHeight_);
    AppLogf("[会话] 画面尺寸 %dx%d", videoWidth_, videoHeight_);
  }

  void bindInput() {
    inputSender_ = std::make_unique<ConnectionInputSender>(session_.engine()->defaultConnection().get());
    inputHandler_ = std::make_unique<RemoteInputHandler>(inputSender_.get());
    inputHandler_->setSendMouse(sendMouse_);
    inputHandler_->setSendKeyboard(sendKeyboard_);
    view_->setInputHandler(inputHandler_.get());
    view_->setRemoteUserId(kHostUserId);
  }

  void sendToPeer(const std::string& user, const std::string& text) {
    if (user.empty() || !session_.engine()) return;
    session_.engine()->defaultConnection()->sendMessage(text, user);
  }

  // "account login EMAIL PASSWORD" (the host, or the home window) signs in
  // as the login sheet would; "account logout" signs out as the account
  // box's confirmed "退出登录".
  // "account dump" logs where the account button, the login sheet and open
  // alerts are and what they show (account_test_dump.h).
  bool onAccountTestCommand(const std::string& command) {
    if (controller_ && !isHome()) return false;
    static const std::string kLogin = "account login ";
    if (command.rfind(kLogin, 0) == 0) {
      const std::string rest = command.substr(kLogin.size());
      const size_t space = rest.find(' ');
      if (space == std::string::npos || !AccountConfigured()) return true;
      std::thread([email = rest.substr(0, space), password = rest.substr(space + 1)] {
        VexiAccountResult result = VexiAccount::shared().login(email, password);
        AppLogf("[账号] 测试登录 %s: %s", email.c_str(), result.ok ? "成功" : result.code.c_str());
      }).detach();
      return true;
    }
    if (command == "account logout") {
      if (AccountConfigured()) std::thread([] { VexiAccount::shared().logout(); }).detach();
      return true;
    }
    if (command == "account dump") {
      AppLog("[账号] 测试 " + AccountTestDump(homeView_).dump());
      return true;
    }
    return false;
  }

  // "chrome dump" (test hooks): where the toolbar's buttons and the open
  // menus' items are on the screen, and what the picture area shows, as one
  // JSON log line, for tests that click them as a person would.
  void dumpChrome() {
    if (!chrome_) return;
    auto rectOf = [](QWidget* widget, const QRect& local) {
      const QPoint at = widget->mapToGlobal(local.topLeft());
      return nlohmann::json::array({at.x(), at.y(), local.width(), local.height()});
    };
    nlohmann::json dump;
    SessionChrome& bar = chrome_->chrome();
    for (const char* title : {"切换屏幕", "画质", "隐私屏", "更多", "断开", "▲", "▼"}) {
      QPushButton* button = bar.button(title);
      if (button && button->isVisible()) dump["buttons"][title] = rectOf(button, button->rect());
    }
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* menu = qobject_cast<QMenu*>(top);
      if (!menu || !menu->isVisible()) continue;
      nlohmann::json items = nlohmann::json::array();
      for (QAction* action : menu->actions()) {
        if (action->isSeparator()) continue;
        items.push_back({{"text", action->text().toStdString()},
                         {"enabled", action->isEnabled()},
                         {"checked", action->isChecked()},
                         {"rect", rectOf(menu, menu->actionGeometry(action))}});
      }
      dump["menus"].push_back(items);
    }
    // An open file dialog's name field.
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QFileDialog*>(top);
      if (!dialog || !dialog->isVisible()) continue;
      if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); name && name->isVisible()) {
        dump["fileName"] = rectOf(name, name->rect());
      }
    }
    QScrollArea* scroll = chrome_->scrollArea();
    dump["statistics"] = chrome_->statisticsText();
    dump["pixelPerfect"] = chrome_->pixelPerfect();
    dump["view"] = rectOf(view_, view_->rect());
    dump["viewport"] = rectOf(scroll->viewport(), scroll->viewport()->rect());
    dump["scroll"] = {scroll->horizontalScrollBar()->maximum(), scroll->verticalScrollBar()->maximum()};
    dump["bar"] = rectOf(bar.bar(), bar.bar()->rect());
    // The window's inside and the picture's area in it, and the status the
    // toolbar shows as its tip.
    dump["window"] = rectOf(window_.get(), window_->rect());
    dump["area"] = rectOf(chrome_->area(), chrome_->area()->rect());
    dump["status"] = bar.statusText();
    dump["name"] = bar.name();
    if (speakerPopup_) {
      dump["speaker"] = {{"current", speakerPopup_->currentText().toStdString()},
                         {"note", audioNote_->text().toStdString()}};
    }
    if (session_.paired() && session_.engine() && !session_.remoteUserId().empty()) {
      if (auto stats = session_.engine()->defaultConnection()->remoteStatsForUser(session_.remoteUserId())) {
        dump["engine"] = {{"width", stats->width}, {"height", stats->height}, {"fps", stats->fps},
                          {"renderFps", stats->renderFps}, {"kbps", stats->videoBitrateKbps},
                          {"rttMs", stats->rttMs}, {"loss", stats->packetLossRate}, {"codec", stats->videoCodec}};
      }
    }
    AppLog("[工具栏] 测试 " + dump.dump());
  }

  void onTestCommand(const std::string& command) {
    // As the window's "发送文件…" or the host's send-file item with a file chosen.
    static const std::string kSendFile = "send file ";
    if (command.rfind(kSendFile, 0) == 0) {
      const std::string path = command.substr(kSendFile.size());
      if (!controller_) {
        hostSendFileAtPath(path);
      } else if (session_.paired() && session_.canStartFileSend()) {
        session_.startSendFile(path);
      }
      return;
    }
    if (onAccountTestCommand(command)) return;
    if (command == "chrome dump" && controller_ && !isHome()) {
      dumpChrome();
      return;
    }
    // "chrome 1:1 on|off", "chrome statistics on|off": as the More menu's items.
    if (chrome_ && !isHome() && command.rfind("chrome ", 0) == 0) {
      const bool on = command.size() > 3 && command.compare(command.size() - 3, 3, " on") == 0;
      if (command.rfind("chrome 1:1 ", 0) == 0) chrome_->setPixelPerfect(on);
      if (command.rfind("chrome statistics ", 0) == 0) chrome_->setStatisticsWanted(on);
      return;
    }
    // As the home window's 锁屏解锁 dialog saving a password (checked by PAM).
    static const std::string kUnlockPassword = "unlock-password ";
    if (command.rfind(kUnlockPassword, 0) == 0) {
      // The host process is told as by the GUI's notice (a test may run without a bus).
      unlockSetting().save(command.substr(kUnlockPassword.size()), [this](RemoteUnlockSetting::Result) {
        if (host_) host_->onLockSettingChanged();
      });
      return;
    }
    if (!controller_ || !session_.paired()) return;
    if (command == "privacy on") sendToPeer(kHostUserId, "prv:set=1");
    if (command == "privacy off") sendToPeer(kHostUserId, "prv:set=0");
    // As a pick of button <b> of the host's dialog <d> in the More menu.
    static const std::string kDialogPress = "dialog press ";
    if (command.rfind(kDialogPress, 0) == 0 && remoteDialogs_) {
      unsigned long dialog = 0, button = 0;
      if (std::sscanf(command.c_str() + kDialogPress.size(), "%lu,%lu", &dialog, &button) == 2) {
        const auto entries = remoteDialogs_->menuEntries();
        if (dialog < entries.size() && button < entries[dialog].buttons.size())
          remoteDialogs_->act(entries[dialog].buttons[button].action);
      }
      return;
    }
    // As the More menu's entries; "lock menu" logs them as the menu shows them.
    // As a click on the dock strip's entry <index>.
    static const std::string kDockClick = "dock click ";
    if (dockStrip_ && command.rfind(kDockClick, 0) == 0) {
      dockStrip_->openItem(static_cast<size_t>(std::strtoul(command.c_str() + kDockClick.size(), nullptr, 10)));
    }
    if (lockUi_ && command == "lock screen") lockUi_->controls().lockScreen();
    if (lockUi_ && command == "lock unlock") lockUi_->controls().unlockScreen();
    if (lockUi_ && command == "lock menu") {
      QMenu menu;
      lockUi_->addMenuItems(&menu);
      for (QAction* action : menu.actions()) {
        AppLog("[test] 菜单项: " + action->text().toStdString() + (action->isEnabled() ? "" : " (灰)"));
      }
    }
    // As a pick in the window's list of the host's input sources.
    static const std::string kImeSelect = "ime select ";
    if (command.rfind(kImeSelect, 0) == 0 && inputSources_) {
      inputSources_->select(static_cast<size_t>(std::strtoul(command.c_str() + kImeSelect.size(), nullptr, 10)));
    }
  }

  const bool controller_;
  std::shared_ptr<IPreferencesStore> prefs_;
  std::shared_ptr<ISecretStore> secrets_;
  DeviceIdStore deviceIds_;
  MainQueueScheduler scheduler_;
  SecretAccessPasswordStore hostPassword_;
  SecretRememberedKeyStore remembered_;
  std::unique_ptr<QWidget> window_;
  // A control window's controls that are never shown (see buildWindow).
  QWidget* panel_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* endedCheck_ = nullptr;
  std::unique_ptr<HostAutoStart> hostAutoStart_;
  QLabel* stats_ = nullptr;
  QPushButton* hostSendFile_ = nullptr;
  QPushButton* hostDisconnect_ = nullptr;
  QPushButton* passwordButton_ = nullptr;
  QPushButton* unlockButton_ = nullptr;
  std::unique_ptr<RemoteUnlockSetting> unlockSetting_;
  QPushButton* signalingButton_ = nullptr;
  std::unique_ptr<SignalingCredentialsEditor> signalingCredentials_;
  std::unique_ptr<RemoteLockUi> lockUi_;
  RemoteDockStrip* dockStrip_ = nullptr;
  std::unique_ptr<AccessPasswordEditor> passwordEditor_;
  std::optional<bool> passwordSet_;
  VexiHomeView* homeView_ = nullptr;
  std::unique_ptr<HomeAccount> homeAccount_;
  int pairKeyListener_ = 0;
  std::optional<std::string> hostAccount_;  // host: the e-mail last logged
  int liveObserver_ = 0;
  std::unique_ptr<HostCoverUpload> coverUpload_;
  std::string accountInstallId_;
  std::string deviceKeyPem_;
  QCheckBox* receiveSwitch_ = nullptr;
  VexiAudioDevicePopup* speakerPopup_ = nullptr;
  QLabel* audioNote_ = nullptr;
  std::unique_ptr<RemotePrivacyControls> privacyControls_;
  std::unique_ptr<RemoteDisplayControls> displayControls_;
  std::unique_ptr<FocusToast> focusToast_;
  ControlWindowChrome* chrome_ = nullptr;  // a child of the window
  QElapsedTimer pairedClock_;  // since pair:ok, for the statistics box
  bool muteRemoteAudio_ = false;
  bool sendMouse_ = true;
  bool sendKeyboard_ = true;
  bool sendClipboard_ = true;
  std::unique_ptr<ControllerInputSources> inputSources_;
  std::unique_ptr<RemoteDialogs> remoteDialogs_;
  VideoRenderView* view_ = nullptr;
  // The host's cursor, drawn by the view (controller only).
  RemoteCursorReader cursorReader_{nullptr};
  TransferBox* transferBox_ = nullptr;
  uint64_t hostTransferGeneration_ = 0;
  QPointer<QMessageBox> recvNotice_;
  MainWindowController session_;
  std::unique_ptr<HostSessionBackends> host_;
  // After the session: its hooks reach the session.
  std::unique_ptr<HostDialogs> hostDialogs_;
  std::unique_ptr<HostLoginSession> loginSession_;
  std::unique_ptr<ClipboardSync> clip_;
  std::unique_ptr<X11Clipboard> clipBackend_;
  std::unique_ptr<HostAssist> hostAssist_;
  HostCodeTrim codeTrim_;
  std::vector<int> hostObservers_;
  ICrossProcessNotifier* observedBus_ = nullptr;
  std::unique_ptr<ConnectionInputSender> inputSender_;
  std::unique_ptr<RemoteInputHandler> inputHandler_;
  std::string channel_;
  std::string lastStatistics_;
  bool shuttingDown_ = false;
  bool firstFrameSeen_ = false;
  int videoWidth_ = 0;
  int videoHeight_ = 0;
};

}  // namespace

std::unique_ptr<ISessionWindow> CreateSessionWindow(bool controller) {
  return std::make_unique<VexiSessionWindow>(controller);
}

void InstallSessionWindows() {
  SetSessionWindowFactory(&CreateSessionWindow);
  SetReceiveDirectoryHooks(
      [] { return ReceiveDirectoryMenuTitle(StoredReceiveDirectory(*ChannelSettings::sharedPreferences())); },
      [] { ChooseReceiveDirectoryWithDialog(*ChannelSettings::sharedPreferences(), nullptr); });
  // VEXI_CONNECT: the GUI opens a control session with this device code as
  // soon as it runs (as if typed into the home window).
  const char* code = std::getenv(kConnectEnv);
  if (!code || !*code) return;
  const std::string device = code;
  QTimer::singleShot(0, qApp, [device] {
    AppDelegate* app = AppDelegate::current();
    if (app && !app->headlessHost()) app->openControlSessionForDevice(device);
  });
}

}  // namespace kestov
