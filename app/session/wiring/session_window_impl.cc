#include "session/wiring/session_window_impl.h"

#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "account/vexi_account.h"
#include "account/vexi_account_live.h"
#include "orvan/main_queue.h"
#include "orvan/orvan_rtc_connection.h"
#include "session/clipboard/clipboard_sync.h"
#include "session/clipboard/x11_clipboard.h"
#include "session/controller/device_id_store.h"
#include "session/controller/main_queue_scheduler.h"
#include "session/controller/main_window_controller.h"
#include "session/controller/receive_switch.h"
#include "session/controller/secret_password_stores.h"
#include "session/files/receive_folder.h"
#include "session/wiring/account_session_sources.h"
#include "session/wiring/account_setup.h"
#include "session/wiring/file_transfer_ui.h"
#include "session/wiring/home_window.h"
#include "session/wiring/host_dialogs.h"
#include "session/wiring/host_session_backends.h"
#include "session/wiring/host_window_wiring.h"
#include "session/wiring/local_host_pin.h"
#include "session/wiring/local_settings_editors.h"
#include "session/wiring/receive_directory_choice.h"
#include "session/wiring/remote_control_ui.h"
#include "session/wiring/remote_display_controls.h"
#include "session/wiring/remote_unlock_setting.h"
#include "session/wiring/session_settings_source.h"
#include "session/wiring/session_test_commands.h"
#include "session/wiring/session_window_context.h"
#include "session/wiring/signaling_credentials_editor.h"
#include "session/wiring/transfer_box.h"
#include "shell/app_delegate.h"
#include "shell/app_log.h"
#include "shell/channel_settings.h"
#include "shell/host_assist.h"

namespace kestov {

ICrossProcessNotifier* ProcessNotifier() {
  AppDelegate* app = AppDelegate::current();
  return app ? app->notifier() : nullptr;
}

namespace {

constexpr int kWindowWidth = 1024;
constexpr int kWindowHeight = 640;
constexpr int kLocalHostRefreshMs = 1000;
constexpr int kEndedWindowCloseMs = 1000;
constexpr const char* kConnectEnv = "VEXI_CONNECT";

// A non-modal text prompt; `done` gets the trimmed entry, or nothing when
// the prompt was cancelled.
void AskText(QWidget* parent, const char* title, const std::string& message, bool secret,
             std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QInputDialog(parent);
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

// The coordinator of one window: it owns the session (MainWindowController)
// and is its view; each role's parts hang from it (a control window's
// picture and toolbar, the home window, the host's wiring, the file
// transfers, the settings editors) and reach it through
// ISessionWindowContext. It routes the session's messages and events to
// them, runs the clipboard sync, and closes a control window whose session
// is over.
class VexiSessionWindow : public ISessionWindow,
                          public ISessionView,
                          public IControlRoutes,
                          public ISessionPeerObserver,
                          private ISessionWindowContext {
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
      HostWindowWiring::Hooks hooks;
      hooks.clipboardText = [this](const std::string& from, const std::string& text) {
        if (clip_) clip_->writeRemoteText(from, text);
      };
      hooks.showCode = [this](const std::string& text) { status_->setText(QString::fromStdString(text)); };
      hooks.sendFile = [this](const std::string& path) { hostSendFileAtPath(path); };
      hostSide_ = std::make_unique<HostWindowWiring>(context(), prefs_, secrets_, scheduler_, std::move(hooks));
      session_.setInputSink(&hostSide_->backends());
      session_.setScreenCapture(&hostSide_->backends());
    }
    SessionTestCommands::instance().add(this, [this](const std::string& command) { onTestCommand(command); });
    SetUpAccount(deviceId(), ProcessNotifier());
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
      if (hostSide_) hostSide_->onAccountChanged();
    });
  }

  ~VexiSessionWindow() override {
    SessionTestCommands::instance().remove(this);
    RemoveAccountPairKeyListener(pairKeyListener_);
    if (liveObserver_) VexiAccountLive::shared().removeObserver(liveObserver_);
    if (home_) home_->endAccount();
    if (hostSide_) hostSide_->detach();
    stopClipboard();
    if (control_) control_->cleanupView();
    session_.teardownEngine();
    // The session tears down once more as it goes, after the members below it
    // (dialogs, clipboard...) are gone: it must not call back into this window.
    session_.setPeerObserver(nullptr);
    // The backends go before the session: it must not reach them after.
    session_.setInputSink(nullptr);
    session_.setScreenCapture(nullptr);
    // The picture's input goes before the session too.
    if (control_) control_->dropInput();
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
    if (control_ && !session_.inChannel()) control_->resetForJoin();
    if (!session_.engine()) {
      session_.createEngine();
      if (!session_.engine()) return;
      if (control_) control_->bindInput();
    }
    session_.joinChannel(channel_);
  }

  std::string channelId() override { return channel_; }
  void setChannelId(const std::string& id) override { channel_ = id; }
  bool hasEngine() override { return session_.engine() != nullptr; }
  void teardownEngine() override {
    shuttingDown_ = true;
    if (control_) {
      control_->cleanupView();
      control_->unbindView();
    }
    session_.teardownEngine();
    if (control_) control_->dropInput();
  }
  bool shuttingDown() override { return shuttingDown_; }
  void refreshRecentDevices() override {
    if (home_) home_->refreshRecentDevices();
  }
  void becomeHome() override {
    if (home_) home_->become();
  }

  std::string prepareHostChannelId() override {
    channel_ = hostSide_ ? hostSide_->resolveChannelId() : deviceId();
    return channel_;
  }
  void startHostAssist() override {
    if (hostSide_) hostSide_->start();
  }
  void enableHostAutoRejoin() override {
    // The engine first: making one tears the old one down, and the automatic
    // rejoin with it.
    if (!session_.engine()) session_.createEngine();
    session_.enableHostAutoRejoin();
    if (hostSide_) hostSide_->followLoginSession();
  }
  bool hostIsControlled() override { return !authorizedPeer().empty(); }
  std::string authorizedPeer() override { return controller_ ? std::string() : session_.hostPairing().authorizedPeer(); }
  void hostSendFileAtPath(const std::string& path) override { files_->sendToController(path); }
  void hostDisconnectController() override {
    if (!controller_) session_.hostPairing().kickAuthorized();
  }
  bool sendFileFromHome(const std::string& path) override {
    return controller_ && !shuttingDown_ && session_.sendFileFromHome(path);
  }
  std::optional<bool> allowsFileReceive() override { return files_->allowsReceive(); }
  void setAllowFileReceive(bool on) override { files_->setAllowReceive(on); }

  bool stressPaired() override { return session_.paired(); }
  bool stressInChannel() override { return session_.inChannel(); }
  int stressScreenCount() override { return control_ ? control_->display().screenCount() : 0; }
  void stressSelectScreen(int index) override {
    if (control_) control_->display().selectScreen(index);
  }
  void stressSelectEncoder(int resolutionIndex, int fpsIndex) override {
    if (control_) control_->display().selectEncoder(resolutionIndex, fpsIndex);
  }
  std::string stressEncoderSummary() override {
    return control_ ? control_->display().encoderSummary() : "? / ? / ?";
  }

  // ---- ISessionView ----
  void showStatus(const std::string& text) override {
    status_->setText(QString::fromStdString(text));
    if (control_) control_->showStatus(text);
    if (home_) home_->showStatus(text);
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
    AskText(window_.get(), "输入验证码", message, false, std::move(done));
  }
  void promptPassword(const std::string& message, std::function<void(PasswordDialogAnswer)> done) override {
    AskText(window_.get(), "输入访问密码", message, true, [done](std::optional<std::string> entry) {
      PasswordDialogAnswer answer;
      if (entry) answer.entry = *entry;
      answer.accepted = !answer.entry.empty();
      done(answer);
    });
  }
  void* remoteVideoView() override {
    // The SDK takes the X11 window id itself and opens its own connection.
    if (!control_) return nullptr;
    return reinterpret_cast<void*>(control_->rendererWindow());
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
    if (control_) control_->onSessionEnded();
    showAlert(title, shown);
  }
  void showStatistics(const std::string& text, bool red) override {
    if (control_) control_->showStatistics(text, red);
  }
  void showTransferProgress(const std::string& title, uint64_t done, uint64_t total, double mbps) override {
    files_->showProgress(title, done, total, mbps);
  }
  void showTransferFinished(const std::string& text, bool ok, const std::string& path) override {
    files_->showFinished(text, ok, path);
  }
  void showFileReceived(const std::string& path, const std::string& from) override {
    files_->showFileReceived(path, from);
  }
  void showRemoteVideoSize(int width, int height) override {
    if (control_) control_->showRemoteVideoSize(width, height);
  }

  // ---- ISessionPeerObserver ----
  void onPeerPaired(const std::string&) override {
    if (clip_) clip_->start();
    if (control_) control_->onPaired();
    if (hostSide_) hostSide_->dialogs().onFullAccess();
  }
  void onPeerUnpaired() override {
    if (clip_) clip_->stop();
    if (control_) control_->onUnpaired();
    if (hostSide_) hostSide_->dialogs().onAccessEnded();
  }

  // ---- IControlRoutes (the families this window answers) ----
  void onClipMessage(const std::string& from, const std::string& text) override {
    if (clip_) clip_->handleMessage(from, text);
  }
  void onPrivacyMessage(const std::string& from, const std::string& text) override {
    if (hostSide_) {
      hostSide_->backends().onPrivacyMessage(from, text);
      return;
    }
    if (control_) control_->handlePrivacyMessage(text);
  }
  void onCapsLock(bool on) override {
    if (hostSide_) hostSide_->backends().onCapsLock(on);
  }
  void onKeyboardMessage(const std::string& from, const std::string& text) override {
    if (hostSide_) hostSide_->backends().onKeyboardMessage(from, text);
  }
  void onScreenMessage(const std::string& from, const std::string& text) override {
    if (hostSide_) hostSide_->backends().onScreenMessage(from, text);
    if (control_) control_->handleScreenMessage(text);
  }
  void onEncoderMessage(const std::string& from, const std::string& text) override {
    if (hostSide_) hostSide_->backends().onEncoderMessage(from, text);
    if (control_) control_->handleEncoderMessage(text);
  }
  void onInputSourceMessage(const std::string& from, const std::string& text) override {
    if (hostSide_) hostSide_->backends().onInputSourceMessage(from, text);
    if (control_) control_->handleInputSourceReply(text);
  }
  void onDialogMessage(const std::string& from, const std::string& text) override {
    if (hostSide_) hostSide_->dialogs().handleMessage(from, text);
    if (control_) control_->handleDialogReply(text);
  }
  void onLockMessage(const std::string& from, const std::string& text) override {
    if (hostSide_) hostSide_->backends().onLockMessage(from, text);
    if (control_) control_->handleLockReply(text);
  }
  void onDockMessage(const std::string& from, const std::string& text) override {
    if (hostSide_) hostSide_->backends().onDockMessage(from, text);
    if (control_) control_->handleDockReply(text);
  }
  void onHostName(const std::string& name) override {
    if (control_) control_->onHostName(name);
  }
  void onCursorMessage(const std::string& rest) override {
    if (control_) control_->onCursorMessage(rest);
  }
  void onCursorPositionMessage(const std::string& rest) override {
    if (control_) control_->onCursorPositionMessage(rest);
  }
  void onPeerSystem(const std::string& os) override {
    if (control_) control_->onPeerSystem(os);
  }

 private:
  // ---- ISessionWindowContext (what the parts reach) ----
  ISessionWindowContext& context() { return *this; }
  MainWindowController& session() override { return session_; }
  QWidget* widget() override { return window_.get(); }
  std::string channel() const override { return channel_; }
  void setChannel(const std::string& id) override { channel_ = id; }
  bool closing() const override { return shuttingDown_; }
  bool isHome() const override {
    AppDelegate* app = AppDelegate::current();
    return controller_ && app && app->mainWindowController() == this;
  }
  void sendToPeer(const std::string& user, const std::string& text) override {
    if (user.empty() || !session_.engine()) return;
    session_.engine()->defaultConnection()->sendMessage(text, user);
  }
  void alert(const std::string& title, const std::string& text) override { showAlert(title, text); }

  void buildWindow() {
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(controller_ ? QStringLiteral("LorrumVexi") : QStringLiteral("LorrumVexi 远程协助"));
    window_->resize(kWindowWidth, kWindowHeight);
    auto* layout = new QVBoxLayout(window_.get());
    // A control window is all picture (the toolbar floats over it); the
    // host's window and the home view keep a margin.
    layout->setContentsMargins(controller_ ? QMargins() : QMargins(4, 4, 4, 4));
    editors_ = std::make_unique<LocalSettingsEditors>(window_.get(), secrets_,
                                                      [this](const std::string& text) { session_.updateStatus(text); });
    files_ = std::make_unique<FileTransferUi>(context(), controller_, prefs_);
    status_ = new QLabel(window_.get());
    if (controller_) {
      RemoteControlUi::Hooks hooks;
      hooks.addFileItems = [this](QMenu* menu) { files_->addMenuItems(menu); };
      hooks.openSignalingCredentials = [this] { editors_->signalingCredentials().open(); };
      control_ = std::make_unique<RemoteControlUi>(context(), prefs_, scheduler_, std::move(hooks));
      control_->buildPanel(status_, [this](QWidget* panel) { return files_->makeReceiveSwitch(panel); });
      // This machine's own host: the home window's row of what its tray
      // offers while someone controls it, and its passwords.
      home_ = std::make_unique<HomeWindow>(context(), *editors_, *files_);
      layout->addLayout(home_->makeHostRow());
      auto* refresh = new QTimer(window_.get());
      QObject::connect(refresh, &QTimer::timeout, window_.get(), [this] {
        home_->refreshLocalHost();
        files_->refreshReceiveSwitch();  // the host's menu may have switched it
        home_->tickHostAutoStart();
      });
      refresh->start(kLocalHostRefreshMs);
      control_->buildPicture(layout);
    } else {
      layout->addWidget(status_);
      layout->addWidget(files_->makeReceiveSwitch(window_.get()));
      layout->addStretch(1);
    }
    layout->addWidget(files_->makeTransferBox());
  }

  // The clipboard sync with the peer, over this display's X selections.
  void startClipboard() {
    ClipboardSync::Hooks hooks;
    hooks.peer = [this]() -> std::string {
      // The controller's clipboard goes out only while its switch is on.
      if (controller_) return session_.paired() && control_->sendsClipboard() ? session_.remoteUserId() : std::string();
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
        control_->sendCapsLockState();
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
    // The account's commands go to the host or the home window.
    if ((!controller_ || isHome()) && RunAccountTestCommand(command, home_ ? home_->view() : nullptr)) return;
    if (control_ && !isHome() && control_->runChromeTestCommand(command)) return;
    // As the home window's 锁屏解锁 dialog saving a password (checked by PAM).
    static const std::string kUnlockPassword = "unlock-password ";
    if (command.rfind(kUnlockPassword, 0) == 0) {
      // The host process is told as by the GUI's notice (a test may run without a bus).
      editors_->unlockSetting().save(command.substr(kUnlockPassword.size()), [this](RemoteUnlockSetting::Result) {
        if (hostSide_) hostSide_->backends().onLockSettingChanged();
      });
      return;
    }
    if (!controller_ || !session_.paired()) return;
    control_->runPairedTestCommand(command);
  }

  const bool controller_;
  std::shared_ptr<IPreferencesStore> prefs_;
  std::shared_ptr<ISecretStore> secrets_;
  DeviceIdStore deviceIds_;
  MainQueueScheduler scheduler_;
  SecretAccessPasswordStore hostPassword_;
  SecretRememberedKeyStore remembered_;
  std::unique_ptr<QWidget> window_;
  // The status line: the host's window shows it, a control window keeps it
  // in its hidden panel (see RemoteControlUi::buildPanel).
  QLabel* status_ = nullptr;
  QTimer* endedCheck_ = nullptr;
  std::unique_ptr<LocalSettingsEditors> editors_;
  std::unique_ptr<FileTransferUi> files_;
  // Control windows (the home window is one).
  std::unique_ptr<RemoteControlUi> control_;
  std::unique_ptr<HomeWindow> home_;
  int pairKeyListener_ = 0;
  int liveObserver_ = 0;  // a controller's takeover results
  MainWindowController session_;
  // After the session: its hooks reach the session.
  std::unique_ptr<HostWindowWiring> hostSide_;
  std::unique_ptr<ClipboardSync> clip_;
  std::unique_ptr<X11Clipboard> clipBackend_;
  std::string channel_;
  bool shuttingDown_ = false;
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
